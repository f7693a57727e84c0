#pragma once

// Ball tree over the rows of a dense matrix and the k-nearest-neighbour
// search of graph clustering. Every leaf holds one distinct position (with
// the indices of all rows at it); a branch holds a sphere around everything
// below it. A query walks the tree nearest-first, so it yields rows in
// non-decreasing Euclidean distance and can stop after the first k + 1.
// Log records of the search go to the target "tessik::nn".

#include "tessik/core/dense.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace tessik::ball_tree {

/// The log target of the neighbour search.
inline constexpr const char* kLogTarget = "tessik::nn";

/// n rows x k columns of row indices, row-major; row i lists the neighbours of
/// row i by non-decreasing distance, never i itself. A slot no neighbour
/// fills (only when n <= k) holds kUnfilled.
struct NeighborTable {
    static constexpr std::uint32_t kUnfilled = std::numeric_limits<std::uint32_t>::max();

    std::size_t rows = 0;
    std::size_t k = 0;
    std::vector<std::uint32_t> indices;

    std::uint32_t at(std::size_t row, std::size_t slot) const { return indices[row * k + slot]; }
    std::span<const std::uint32_t> row(std::size_t i) const { return {indices.data() + i * k, k}; }
};

/// The tree over the rows of a matrix; row i carries the value i.
class BallTree {
public:
    /// Builds the tree over every row of `points` (copied; the matrix need
    /// not outlive the tree).
    /// @throws QueryError when a coordinate is not finite or there are more
    ///         than 4294967295 rows.
    explicit BallTree(const DenseMat& points);

    /// A (bound, node) entry of a query's queue.
    using Entry = std::pair<double, std::uint32_t>;

    /// Calls visit(value, distance) for the rows by non-decreasing distance
    /// from `query` (d coordinates) until visit returns false or every row
    /// has been visited. `queue` is scratch storage, reused between queries.
    template <class Visit_>
    void query(std::span<const double> query, Visit_&& visit, std::vector<Entry>& queue) const {
        // A binary min-heap on the bound.
        auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
        queue.clear();
        queue.emplace_back(bound(query, 0), 0);
        while (!queue.empty()) {
            std::pop_heap(queue.begin(), queue.end(), later);
            const auto [b, index] = queue.back();
            queue.pop_back();
            const Node& node = my_nodes[index];
            if (node.kind == Node::Kind::Leaf) {
                for (std::size_t p = node.first; p < node.last; ++p) {
                    if (!visit(my_leaf_values[p], b)) {
                        return;
                    }
                }
            } else if (node.kind == Node::Kind::Branch) {
                for (const std::uint32_t child : {node.left, node.left + 1}) {
                    const double cb = bound(query, child);
                    if (!std::isnan(cb)) {
                        queue.emplace_back(cb, child);
                        std::push_heap(queue.begin(), queue.end(), later);
                    }
                }
            }
        }
    }

    /// The first `count` (value, distance) pairs of query(), in the same
    /// order, handed to visit. Entries that cannot come out before `count`
    /// values have are never queued: a node whose bound exceeds the
    /// count-th smallest leaf distance queued so far would come out after
    /// those leaves' values.
    template <class Visit_>
    void nearest(std::span<const double> q, std::size_t count, Visit_&& visit, std::vector<Entry>& queue,
                 std::vector<double>& best) const {
        if (count == 0) {
            return;
        }
        best.clear(); // max-heap of the smallest `count` leaf distances queued, one per value
        auto admit = [&](double b, const Node& node) {
            if (best.size() == count && b > best.front()) {
                return false;
            }
            if (node.kind == Node::Kind::Leaf) {
                for (std::size_t p = node.first; p < node.last; ++p) {
                    if (best.size() == count) {
                        if (!(b < best.front())) {
                            break;
                        }
                        std::pop_heap(best.begin(), best.end());
                        best.pop_back();
                    }
                    best.push_back(b);
                    std::push_heap(best.begin(), best.end());
                }
            }
            return true;
        };
        auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
        queue.clear();
        std::size_t taken = 0;
        const double root = bound(q, 0);
        if (admit(root, my_nodes[0])) {
            queue.emplace_back(root, 0);
        }
        while (!queue.empty()) {
            std::pop_heap(queue.begin(), queue.end(), later);
            const auto [b, index] = queue.back();
            queue.pop_back();
            const Node& node = my_nodes[index];
            if (node.kind == Node::Kind::Leaf) {
                for (std::size_t p = node.first; p < node.last; ++p) {
                    visit(my_leaf_values[p], b);
                    if (++taken == count) {
                        return;
                    }
                }
            } else if (node.kind == Node::Kind::Branch) {
                for (const std::uint32_t child : {node.left, node.left + 1}) {
                    const double cb = bound(q, child);
                    if (!std::isnan(cb) && admit(cb, my_nodes[child])) {
                        queue.emplace_back(cb, child);
                        std::push_heap(queue.begin(), queue.end(), later);
                    }
                }
            }
        }
    }

