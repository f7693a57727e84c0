#pragma once

// Vantage-point tree over the input points of a t-SNE run, to find each
// point's nearest neighbours for the sparse input similarities. Vantage points
// are drawn from the caller's generator, so a tree built from a generator
// seeded alike repeats. Items are point ids into a caller-owned row-major
// matrix.

#include "tessik/bhtsne/engine_random.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <queue>
#include <vector>

#include <oneapi/tbb/parallel_invoke.h>

namespace tessik::bhtsne {

/// Euclidean distance between rows a and b of the N × dims row-major `data`
/// (not owned); 0 when dims ≤ 0.
struct euclidean_distance {
    int dims = 0;
    const double* data = nullptr;

    double operator()(std::uint32_t a, std::uint32_t b) const {
        if (dims <= 0) {
            return 0.0;
        }
        const double* x = data + static_cast<std::size_t>(a) * static_cast<std::size_t>(dims);
        const double* y = data + static_cast<std::size_t>(b) * static_cast<std::size_t>(dims);
        double s = 0.0;
        for (int k = 0; k < dims; ++k) {
            const double d = x[k] - y[k];
            s += d * d;
        }
        return std::sqrt(s);
    }
};

template <typename Item_, typename Distance_>
class VpTree {
public:
    explicit VpTree(Distance_ distance = Distance_{}) : my_distance(distance) {}

    /// Copies `items` and builds the tree over all of them, replacing any
    /// previous tree. Draws one value of `random` per node of two or more
    /// items, in the order of a depth-first build; the values are drawn
    /// first, so large subtrees are built on the worker pool alike.
    void create(const std::vector<Item_>& items, EngineRandom& random) {
        my_items = items;
        const int n = static_cast<int>(my_items.size());
        std::vector<int> draws(count_draws(0, n));
        for (int& d : draws) {
            d = random();
        }
        my_root = build(0, n, draws.data());
    }

    /// The k nearest items to `target` (nearest first) into `results` and
    /// their distances into `distances`; fewer when the tree holds fewer.
    /// Reads the tree only, so searches may run concurrently.
    void search(const Item_& target, int k, std::vector<Item_>& results, std::vector<double>& distances) const {
        results.clear();
        distances.clear();
        if (k <= 0) {
            return;
        }
        std::priority_queue<HeapItem> heap;
        double tau = DBL_MAX;
        visit(my_root.get(), target, k, heap, tau);
        while (!heap.empty()) {
            results.push_back(my_items[static_cast<std::size_t>(heap.top().index)]);
            distances.push_back(heap.top().dist);
            heap.pop();
        }
        std::reverse(results.begin(), results.end());
        std::reverse(distances.begin(), distances.end());
    }

private:
    struct Node {
        int index = 0;
        double threshold = 0.0;
        std::unique_ptr<Node> left;
        std::unique_ptr<Node> right;
    };

    struct HeapItem {
        int index;
        double dist;
        bool operator<(const HeapItem& o) const { return dist < o.dist; }
    };

    /// Items from which the two halves of a node are built side by side.
    static constexpr int kParallelItems = 1024;

    /// The number of draws of a build over [lower, upper).
    static std::size_t count_draws(int lower, int upper) {
        if (upper - lower <= 1) {
            return 0;
        }
        const int median = (upper + lower) / 2;
        return 1 + count_draws(lower + 1, median) + count_draws(median, upper);
    }

    /// The subtree over [lower, upper), taking its draws in order from `draw`.
    std::unique_ptr<Node> build(int lower, int upper, const int* draw) {
        if (upper == lower) {
            return nullptr;
        }
        auto node = std::make_unique<Node>();
        node->index = lower;
        if (upper - lower > 1) {
            const double r = static_cast<double>(*draw);
            const int p = lower + static_cast<int>(static_cast<double>(upper - lower - 1) * (1.0 / 2147483647.0) * r);
            std::swap(my_items[static_cast<std::size_t>(lower)], my_items[static_cast<std::size_t>(p)]);
            const int median = (upper + lower) / 2;
            const Item_ vantage = my_items[static_cast<std::size_t>(lower)];
            std::nth_element(
                my_items.begin() + lower + 1, my_items.begin() + median, my_items.begin() + upper,
                [&](const Item_& a, const Item_& b) { return my_distance(vantage, a) < my_distance(vantage, b); });
            node->threshold = my_distance(vantage, my_items[static_cast<std::size_t>(median)]);
            const int* right_draw = draw + 1 + count_draws(lower + 1, median);
            if (upper - lower >= kParallelItems) {
                oneapi::tbb::parallel_invoke([&] { node->left = build(lower + 1, median, draw + 1); },
                                             [&] { node->right = build(median, upper, right_draw); });
            } else {
                node->left = build(lower + 1, median, draw + 1);
                node->right = build(median, upper, right_draw);
            }
        }
        return node;
    }

    /// `tau` is the search radius: the k-th distance once k items are held.
    void visit(const Node* node, const Item_& target, int k, std::priority_queue<HeapItem>& heap, double& tau) const {
        if (node == nullptr) {
            return;
        }
        const double dist = my_distance(my_items[static_cast<std::size_t>(node->index)], target);
        if (dist < tau) {
            if (static_cast<int>(heap.size()) == k) {
                heap.pop();
            }
            heap.push(HeapItem{node->index, dist});
            if (static_cast<int>(heap.size()) == k) {
                tau = heap.top().dist;
            }
        }
        if (!node->left && !node->right) {
            return;
        }
        if (dist < node->threshold) {
            if (dist - tau <= node->threshold) {
                visit(node->left.get(), target, k, heap, tau);
            }
            if (dist + tau >= node->threshold) {
                visit(node->right.get(), target, k, heap, tau);
            }
        } else {
            if (dist + tau >= node->threshold) {
                visit(node->right.get(), target, k, heap, tau);
            }
            if (dist - tau <= node->threshold) {
                visit(node->left.get(), target, k, heap, tau);
            }
        }
    }

    Distance_ my_distance;
    std::vector<Item_> my_items;
    std::unique_ptr<Node> my_root;
};

} // namespace tessik::bhtsne
