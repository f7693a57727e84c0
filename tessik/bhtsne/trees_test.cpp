#include "tessik/bhtsne/sptree.h"
#include "tessik/bhtsne/vptree.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

namespace tessik::bhtsne {
namespace {

std::vector<double> random_points(std::size_t n, int dims, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> v(n * static_cast<std::size_t>(dims));
    for (double& x : v) {
        x = normal(gen);
    }
    return v;
}

/// Brute-force repulsion of point i: Σ_j q², Σ_j q with q = 1/(1 + |y_i − y_j|²).
template <int Dims_>
void brute_repulsion(const std::vector<double>& y, std::uint32_t n, std::uint32_t i, double* force, double* sum_q,
                     double* scale) {
    for (std::uint32_t j = 0; j < n; ++j) {
        if (j == i) {
            continue;
        }
        double s = 0.0;
        double diff[Dims_];
        for (int k = 0; k < Dims_; ++k) {
            diff[k] = y[i * Dims_ + k] - y[j * Dims_ + k];
            s += diff[k] * diff[k];
        }
        const double q = 1.0 / (1.0 + s);
        *sum_q += q;
        for (int k = 0; k < Dims_; ++k) {
            force[k] += q * q * diff[k];
            *scale += q * q * std::fabs(diff[k]);
        }
    }
}

/// Whether two subtrees hold the same cells, bit for bit.
template <int Dims_>
bool same_cells(const typename SPTree<Dims_>::Node& a, const typename SPTree<Dims_>::Node& b) {
    if (a.count != b.count || a.point_index != b.point_index || !a.children != !b.children ||
        !std::equal(a.mass_center, a.mass_center + Dims_, b.mass_center) ||
        !std::equal(a.center, a.center + Dims_, b.center) ||
        !std::equal(a.half_width, a.half_width + Dims_, b.half_width)) {
        return false;
    }
    for (int c = 0; a.children && c < SPTree<Dims_>::kChildren; ++c) {
        if (!same_cells<Dims_>(a.children[c], b.children[c])) {
            return false;
        }
    }
    return true;
}

/// A tree large enough to be filled on the worker pool, with a run of exact
/// duplicates and a far outlier, against insertion one point at a time.
template <int Dims_>
void check_pooled_build_matches_point_by_point() {
    const std::uint32_t n = 20000;
    std::vector<double> y = random_points(n, Dims_, 11);
    // The first 300 points coincide: the root stays a leaf until point 300.
    for (std::uint32_t i = 1; i < 300; ++i) {
        std::copy_n(y.begin(), Dims_, y.begin() + i * Dims_);
    }
    y[777 * Dims_] = 1e6;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
            const SPTree<Dims_> tree(y.data(), n);
            typename SPTree<Dims_>::Node one_by_one;
            std::copy_n(tree.root.center, Dims_, one_by_one.center);
            std::copy_n(tree.root.half_width, Dims_, one_by_one.half_width);
            for (std::uint32_t i = 0; i < n; ++i) {
                one_by_one.insert(y.data(), i);
            }
            EXPECT_EQ(tree.root.count, n);
            EXPECT_TRUE(same_cells<Dims_>(tree.root, one_by_one));
        });
    }
}

TEST(SPTree, PooledBuildMatchesPointByPointInsertion) {
    check_pooled_build_matches_point_by_point<2>();
    check_pooled_build_matches_point_by_point<3>();
}

