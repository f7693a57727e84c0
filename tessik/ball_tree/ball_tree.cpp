#include "tessik/ball_tree/ball_tree.h"

#include "tessik/core/error.h"
#include "tessik/core/log.h"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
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
    Builder(const double* points, std::size_t dims, std::vector<double>& coords, std::vector<BallTree::Node>& nodes,
            std::vector<std::uint32_t>& leaf_values)
        : my_points(points), my_dims(dims), my_coords(coords), my_nodes(nodes), my_leaf_values(leaf_values) {}

    void build(std::vector<std::uint32_t> all) {
        add_nodes(1);
        std::vector<std::pair<std::vector<std::uint32_t>, std::uint32_t>> work;
        work.emplace_back(std::move(all), 0);
        while (!work.empty()) {
            auto [items, node] = std::move(work.back());
            work.pop_back();
            build_node(std::move(items), node, work);
        }
    }

private:
    const double* pt(std::uint32_t row) const { return my_points + static_cast<std::size_t>(row) * my_dims; }

    void add_nodes(std::size_t count) {
        my_nodes.resize(my_nodes.size() + count);
        my_coords.resize(my_nodes.size() * my_dims);
    }

    void set_coords(std::uint32_t node, const double* x) {
        std::copy(x, x + my_dims, my_coords.begin() + static_cast<std::ptrdiff_t>(node * my_dims));
    }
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
            set_coords(node, pt(items.back()));
            leaf.first = static_cast<std::uint32_t>(my_leaf_values.size());
            my_leaf_values.insert(my_leaf_values.end(), items.begin(), items.end());
            leaf.last = static_cast<std::uint32_t>(my_leaf_values.size());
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
        add_nodes(2);
        BallTree::Node& branch = my_nodes[node];
        branch.kind = Kind::Branch;
        branch.radius = radius;
        branch.left = left;
        set_coords(node, centre.data());
        work.emplace_back(std::move(group2), left + 1);
        work.emplace_back(std::move(group1), left);
    }

    const double* my_points;
    std::size_t my_dims;
    std::vector<double>& my_coords;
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
    std::vector<std::uint32_t> all(n);
    for (std::size_t i = 0; i < n; ++i) {
        all[i] = static_cast<std::uint32_t>(i);
    }
    // The matrix is row-major: row i's coordinates are contiguous.
    Builder(points.data(), my_dims, my_coords, my_nodes, my_leaf_values).build(std::move(all));
    // Children come after their parent, so a backward pass sees both
    // children of a branch before the branch itself.
    for (std::size_t b = my_nodes.size(); b-- > 0;) {
        Node& node = my_nodes[b];
        if (node.kind == Node::Kind::Branch) {
            const Node& left = my_nodes[node.left];
            const Node& right = my_nodes[node.left + 1];
            const bool has_left = left.kind != Node::Kind::Empty;
            const bool has_right = right.kind != Node::Kind::Empty;
            node.first = has_left ? left.first : right.first;
            node.last = has_right ? right.last : left.last;
        }
    }
    my_leaf_points.resize(my_leaf_values.size() * my_dims);
    for (std::size_t p = 0; p < my_leaf_values.size(); ++p) {
        const double* row = points.data() + static_cast<std::size_t>(my_leaf_values[p]) * my_dims;
        std::copy(row, row + my_dims, my_leaf_points.begin() + static_cast<std::ptrdiff_t>(p * my_dims));
    }
}

namespace {

/// A subtree of at most this many rows is scanned as one block.
constexpr std::uint32_t kBlockRows = 32;

/// The sum of squared coordinate differences, in coordinate order: the
/// distance of query() before its square root, to the last bit.
double squared_distance(const double* a, const double* b, std::size_t d) {
    double sum = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        const double diff = a[j] - b[j];
        sum += diff * diff;
    }
    return sum;
}

} // namespace

