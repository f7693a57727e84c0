#include "tessik/ball_tree/ball_tree.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

namespace tessik::ball_tree {

namespace {

/// Euclidean distance over the first point's coordinates.
double distance(const double* a, const double* b, std::size_t d) {
    double sum = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        const double diff = a[j] - b[j];
        sum += diff * diff;
    }
    return std::sqrt(sum);
}

/// The point `delta` along the line from `self` towards `other`; a copy of
/// self when the two coincide.
std::vector<double> move_towards(const double* self, const double* other, double delta, std::size_t d) {
    const double dist = distance(self, other, d);
    const double scale = dist != 0.0 ? delta / dist : 0.0; // NaN takes the division too
    std::vector<double> out(d);
    for (std::size_t j = 0; j < d; ++j) {
        out[j] = self[j] + (other[j] - self[j]) * scale;
    }
    return out;
}

/// Smallest radius of a sphere (the machine epsilon).
constexpr double kMinRadius = 2.220446049250313e-16;

/// Builds the nodes over lists of row indices without recursion (a tree of
/// n distinct points can be n levels deep).
class Builder {
public:
    Builder(const std::vector<double>& points, std::size_t dims, std::vector<double>& centres,
            std::vector<BallTree::Node>& nodes, std::vector<std::uint32_t>& leaf_values)
        : my_points(points), my_dims(dims), my_centres(centres), my_nodes(nodes), my_leaf_values(leaf_values) {}

    void build(std::vector<std::uint32_t> all) {
        my_nodes.emplace_back();
        std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> work;
        work.emplace_back(std::move(all), 0);
        while (!work.empty()) {
            auto [items, node] = std::move(work.back());
            work.pop_back();
            build_node(std::move(items), node, work);
        }
    }

private:
    const double* pt(std::uint32_t row) const { return my_points.data() + static_cast<std::size_t>(row) * my_dims; }
    double dist(std::uint32_t a, std::uint32_t b) const { return distance(pt(a), pt(b), my_dims); }

    /// Position in `items` of the point farthest from `ref`; among equally
    /// far points the last wins.
    std::size_t farthest(const std::vector<std::uint32_t>& items, const double* ref) const {
        std::size_t best = 0;
        double best_d = distance(pt(items[0]), ref, my_dims);
        for (std::size_t p = 1; p < items.size(); ++p) {
            const double d = distance(pt(items[p]), ref, my_dims);
            if (d >= best_d) {
                best = p;
                best_d = d;
            }
        }
        return best;
    }

    bool all_identical(const std::vector<std::uint32_t>& items) const {
        const double* first = pt(items[0]);
        for (std::size_t p = 1; p < items.size(); ++p) {
            const double* x = pt(items[p]);
            for (std::size_t j = 0; j < my_dims; ++j) {
                if (!(x[j] == first[j])) {
                    return false;
                }
            }
        }
        return true;
    }

    void build_node(std::vector<std::uint32_t> items, std::uint32_t node,
                    std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>>& work) {
        using Kind = BallTree::Node::Kind;
        if (items.empty()) {
            my_nodes[node].kind = Kind::Empty;
            return;
        }
        if (all_identical(items)) {
            BallTree::Node& leaf = my_nodes[node];
            leaf.kind = Kind::Leaf;
            leaf.point = items.back();
            leaf.first = my_leaf_values.size();
            my_leaf_values.insert(my_leaf_values.end(), items.begin(), items.end());
            leaf.last = my_leaf_values.size();
            return;
        }
        // Bounding sphere: the midpoint of two far-apart points, grown until
        // every point is inside.
        const std::size_t h = farthest(items, pt(items[0]));
        const std::size_t l = farthest(items, pt(items[h]));
        const std::uint32_t a = items[h], b = items[l];
        std::vector<double> centre = move_towards(pt(a), pt(b), dist(a, b) * 0.5, my_dims);
        double radius = std::max(distance(pt(b), centre.data(), my_dims), kMinRadius);
        for (;;) {
            bool grown = false;
            for (const std::uint32_t p : items) {
                const double d = distance(pt(p), centre.data(), my_dims);
                if (d > radius) {
                    centre = move_towards(centre.data(), pt(p), d - radius, my_dims);
                    radius *= 1.01;
                    grown = true;
                    break;
                }
            }
            if (!grown) {
                break;
            }
        }
        // Split: the two far points seed the groups (swap removal, the
        // larger position first); every other point joins the nearer seed,
        // ties going to the second group.
        auto swap_remove = [&items](std::size_t p) {
            const std::uint32_t v = items[p];
            items[p] = items.back();
            items.pop_back();
            return v;
        };
        const std::uint32_t seed1 = swap_remove(std::max(h, l));
        const std::uint32_t seed2 = swap_remove(std::min(h, l));
        std::vector<std::uint32_t> group1{seed1}, group2{seed2};
        for (const std::uint32_t p : items) {
            (dist(p, seed1) < dist(p, seed2) ? group1 : group2).push_back(p);
        }
        const auto left = static_cast<std::uint32_t>(my_nodes.size());
        my_nodes.emplace_back();
        my_nodes.emplace_back();
        BallTree::Node& branch = my_nodes[node];
        branch.kind = Kind::Branch;
        branch.point = my_centres.size();
        branch.radius = radius;
        branch.left = left;
        branch.right = left + 1;
        my_centres.insert(my_centres.end(), centre.begin(), centre.end());
        work.emplace_back(std::move(group2), left + 1);
        work.emplace_back(std::move(group1), left);
    }

