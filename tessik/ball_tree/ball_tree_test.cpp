/*
 * Checks the neighbour table of the ball tree against two references: an exhaustive scan and the
 * tree's own nearest-first walk. The random clouds come from seeded generators and are either
 * continuous, which in practice rules out ties, or rounded to a grid, which produces many.
 * Comparing row indices with the scan needs tie-free data, so one grid case ranks ties by the
 * tree's leaf order instead. The other cases cover coinciding rows, tables with too few points,
 * thread counts, the order of distances, log records and errors.
 */
#include "tessik/ball_tree/ball_tree.h"

#include "tessik/core/error.h"
#include "tessik/core/log_capture.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

namespace {

using tessik::DenseMat;
using tessik::ball_tree::BallTree;
using tessik::ball_tree::find_neighbors;
using tessik::ball_tree::NeighborTable;

constexpr std::uint32_t kNone = NeighborTable::kUnfilled;

// Fills the matrix row by row from one generator, so a seed fixes the cloud for a given standard
// library. A positive grid rounds to its nearest multiple: 0.6 at grid 0.5 becomes round(1.2) *
// 0.5 = 0.5. A grid of 0 leaves the draws as they are.
DenseMat random_points(std::size_t n, std::size_t d, unsigned seed, double grid = 0.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    DenseMat m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        for (Eigen::Index j = 0; j < m.cols(); ++j) {
            const double x = normal(gen);
            m(i, j) = grid > 0 ? std::round(x / grid) * grid : x;
        }
    }
    return m;
}

/// The k nearest other rows by exhaustive search, nearest first (ties by
/// index; the fixtures have none among distinct positions).
std::vector<std::uint32_t> brute_force(const DenseMat& m, std::size_t i, std::size_t k) {
    std::vector<std::pair<double, std::uint32_t>> all;
    for (Eigen::Index j = 0; j < m.rows(); ++j) {
        // The row is excluded by index and not by distance 0, so that another row at the same
        // position still counts as a neighbour.
        if (static_cast<std::size_t>(j) != i) {
            all.emplace_back((m.row(j) - m.row(static_cast<Eigen::Index>(i))).norm(), static_cast<std::uint32_t>(j));
        }
    }
    std::sort(all.begin(), all.end());
    std::vector<std::uint32_t> out;
    // With k or fewer other rows the result is shorter than k; a caller comparing whole table rows
    // has to pad it.
    for (std::size_t s = 0; s < k && s < all.size(); ++s) {
        out.push_back(all[s].second);
    }
    return out;
}

TEST(FindNeighbors, EqualsBruteForceSearch) {
    struct Case {
        std::size_t n, d, k;
    };
    // The seed is derived from the shape, so each case has a cloud of its own: 500 x 12 gives 500
    // * 31 + 12 = 15512.
    for (const Case c : {Case{500, 12, 20}, Case{300, 2, 5}, Case{64, 1, 7}, Case{200, 30, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.n << "x" << c.d << " k=" << c.k);
        const DenseMat m = random_points(c.n, c.d, static_cast<unsigned>(c.n * 31 + c.d));
        const NeighborTable t = find_neighbors(m, c.k);
        ASSERT_EQ(t.rows, c.n);
        ASSERT_EQ(t.k, c.k);
        for (std::size_t i = 0; i < c.n; ++i) {
            const auto row = t.row(i);
            ASSERT_EQ(std::vector<std::uint32_t>(row.begin(), row.end()), brute_force(m, i, c.k)) << "row " << i;
        }
    }
}

/// The table of the nearest-first walk of query(), row by row.
NeighborTable walk_table(const DenseMat& m, std::size_t k) {
    const BallTree tree(m);
    const auto n = static_cast<std::size_t>(m.rows());
    // Every slot starts as kNone, so those the walk cannot fill when n <= k already hold the right
    // value.
    NeighborTable t{n, k, std::vector<std::uint32_t>(n * k, kNone)};
    std::vector<BallTree::Entry> queue;
    std::vector<double> best;
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double> q(m.row(static_cast<Eigen::Index>(i)).begin(),
                                    m.row(static_cast<Eigen::Index>(i)).end());
        std::size_t written = 0;
        // Asks for one value more than k because row i is in the tree too, at distance 0 from
        // itself.
        tree.nearest(
            q, k + 1,
            [&](std::uint32_t v, double) {
                // When more than k + 1 rows share a position, the values visited may not include
                // i. All k + 1 would then pass the first test, and the second keeps the last one
                // out of the next row's slots.
                if (v != i && written < k) {
                    t.indices[i * k + written++] = static_cast<std::uint32_t>(v);
                }
            },
            queue, best);
    }
    return t;
}

