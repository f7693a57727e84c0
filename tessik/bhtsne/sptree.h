#pragma once

// Space-partitioning tree over a t-SNE embedding: a quadtree (2 dimensions) or
// an octree (3). It summarises distant groups of points by their centre of
// mass for the repulsive forces and carries the attractive forces over the
// sparse input similarities. Rebuilt for every gradient and cost evaluation.

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

namespace tessik::bhtsne {

/// A tree over the N × Dims_ row-major embedding `data` (not copied: it must
/// outlive the tree and stay unchanged while the tree is used).
template <int Dims_>
class SPTree {
public:
    static constexpr int kChildren = 1 << Dims_;
    /// `point_index` of a node that has been subdivided.
    static constexpr std::uint32_t kNoPoint = 0xFFFFFFFFu;
    /// Points from which a subtree is filled on the worker pool.
    static constexpr std::size_t kBulkPoints = 2048;

    /// One cell: a closed box center ± half_width. A leaf holds at most one
    /// point id; exact duplicates only raise its count and mass centre.
    struct Node {
        double mass_center[Dims_] = {};
        double center[Dims_] = {};
        double half_width[Dims_] = {};
        /// All 2^Dims_ children together, or null for a leaf. Child c takes,
        /// in dimension k, the lower half when bit k of c is set.
        std::unique_ptr<Node[]> children;
        std::uint32_t point_index = 0;
        std::uint32_t count = 0;

        /// Whether x lies in the closed box (a NaN coordinate lies outside).
        bool contains(const double* x) const {
            for (int k = 0; k < Dims_; ++k) {
                if (!(center[k] - half_width[k] <= x[k] && x[k] <= center[k] + half_width[k])) {
                    return false;
                }
            }
            return true;
        }

        /// Counts x in the cell and moves the mass centre towards it.
        void add_mass(const double* x) {
            ++count;
            const double inv = 1.0 / static_cast<double>(count);
            for (int k = 0; k < Dims_; ++k) {
                mass_center[k] = (mass_center[k] * static_cast<double>(count - 1) + x[k]) * inv;
            }
        }

        /// Whether x is exactly the stored point (then it needs no children).
        bool holds_same(const double* data, const double* x) const {
            const double* stored = data + static_cast<std::size_t>(point_index) * Dims_;
            for (int k = 0; k < Dims_; ++k) {
                if (stored[k] < x[k] || stored[k] > x[k]) {
                    return false;
                }
            }
            return true;
        }

        /// Adds point i; false when the point lies outside the cell (a NaN
        /// coordinate counts as outside).
        bool insert(const double* data, std::uint32_t i) {
            assert(data && "data");
            const double* x = data + static_cast<std::size_t>(i) * Dims_;
            if (!contains(x)) {
                return false;
            }
            add_mass(x);
            if (count == 1) {
                point_index = i;
                return true;
            }
            if (!children) {
                if (holds_same(data, x)) {
                    return true;
                }
                subdivide(data);
            }
            for (int c = 0; c < kChildren; ++c) {
                if (children[c].insert(data, i)) {
                    return true;
                }
            }
            return false;
        }

        /// Creates the 2^Dims_ empty children.
        void make_children() {
            assert(!children && "!children");
            children = std::make_unique<Node[]>(kChildren);
            for (int c = 0; c < kChildren; ++c) {
                Node& child = children[c];
                for (int k = 0; k < Dims_; ++k) {
                    child.half_width[k] = half_width[k] / 2.0;
                    child.center[k] = (c >> k & 1) ? center[k] - half_width[k] / 2.0 : center[k] + half_width[k] / 2.0;
                }
            }
        }

        /// Splits a leaf into its 2^Dims_ children and moves the stored point down.
        void subdivide(const double* data) {
            make_children();
            for (int c = 0; c < kChildren; ++c) {
                if (children[c].insert(data, point_index)) {
                    break;
                }
            }
            point_index = kNoPoint;
        }

        /// The first child whose box holds x, or -1.
        int child_for(const double* x) const {
            for (int c = 0; c < kChildren; ++c) {
                if (children[c].contains(x)) {
                    return c;
                }
            }
            return -1;
        }