    const std::vector<double>& my_points;
    std::size_t my_dims;
    std::vector<double>& my_centres;
    std::vector<BallTree::Node>& my_nodes;
    std::vector<std::uint32_t>& my_leaf_values;
};

} // namespace

BallTree::BallTree(const DenseMat& points) : my_dims(static_cast<std::size_t>(points.cols())) {
    const auto n = static_cast<std::size_t>(points.rows());
    if (n > NeighborTable::kUnfilled) {
        throw QueryError(fmt::format("nearest neighbours: {} points exceed the 32-bit index range", n));
    }
    if (!points.allFinite()) {
        for (Eigen::Index i = 0; i < points.rows(); ++i) {
            if (!points.row(i).allFinite()) {
                throw QueryError(fmt::format("nearest neighbours: point {} has a coordinate that is not finite", i));
            }
        }
    }
    my_points.assign(points.data(), points.data() + points.size());
    std::vector<std::uint32_t> all(n);
    for (std::size_t i = 0; i < n; ++i) {
        all[i] = static_cast<std::uint32_t>(i);
    }
    Builder(my_points, my_dims, my_centres, my_nodes, my_leaf_values).build(std::move(all));
}

double BallTree::bound(std::span<const double> query, const Node& node) const {
    switch (node.kind) {
    case Node::Kind::Branch:
        return distance(query.data(), my_centres.data() + node.point, my_dims) - node.radius;
    case Node::Kind::Leaf:
        return distance(query.data(), my_points.data() + node.point * my_dims, my_dims);
    case Node::Kind::Empty:
        break;
    }
    return std::numeric_limits<double>::infinity();
}

void BallTree::query(std::span<const double> query, const std::function<bool(std::uint32_t, double)>& visit) const {
    using Entry = std::pair<double, std::uint32_t>; // (bound, node)
    auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
    queue.emplace(bound(query, my_nodes[0]), 0);
    while (!queue.empty()) {
        const auto [b, index] = queue.top();
        queue.pop();
        const Node& node = my_nodes[index];
        if (node.kind == Node::Kind::Leaf) {
            for (std::size_t p = node.first; p < node.last; ++p) {
                if (!visit(my_leaf_values[p], b)) {
                    return;
                }
            }
        } else if (node.kind == Node::Kind::Branch) {
            for (const std::uint32_t child : {node.left, node.right}) {
                const double cb = bound(query, my_nodes[child]);
                if (!std::isnan(cb)) {
                    queue.emplace(cb, child);
                }
            }
        }
    }
}

std::size_t BallTree::leaf_count() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(my_nodes.begin(), my_nodes.end(), [](const Node& n) { return n.kind == Node::Kind::Leaf; }));
}

std::vector<std::uint32_t> BallTree::root_leaf_values() const {
    const Node& root = my_nodes[0];
    if (root.kind != Node::Kind::Leaf) {
        return {};
    }
    return {my_leaf_values.begin() + static_cast<std::ptrdiff_t>(root.first),
            my_leaf_values.begin() + static_cast<std::ptrdiff_t>(root.last)};
}

NeighborTable find_neighbors(const DenseMat& points, std::size_t k) {
    const auto n = static_cast<std::size_t>(points.rows());
    const auto d = static_cast<std::size_t>(points.cols());
    log::info(kLogTarget, fmt::format("constructing ball tree of {} points", n));
    const BallTree tree(points);
    log::info(kLogTarget, fmt::format("querying points for {} neighbors", k));
    NeighborTable table{n, k, std::vector<std::uint32_t>(n * k, NeighborTable::kUnfilled)};
    if (k == 0) {
        return table;
    }
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, 64),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                  std::vector<double> q(d);
                                  for (std::size_t i = range.begin(); i < range.end(); ++i) {
                                      for (std::size_t j = 0; j < d; ++j) {
                                          q[j] = points(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                                      }
                                      std::uint32_t* row = table.indices.data() + i * k;
                                      std::size_t taken = 0, written = 0;
                                      tree.query(q, [&](std::uint32_t v, double) {
                                          if (v != i && written < k) {
                                              row[written++] = v;
                                          }
                                          return ++taken < k + 1;
                                      });
                                  }
                              });
    return table;
}

} // namespace tessik::ball_tree