    /// Scratch storage of nearest_positions, reused between queries.
    struct Scratch {
        std::vector<Entry> stack;
        /// (squared distance, position) of the nearest rows found so far, a
        /// max-heap.
        std::vector<std::pair<double, std::uint32_t>> best;
    };

    /// The positions in values_by_leaf() of the `count` rows nearest to `q`
    /// (fewer when the tree holds fewer), ordered by distance and, among
    /// equal squared distances, by position, so that the rows of one leaf
    /// keep its stored order. Written to `out`. The same rows in the same
    /// order as the first `count` values of query() wherever no two leaves
    /// lie at exactly the same distance; faster, as it walks the tree depth
    /// first, nearer child first, and scans a subtree of few rows as one
    /// contiguous block of coordinates instead of descending into it.
    void nearest_positions(std::span<const double> q, std::size_t count, Scratch& scratch,
                           std::vector<std::uint32_t>& out) const;

    /// The same with its own scratch storage.
    template <class Visit_>
    void query(std::span<const double> q, Visit_&& visit) const {
        std::vector<Entry> queue;
        query(q, std::forward<Visit_>(visit), queue);
    }

    /// Every value once, leaf by leaf in the order the leaves were built
    /// (depth first, so nearby rows are close together).
    std::span<const std::uint32_t> values_by_leaf() const noexcept { return my_leaf_values; }

    /// The number of leaves (distinct positions); 0 for an empty tree.
    std::size_t leaf_count() const noexcept;

    /// The values of the leaf at the root when the whole tree is one leaf
    /// (all rows identical), in stored order; empty otherwise.
    std::vector<std::uint32_t> root_leaf_values() const;

    /// Node of the tree: Empty, Leaf or Branch.
    /// 24 bytes, so that a walk reads few cache lines.
    struct Node {
        enum class Kind : std::uint8_t { Empty, Leaf, Branch };
        double radius = 0.0;
        /// Leaf: its values are my_leaf_values[first, last) (at most
        /// 4294967295 values in all). Branch: the values of every leaf
        /// below it, which are contiguous as leaves are stored depth first.
        std::uint32_t first = 0, last = 0;
        /// Branch: the first child's node index; the second child is the
        /// next node.
        std::uint32_t left = 0;
        Kind kind = Kind::Empty;
    };

private:
    /// Distance from the query to the sphere of a branch (negative inside),
    /// to the position of a leaf, +inf for an empty node.
    double bound(std::span<const double> query, std::uint32_t index) const {
        const Node& node = my_nodes[index];
        const double* at = my_coords.data() + static_cast<std::size_t>(index) * my_dims;
        switch (node.kind) {
        case Node::Kind::Branch: return distance(query.data(), at) - node.radius;
        case Node::Kind::Leaf: return distance(query.data(), at);
        case Node::Kind::Empty: break;
        }
        return std::numeric_limits<double>::infinity();
    }

    double distance(const double* a, const double* b) const {
        double sum = 0.0;
        for (std::size_t j = 0; j < my_dims; ++j) {
            const double diff = a[j] - b[j];
            sum += diff * diff;
        }
        return std::sqrt(sum);
    }

    std::size_t my_dims = 0;
    /// Per node, my_dims coordinates: a branch's centre, a leaf's position.
    /// The two children of a branch are adjacent nodes, so one expansion
    /// reads neighbouring memory.
    std::vector<double> my_coords;
    std::vector<Node> my_nodes; // my_nodes[0] is the root
    std::vector<std::uint32_t> my_leaf_values;
    /// The coordinates of the row of each value of my_leaf_values, my_dims
    /// per value in that order.
    std::vector<double> my_leaf_points;
};

/// The k nearest other rows of every row of `points` (n x d, finite), found
/// with a ball tree on the oneTBB pool. The table is the same for any number
/// of threads.
/// @throws QueryError as BallTree does; whatever `cancel` throws (called by
///         the worker threads before each block of 64 queries).
NeighborTable find_neighbors(const DenseMat& points, std::size_t k, const CancelCheck& cancel = {});

} // namespace tessik::ball_tree