        /// insert() of every point of `ids` in turn, with the subtrees of at
        /// least kBulkPoints points filled on the worker pool: each cell
        /// takes its points in the same order either way, so the cells come
        /// out the same. False when a point would have been counted in a
        /// cell below the root and then found in none of its children (a
        /// point on a rounding gap between child boxes, which insert() then
        /// offers to the next child): the tree must then be rebuilt point by
        /// point.
        bool insert_all(const double* data, const std::vector<std::uint32_t>& ids, bool is_root) {
            if (ids.size() < kBulkPoints) {
                bool kept = true;
                for (const std::uint32_t i : ids) {
                    kept = insert(data, i) && kept;
                }
                return kept || is_root;
            }
            std::vector<std::uint32_t> sub[kChildren];
            bool regular = true;
            for (const std::uint32_t i : ids) {
                const double* x = data + static_cast<std::size_t>(i) * Dims_;
                if (!contains(x)) {
                    continue;
                }
                add_mass(x);
                if (count == 1) {
                    point_index = i;
                    continue;
                }
                if (!children) {
                    if (holds_same(data, x)) {
                        continue;
                    }
                    make_children();
                    const int first = child_for(data + static_cast<std::size_t>(point_index) * Dims_);
                    if (first >= 0) {
                        sub[first].push_back(point_index);
                    }
                    point_index = kNoPoint;
                }
                const int c = child_for(x);
                if (c >= 0) {
                    sub[c].push_back(i);
                } else if (!is_root) {
                    regular = false;
                }
            }
            if (!children || !regular) {
                return regular;
            }
            bool kids_regular[kChildren];
            oneapi::tbb::parallel_for(0, kChildren,
                                      [&](int c) { kids_regular[c] = children[c].insert_all(data, sub[c], false); });
            return std::all_of(kids_regular, kids_regular + kChildren, [](bool r) { return r; });
        }

        /// Adds point i's repulsion from this subtree into `force` and its
        /// normalisation term into `sum_q`; a cell whose largest half width
        /// is below theta times the distance to its mass centre stands for
        /// its whole subtree.
        void computeNonEdgeForces(const double* data, std::uint32_t i, double theta, double* force,
                                  double* sum_q) const {
            if (count == 0 || (!children && point_index == i)) {
                return;
            }
            const double* y = data + static_cast<std::size_t>(i) * Dims_;
            double diff[Dims_];
            double s = 0.0;
            for (int k = 0; k < Dims_; ++k) {
                diff[k] = y[k] - mass_center[k];
                s += diff[k] * diff[k];
            }
            if (children) {
                double w = 0.0;
                for (int k = 0; k < Dims_; ++k) {
                    w = std::max(w, half_width[k]);
                }
                if (w * w >= theta * theta * s) {
                    for (int c = 0; c < kChildren; ++c) {
                        children[c].computeNonEdgeForces(data, i, theta, force, sum_q);
                    }
                    return;
                }
            }
            const double q = 1.0 / (1.0 + s);
            const double mult = static_cast<double>(count) * q;
            *sum_q += mult;
            const double mult2 = mult * q;
            for (int k = 0; k < Dims_; ++k) {
                force[k] += mult2 * diff[k];
            }
        }
    };

    /// Builds the tree over points 0 … n − 1 of `data`.
    SPTree(const double* data, std::uint32_t n) : my_data(data) {
        double mean[Dims_] = {};
        double lo[Dims_];
        double hi[Dims_];
        std::fill(lo, lo + Dims_, DBL_MAX);
        std::fill(hi, hi + Dims_, -DBL_MAX);
        for (std::uint32_t i = 0; i < n; ++i) {
            const double* x = data + static_cast<std::size_t>(i) * Dims_;
            for (int k = 0; k < Dims_; ++k) {
                mean[k] += x[k];
                lo[k] = std::min(lo[k], x[k]);
                hi[k] = std::max(hi[k], x[k]);
            }
        }
        const double inv = 1.0 / static_cast<double>(n);
        for (int k = 0; k < Dims_; ++k) {
            mean[k] *= inv;
            root.center[k] = mean[k];
            root.half_width[k] = std::max(mean[k] - lo[k], hi[k] - mean[k]) + 1e-5;
        }
        std::vector<std::uint32_t> ids(n);
        std::iota(ids.begin(), ids.end(), 0u);
        if (!root.insert_all(data, ids, true)) {
            Node fresh;
            std::copy(root.center, root.center + Dims_, fresh.center);
            std::copy(root.half_width, root.half_width + Dims_, fresh.half_width);
            root = std::move(fresh);
            for (std::uint32_t i = 0; i < n; ++i) {
                root.insert(data, i);
            }
        }
    }