TEST(FindNeighbors, SameTableAsTheNearestFirstWalk) {
    // Blobs of points with no two leaves at the same distance from a row:
    // the blockwise search answers exactly what the walk does.
    std::mt19937_64 gen(4);
    std::normal_distribution<double> normal;
    DenseMat m(3000, 12);
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        for (Eigen::Index j = 0; j < m.cols(); ++j) {
            // The remainder i % 7 picks one of seven blobs, and the column scales its centre: row
            // 9 is in blob 2, centred at 2, 4, 6, repeating over the 12 columns.
            m(i, j) = normal(gen) + static_cast<double>((i % 7) * ((j % 3) + 1));
        }
    }
    EXPECT_EQ(find_neighbors(m, 20).indices, walk_table(m, 20).indices);

    // Points on a grid tie everywhere; ties between leaves go by the leaf
    // order of the tree, and the rows of one leaf keep its stored order.
    const DenseMat g = random_points(1500, 3, 12, 0.5);
    // The search builds a tree of its own, so the expected order holds only if building twice from
    // the same points gives the same leaf order.
    const BallTree tree(g);
    const auto leaf_order = tree.values_by_leaf();
    std::vector<std::size_t> position(leaf_order.size());
    for (std::size_t p = 0; p < leaf_order.size(); ++p) {
        // Inverts the leaf order, from the row at a position to the position of a row: {2, 0, 1}
        // becomes {1, 2, 0}.
        position[leaf_order[p]] = p;
    }
    const std::size_t k = 12;
    const NeighborTable t = find_neighbors(g, k);
    for (std::size_t i = 0; i < 1500; ++i) {
        std::vector<std::tuple<double, std::size_t, std::uint32_t>> all;
        for (std::uint32_t j = 0; j < 1500; ++j) {
            // Squared distances are compared because nearest_positions defines ties on them.
            // Multiples of 0.5 and their squares are exact in binary here, so equal distances give
            // equal doubles.
            double sum = 0.0;
            for (Eigen::Index c = 0; c < 3; ++c) {
                const double diff = g(static_cast<Eigen::Index>(i), c) - g(j, c);
                sum += diff * diff;
            }
            all.emplace_back(sum, position[j], j);
        }
        // Sorts by distance, then by leaf position. Positions are distinct, so the row index never
        // decides.
        std::sort(all.begin(), all.end());
        std::vector<std::uint32_t> want;
        // Looks at k + 1 = 13 entries, one of which is normally row i. If 13 coinciding rows
        // precede i in leaf order, i is not among them and the size test keeps the first 12.
        for (std::size_t s = 0; s <= k; ++s) {
            if (std::get<2>(all[s]) != i && want.size() < k) {
                want.push_back(std::get<2>(all[s]));
            }
        }
        const auto row = t.row(i);
        ASSERT_EQ(std::vector<std::uint32_t>(row.begin(), row.end()), want) << "row " << i;
    }
}

TEST(FindNeighbors, SameTableForAnyThreadCount) {
    const DenseMat m = random_points(2000, 5, 7, 0.5); // on a grid: many ties and shared leaves
    const NeighborTable all = find_neighbors(m, 15);
    // An arena with a concurrency of 1 confines the parallel work of the second search to one
    // thread, while the first search runs in the default arena.
    oneapi::tbb::task_arena one(1);
    NeighborTable single;
    one.execute([&] { single = find_neighbors(m, 15); });
    EXPECT_EQ(all.indices, single.indices);
}

TEST(FindNeighbors, FewerPointsThanNeighboursLeaveSlotsUnfilled) {
    // 15 cells with the default of 20 neighbours: every row lists the other
    // 14, nearest first, and 6 unfilled slots.
    const DenseMat m = random_points(15, 3, 11);
    const NeighborTable t = find_neighbors(m, 20);
    for (std::size_t i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::uint32_t> want = brute_force(m, i, 20);
        want.resize(20, kNone);
        const auto row = t.row(i);
        EXPECT_EQ(std::vector<std::uint32_t>(row.begin(), row.end()), want);
    }
    // No rows means no slots at all, whereas a single row has k slots and no other row to put in
    // them.
    EXPECT_TRUE(find_neighbors(DenseMat(0, 4), 3).indices.empty());
    const DenseMat one = random_points(1, 2, 3);
    EXPECT_EQ(find_neighbors(one, 2).indices, (std::vector<std::uint32_t>{kNone, kNone}));
}