template <int Dims_>
void check_repulsion_against_brute_force() {
    const std::uint32_t n = 300;
    const std::vector<double> y = random_points(n, Dims_, 7);
    const SPTree<Dims_> tree(y.data(), n);
    EXPECT_EQ(tree.root.count, n);
    for (double theta : {0.0, 0.5}) {
        SCOPED_TRACE(theta);
        double max_rel = 0.0;
        for (std::uint32_t i = 0; i < n; i += 7) {
            double f[Dims_] = {};
            double z = 0.0;
            double bf[Dims_] = {};
            double bz = 0.0;
            double scale = 0.0;
            tree.computeNonEdgeForces(i, theta, f, &z);
            brute_repulsion<Dims_>(y, n, i, bf, &bz, &scale);
            max_rel = std::max(max_rel, std::fabs(z - bz) / bz);
            // Force errors relative to the summed magnitude of the terms.
            for (int k = 0; k < Dims_; ++k) {
                max_rel = std::max(max_rel, std::fabs(f[k] - bf[k]) / scale);
            }
        }
        // theta 0 opens every cell down to the leaves: the exact sums.
        EXPECT_LT(max_rel, theta == 0.0 ? 1e-12 : 0.05);
    }
}

TEST(SPTree, RepulsionMatchesBruteForceInTwoAndThreeDimensions) {
    check_repulsion_against_brute_force<2>();
    check_repulsion_against_brute_force<3>();
}

TEST(SPTree, CoincidentPointsFoldIntoOneLeaf) {
    // Points 1 and 2 coincide, point 0 lies apart (inserted first, so the
    // root is subdivided before the duplicate arrives).
    const std::vector<double> y{-2.0, 3.0, 1.0, 1.0, 1.0, 1.0};
    const SPTree<2> tree(y.data(), 3);
    ASSERT_TRUE(tree.root.children);
    EXPECT_EQ(tree.root.point_index, SPTree<2>::kNoPoint);
    const SPTree<2>::Node* leaf = nullptr;
    for (int c = 0; c < 4; ++c) {
        if (tree.root.children[c].count == 2) {
            leaf = &tree.root.children[c];
        }
    }
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->point_index, 1u);
    EXPECT_FALSE(leaf->children);
    EXPECT_EQ(leaf->mass_center[0], 1.0);
    EXPECT_EQ(leaf->mass_center[1], 1.0);

    // Point 2 reaches the leaf holding point 1: a summary at distance 0 adds
    // the count to the normalisation and nothing to the force.
    double f[2] = {};
    double z = 0.0;
    leaf->computeNonEdgeForces(y.data(), 2, 0.5, f, &z);
    EXPECT_EQ(z, 2.0);
    EXPECT_EQ(f[0], 0.0);
    EXPECT_EQ(f[1], 0.0);
    // Point 1 skips its own leaf.
    z = 0.0;
    leaf->computeNonEdgeForces(y.data(), 1, 0.5, f, &z);
    EXPECT_EQ(z, 0.0);
}

TEST(SPTree, CellsOrderAndBoundaryPoints) {
    // Root centre (0, 0) and half width 2 + 1e-5; child c takes the lower half
    // in dimension k when bit k is set: (+,+), (−,+), (+,−), (−,−).
    const std::vector<double> y{2.0, 2.0, -2.0, -2.0, 0.0, 0.0, 2.0, -2.0, -2.0, 2.0};
    const SPTree<2> tree(y.data(), 5);
    EXPECT_DOUBLE_EQ(tree.root.half_width[0], 2.0 + 1e-5);
    const auto& ch = tree.root.children;
    ASSERT_TRUE(ch);
    EXPECT_GT(ch[0].center[0], 0.0);
    EXPECT_GT(ch[0].center[1], 0.0);
    EXPECT_LT(ch[1].center[0], 0.0);
    EXPECT_GT(ch[1].center[1], 0.0);
    EXPECT_GT(ch[2].center[0], 0.0);
    EXPECT_LT(ch[2].center[1], 0.0);
    // The point at the centre lies on every child's boundary and goes to child 0.
    EXPECT_EQ(ch[0].count, 2u);
    EXPECT_EQ(ch[1].count, 1u);
    EXPECT_EQ(ch[2].count, 1u);
    EXPECT_EQ(ch[3].count, 1u);
}