void BallTree::nearest_positions(std::span<const double> q, std::size_t count, Scratch& scratch,
                                 std::vector<std::uint32_t>& out) const {
    out.clear();
    std::vector<std::pair<double, std::uint32_t>>& best = scratch.best;
    std::vector<Entry>& stack = scratch.stack;
    best.clear();
    stack.clear();
    if (count == 0 || my_nodes.empty()) {
        return;
    }
    // The distance of the count-th nearest row found so far; a node whose
    // bound exceeds it holds no nearer row. The bound and this distance are
    // each a few roundings away from exact, so a node is skipped only when
    // its bound is larger by a margin well above those roundings.
    double limit = std::numeric_limits<double>::infinity();
    auto beyond = [&](double bound, const Node& node) {
        return bound - limit > 1e-12 * (std::abs(bound) + node.radius + limit);
    };
    auto scan = [&](std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t p = first; p < last; ++p) {
            const std::pair<double, std::uint32_t> entry{
                squared_distance(q.data(), my_leaf_points.data() + static_cast<std::size_t>(p) * my_dims, my_dims), p};
            if (best.size() == count) {
                if (!(entry < best.front())) {
                    continue;
                }
                std::pop_heap(best.begin(), best.end());
                best.back() = entry;
            } else {
                best.push_back(entry);
            }
            std::push_heap(best.begin(), best.end());
            if (best.size() == count) {
                limit = std::sqrt(best.front().first);
            }
        }
    };
    stack.emplace_back(bound(q, 0), 0);
    while (!stack.empty()) {
        const auto [b, index] = stack.back();
        stack.pop_back();
        const Node& node = my_nodes[index];
        if (node.kind == Node::Kind::Empty || beyond(b, node)) {
            continue;
        }
        if (node.kind == Node::Kind::Leaf || node.last - node.first <= kBlockRows) {
            scan(node.first, node.last);
            continue;
        }
        // The farther child goes on the stack first, so the nearer one is
        // walked first and tightens the limit sooner.
        const double lb = bound(q, node.left), rb = bound(q, node.left + 1);
        if (lb <= rb) {
            stack.emplace_back(rb, node.left + 1);
            stack.emplace_back(lb, node.left);
        } else {
            stack.emplace_back(lb, node.left);
            stack.emplace_back(rb, node.left + 1);
        }
    }
    std::sort_heap(best.begin(), best.end());
    for (const auto& [sum, p] : best) {
        out.push_back(p);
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

NeighborTable find_neighbors(const DenseMat& points, std::size_t k, const CancelCheck& cancel) {
    const auto n = static_cast<std::size_t>(points.rows());
    const auto d = static_cast<std::size_t>(points.cols());
    log::info(kLogTarget, fmt::format("constructing ball tree of {} points", n));
    const BallTree tree(points);
    log::info(kLogTarget, fmt::format("querying points for {} neighbors", k));
    NeighborTable table{n, k, std::vector<std::uint32_t>(n * k, NeighborTable::kUnfilled)};
    if (k == 0) {
        return table;
    }
    // Rows are queried in the tree's leaf order, so that the queries of one
    // task walk the same part of the tree; each row's answer does not depend
    // on when it is computed.
    const std::span<const std::uint32_t> order = tree.values_by_leaf();
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, 64),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                  // An exception here ends the whole loop and
                                  // reaches the caller.
                                  check_cancel(cancel);
                                  std::vector<double> q(d);
                                  BallTree::Scratch scratch;
                                  std::vector<std::uint32_t> nearest;
                                  for (std::size_t p = range.begin(); p < range.end(); ++p) {
                                      const std::size_t i = order[p];
                                      for (std::size_t j = 0; j < d; ++j) {
                                          q[j] = points(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                                      }
                                      std::uint32_t* row = table.indices.data() + i * k;
                                      std::size_t written = 0;
                                      tree.nearest_positions(q, k + 1, scratch, nearest);
                                      for (const std::uint32_t position : nearest) {
                                          const std::uint32_t v = order[position];
                                          if (v != i && written < k) {
                                              row[written++] = v;
                                          }
                                      }
                                  }
                              });
    return table;
}

} // namespace tessik::ball_tree