TEST(FindNeighbors, IdenticalRowsShareOneLeafInRowOrder) {
    DenseMat same = DenseMat::Constant(6, 3, 1.5);
    const BallTree tree(same);
    EXPECT_EQ(tree.leaf_count(), 1u);
    EXPECT_EQ(tree.root_leaf_values(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    const NeighborTable t = find_neighbors(same, 3);
    // All distances are 0, so each row lists the first three others in leaf order: row 1 gets 0,
    // 2, 3, and rows 3 to 5 all get 0, 1, 2.
    const std::vector<std::uint32_t> want = {1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2, 0, 1, 2, 0, 1, 2};
    EXPECT_EQ(t.indices, want);

    // Rows 1, 3 and 4 coincide: one leaf, and rows 1, 3, 4 appear in the
    // leaf's order in the neighbours of row 0, which lies next to them.
    DenseMat m(6, 2);
    m << 0.1, 0.0, 1.0, 1.0, 5.0, 5.0, 1.0, 1.0, 1.0, 1.0, -4.0, 2.0;
    EXPECT_EQ(BallTree(m).leaf_count(), 4u);
    const NeighborTable u = find_neighbors(m, 4);
    const auto row0 = u.row(0);
    // Row 0 lies about 1.35 from the shared position and 4.56 from row 5, so the shared leaf takes
    // the first three slots and row 5 the fourth.
    std::vector<std::uint32_t> first3(row0.begin(), row0.begin() + 3);
    std::vector<std::uint32_t> sorted = first3;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::uint32_t>{1, 3, 4}));
    // Either direction is accepted, as the stored order of a leaf inside a larger tree is not
    // fixed here; a mixed order such as 3, 1, 4 fails.
    EXPECT_TRUE(std::is_sorted(first3.begin(), first3.end()) || std::is_sorted(first3.rbegin(), first3.rend()));
}

TEST(FindNeighbors, QueryYieldsNonDecreasingDistances) {
    const DenseMat m = random_points(400, 4, 5);
    const BallTree tree(m);
    const std::vector<double> q = {0.3, -0.2, 0.1, 0.0};
    std::vector<double> seen;
    tree.query(q, [&](std::uint32_t, double d) {
        seen.push_back(d);
        // Returning true keeps the walk going, so it has to reach all 400 rows.
        return true;
    });
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    // The bounded walk gives the same leading distances, also among the ties
    // and shared leaves of points on a grid.
    for (const double grid : {0.0, 0.5}) {
        const DenseMat g = random_points(600, 3, 9, grid);
        const BallTree t(g);
        const std::vector<double> p = {0.1, 0.0, -0.4};
        std::vector<double> all, first;
        t.query(p, [&](std::uint32_t, double d) {
            all.push_back(d);
            return true;
        });
        std::vector<tessik::ball_tree::BallTree::Entry> queue;
        std::vector<double> best;
        t.nearest(
            p, 40, [&](std::uint32_t, double d) { first.push_back(d); }, queue, best);
        // Cuts the full walk down to the length of the bounded one. Only distances are compared,
        // because the two walks may yield tied leaves in a different order.
        all.resize(40);
        EXPECT_EQ(first, all);
    }
}

TEST(FindNeighbors, LogsAndRejectsNonFiniteCoordinates) {
    tessik::log::LogCapture log(tessik::ball_tree::kLogTarget);
    find_neighbors(random_points(10, 2, 1), 3);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"constructing ball tree of 10 points", "querying points for 3 neighbors"}));
    DenseMat bad = random_points(10, 2, 1);
    // A single NaN in row 4 is enough to reject the matrix, and the message has to name that row.
    bad(4, 1) = std::numeric_limits<double>::quiet_NaN();
    testsupport::expect_error<tessik::QueryError>([&] { find_neighbors(bad, 3); }, "point 4");
    // A cancellation from a worker thread ends the search with its error.
    testsupport::expect_error<tessik::QueryError>(
        [&] { find_neighbors(random_points(1000, 2, 1), 3, [] { throw tessik::QueryError("query canceled"); }); },
        "query canceled");
}

} // namespace