    void computeNonEdgeForces(std::uint32_t i, double theta, double* force, double* sum_q) const {
        root.computeNonEdgeForces(my_data, i, theta, force, sum_q);
    }

    /// Point i's repulsion added into `force`, with each normalisation term
    /// handed to `add_q`: the terms and sums of root.computeNonEdgeForces in
    /// the same order, walked with the caller's `stack` (reused between
    /// calls) and the force held in registers.
    template <class AddQ_>
    void visitNonEdge(std::uint32_t i, double theta, double* force, AddQ_&& add_q,
                      std::vector<const Node*>& stack) const {
        const double* y = my_data + static_cast<std::size_t>(i) * Dims_;
        double f[Dims_];
        std::copy(force, force + Dims_, f);
        stack.clear();
        stack.push_back(&root);
        while (!stack.empty()) {
            const Node* node = stack.back();
            stack.pop_back();
            if (node->count == 0 || (!node->children && node->point_index == i)) {
                continue;
            }
            double diff[Dims_];
            double s = 0.0;
            for (int k = 0; k < Dims_; ++k) {
                diff[k] = y[k] - node->mass_center[k];
                s += diff[k] * diff[k];
            }
            if (node->children) {
                double w = 0.0;
                for (int k = 0; k < Dims_; ++k) {
                    w = std::max(w, node->half_width[k]);
                }
                if (w * w >= theta * theta * s) {
                    // Last child first, so child 0 is walked next; empty ones add nothing.
                    for (int c = kChildren - 1; c >= 0; --c) {
                        if (node->children[c].count != 0) {
                            stack.push_back(&node->children[c]);
                        }
                    }
                    continue;
                }
            }
            const double q = 1.0 / (1.0 + s);
            const double mult = static_cast<double>(node->count) * q;
            add_q(mult);
            const double mult2 = mult * q;
            for (int k = 0; k < Dims_; ++k) {
                f[k] += mult2 * diff[k];
            }
        }
        std::copy(f, f + Dims_, force);
    }

    /// The attractive forces over the compressed-row similarities (row
    /// starts, columns, values) of n points: N × Dims_ values.
    std::vector<double> computeEdgeForces(const std::uint32_t* row_start, const std::uint32_t* col, const double* val,
                                          int n) const {
        std::vector<double> force(static_cast<std::size_t>(n) * Dims_, 0.0);
        computeEdgeForces(row_start, col, val, 0, n, force.data());
        return force;
    }

    /// The attractive forces on points begin … end − 1 added into their rows
    /// of the N × Dims_ `force`; each point's sum runs over its row in order.
    void computeEdgeForces(const std::uint32_t* row_start, const std::uint32_t* col, const double* val, int begin,
                           int end, double* force) const {
        for (int p = begin; p < end; ++p) {
            const double* yp = my_data + static_cast<std::size_t>(p) * Dims_;
            double* fp = force + static_cast<std::size_t>(p) * Dims_;
            for (std::uint32_t e = row_start[p]; e < row_start[p + 1]; ++e) {
                const double* yj = my_data + static_cast<std::size_t>(col[e]) * Dims_;
                double diff[Dims_];
                double s = 1.0;
                for (int k = 0; k < Dims_; ++k) {
                    diff[k] = yp[k] - yj[k];
                    s += diff[k] * diff[k];
                }
                const double mult = val[e] / s;
                for (int k = 0; k < Dims_; ++k) {
                    fp[k] += mult * diff[k];
                }
            }
        }
    }

    const double* data() const { return my_data; }

    Node root;

private:
    const double* my_data;
};

} // namespace tessik::bhtsne