TEST(SPTree, OpensCellsByTheirWidthOverDistance) {
    // A cell of half width 1: opened at squared distance 3 (1 ≥ 0.25·3),
    // summarised at squared distance 5 (1 < 0.25·5), with theta 0.5.
    for (double dist2 : {3.0, 5.0}) {
        SCOPED_TRACE(dist2);
        // Two points inside the cell [−1, 1]² make the cell subdivide.
        std::vector<double> y{0.5, 0.5, -0.5, -0.5, std::sqrt(dist2), 0.0};
        SPTree<2>::Node cell;
        cell.half_width[0] = cell.half_width[1] = 1.0;
        cell.insert(y.data(), 0);
        cell.insert(y.data(), 1);
        ASSERT_TRUE(cell.children);
        double f[2] = {};
        double z = 0.0;
        cell.computeNonEdgeForces(y.data(), 2, 0.5, f, &z);
        const double summary = 2.0 / (1.0 + dist2);
        if (dist2 == 5.0) {
            EXPECT_DOUBLE_EQ(z, summary);
        } else {
            EXPECT_NE(z, summary);
        }
    }
}

TEST(SPTree, EdgeForcesFollowTheSparseRows) {
    const std::vector<double> y{0.0, 0.0, 1.0, 0.0, 0.0, 2.0};
    const std::vector<std::uint32_t> row_start{0, 2, 3, 3};
    const std::vector<std::uint32_t> col{1, 2, 0};
    const std::vector<double> val{0.5, 0.25, 1.0};
    const SPTree<2> tree(y.data(), 3);
    const std::vector<double> f = tree.computeEdgeForces(row_start.data(), col.data(), val.data(), 3);
    // Row 0: 0.5/(1+1)·(−1, 0) + 0.25/(1+4)·(0, −2); row 1: 1/(1+1)·(1, 0).
    EXPECT_DOUBLE_EQ(f[0], -0.25);
    EXPECT_DOUBLE_EQ(f[1], -0.1);
    EXPECT_DOUBLE_EQ(f[2], 0.5);
    EXPECT_DOUBLE_EQ(f[3], 0.0);
    EXPECT_EQ(f[4], 0.0);
    EXPECT_EQ(f[5], 0.0);
}

TEST(VpTree, FindsTheNearestItemsLikeBruteForce) {
    const int dims = 4;
    const std::size_t n = 500;
    const std::vector<double> x = random_points(n, dims, 3);
    EngineRandom random(1);
    VpTree<std::uint32_t, euclidean_distance> tree(euclidean_distance{dims, x.data()});
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    tree.create(ids, random);
    const euclidean_distance dist{dims, x.data()};
    std::vector<std::uint32_t> found;
    std::vector<double> d;
    for (int k : {1, 5, 31}) {
        for (std::uint32_t t = 0; t < n; t += 37) {
            SCOPED_TRACE(testing::Message() << "k " << k << " target " << t);
            tree.search(t, k, found, d);
            std::vector<double> all(n);
            for (std::uint32_t j = 0; j < n; ++j) {
                all[j] = dist(t, j);
            }
            std::vector<double> sorted = all;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(found.size(), static_cast<std::size_t>(k));
            EXPECT_EQ(found[0], t);
            for (int m = 0; m < k; ++m) {
                EXPECT_EQ(d[m], sorted[m]);
                EXPECT_EQ(all[found[m]], d[m]);
            }
        }
    }
}

TEST(VpTree, SmallAndEmptyTrees) {
    const std::vector<double> x{0.0, 1.0, 3.0};
    VpTree<std::uint32_t, euclidean_distance> tree(euclidean_distance{1, x.data()});
    std::vector<std::uint32_t> found{9};
    std::vector<double> d{9.0};
    EngineRandom random;
    tree.create({}, random);
    tree.search(0, 3, found, d);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(d.empty());

    tree.create({0, 1, 2}, random);
    tree.search(2, 10, found, d);
    EXPECT_EQ(found, (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_EQ(d, (std::vector<double>{0.0, 2.0, 3.0}));
    EXPECT_EQ(euclidean_distance{}(0, 1), 0.0);
}

} // namespace
} // namespace tessik::bhtsne
