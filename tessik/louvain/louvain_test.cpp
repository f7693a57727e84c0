/*
 * Follows the path from a neighbour table to a graph, its modularity score and a clustering. Small
 * inputs come from two helpers: table_of feeds Network::from_neighbors, while graph_of calls the
 * Network constructor directly. The clustering tests begin with graphs whose scores can be worked
 * out by hand, go on to a reference graph, and end with generated cells sent through
 * find_neighbors. Exact comparisons of labels, sweeps and scores rely on run_louvain seeding its
 * generator afresh in each call.
 */
#include "tessik/louvain/louvain.h"

#include "tessik/ball_tree/ball_tree.h"
#include "tessik/core/error.h"
#include "tessik/core/log_capture.h"
#include "tessik/testing/populations.h"
#include "tessik/pca/pca.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <set>
#include <vector>

namespace {

using tessik::ball_tree::NeighborTable;
using tessik::leiden::SimpleClustering;
using tessik::louvain::cpm;
using tessik::louvain::DiEdge;
using tessik::louvain::Network;
using tessik::louvain::run_louvain;

constexpr std::uint32_t kNone = NeighborTable::kUnfilled;

NeighborTable table_of(std::size_t k, std::vector<std::uint32_t> indices) {
    // Braced initialisers are evaluated left to right, so the size is read before the vector is
    // moved away. The number of indices must be a multiple of k, or the division drops the
    // incomplete last row.
    return NeighborTable{indices.size() / k, k, std::move(indices)};
}

/// A graph from an edge list, adjacency in list order, weights = degrees.
Network graph_of(std::size_t n, const std::vector<std::array<std::uint32_t, 2>>& edges) {
    std::vector<std::vector<DiEdge>> adjacency(n);
    std::vector<float> degree(n, 0.0f);
    for (const auto& [a, b] : edges) {
        adjacency[a].push_back({b, 1.0f});
        adjacency[b].push_back({a, 1.0f});
        degree[a] += 1;
        degree[b] += 1;
    }
    // The third argument counts each edge once, although each edge has an entry in the lists of
    // both its ends.
    return Network(std::move(adjacency), std::move(degree), edges.size());
}

TEST(Network, SymmetrisesAndDeduplicatesTheTable) {
    // 0 lists 1 and 1 lists 0: one edge, counted once in each degree.
    const Network net = Network::from_neighbors(table_of(2, {1, 2, 0, 2, 0, 1}));
    EXPECT_EQ(net.node_count(), 3u);
    EXPECT_EQ(net.edge_count(), 3u);
    // Six slots give three links, because row 1 skips 0, which already lists it, and row 2 skips
    // both of its slots. Each node is left with degree 2.
    for (std::uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(net.node_weight(j), 2.0f);
        EXPECT_EQ(net.neighbors(j).size(), 2u);
    }
    // The links are met as (0, 1), (0, 2), (1, 2), which fixes the order inside each list.
    EXPECT_EQ(net.neighbors(0)[0].target, 1u);
    EXPECT_EQ(net.neighbors(0)[1].target, 2u);
    EXPECT_EQ(net.neighbors(2)[0].target, 0u);
    EXPECT_EQ(net.neighbors(2)[1].target, 1u);
}

TEST(Network, ListsFollowTheOrderLinksAreFirstMet) {
    // Against the plain construction (one set of linked higher ends per
    // node, both lists appended as each new link is met) on tables with
    // repeated slots, a row naming itself and unfilled slots.
    std::mt19937 gen(3);
    // With one row a slot can only name the row itself or be unfilled. With k = 8 and at most
    // seven rows, each row must hold a repeat or an unfilled slot.
    for (const std::size_t n : {1u, 2u, 7u, 60u}) {
        for (const std::size_t k : {1u, 3u, 8u}) {
            SCOPED_TRACE(::testing::Message() << n << " rows, k=" << k);
            // The upper bound is inclusive, so n itself can be drawn; it stands for an unfilled
            // slot and is replaced below.
            std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(n));
            std::vector<std::uint32_t> indices(n * k);
            for (std::uint32_t& v : indices) {
                v = pick(gen);
                v = v == n ? kNone : v;
            }
            std::vector<std::set<std::uint32_t>> linked(n);
            std::vector<std::vector<std::uint32_t>> lists(n);
            std::size_t edges = 0;
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t s = 0; s < k; ++s) {
                    const std::uint32_t v = indices[i * k + s];
                    const auto lo = static_cast<std::uint32_t>(std::min<std::size_t>(i, v));
                    const auto hi = static_cast<std::uint32_t>(std::max<std::size_t>(i, v));
                    // The kNone test must come first: for an unfilled slot hi is kNone, and the
                    // insert would record a link to a node that does not exist.
                    if (v != kNone && linked[lo].insert(hi).second) {
                        lists[lo].push_back(hi);
                        // When a row names itself lo equals hi, so the node enters its own list
                        // twice and its degree grows by 2. from_neighbors does the same by raising
                        // both end counts.
                        lists[hi].push_back(lo);
                        ++edges;
                    }
                }
            }
            const Network net = Network::from_neighbors(table_of(k, indices));
            ASSERT_EQ(net.node_count(), n);
            EXPECT_EQ(net.edge_count(), edges);
            for (std::uint32_t j = 0; j < n; ++j) {
                std::vector<std::uint32_t> got;
                for (const DiEdge& e : net.neighbors(j)) {
                    got.push_back(e.target);
                    EXPECT_EQ(e.weight, 1.0f);
                }
                EXPECT_EQ(got, lists[j]) << "node " << j;
                EXPECT_EQ(net.node_weight(j), static_cast<float>(lists[j].size()));
            }
        }
    }
}

TEST(Network, UnfilledSlotsAreSkippedAndBadIndicesRejected) {
    // Three cells with two neighbours asked... and one more: the table of n <= k.
    const Network net = Network::from_neighbors(table_of(3, {1, 2, kNone, 0, 2, kNone, 0, 1, kNone}));
    EXPECT_EQ(net.edge_count(), 3u);
    EXPECT_EQ(net.node_weight(1), 2.0f);
    testsupport::expect_error<tessik::QueryError>(
        [] {
            // Row 0 is valid, so the error comes from row 1, whose index 7 is not below the row
            // count of 2.
            Network::from_neighbors(table_of(1, {1, 7}));
        },
        "neighbour 7 of cell 1 is not a cell");
}

TEST(RunLouvain, TwoNodesJoinInTheFirstSweepAndStopAfterTwo) {
    const Network net = Network::from_neighbors(table_of(1, {1, 0}));
    const auto r = run_louvain(net);
    EXPECT_EQ(r.clustering.node_labels(), (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(r.clustering.cluster_count(), 1u);
    EXPECT_EQ(r.sweeps, 2u);
    // One edge inside one cluster of weight 2 gives (2 - 2²/2) / 2 = 0, up from -0.5 for
    // singletons. That gain allows a second sweep, which moves nothing and ends the run.
    EXPECT_EQ(r.score, 0.0);
}

TEST(RunLouvain, TwoTrianglesBecomeTwoClusters) {
    const Network net = graph_of(6, {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}});
    // The capture has to exist before the run, since the starting score is logged before the first
    // sweep.
    tessik::log::LogCapture log(tessik::louvain::kLogTarget);
    const auto r = run_louvain(net);
    EXPECT_EQ(r.clustering.node_labels(), (std::vector<std::size_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(r.clustering.cluster_count(), 2u);
    EXPECT_EQ(r.sweeps, 2u);
    // Six internal edges count 12 and each triangle has weight 6, so q = (12 - 2·6²/12) / 12 =
    // 0.5.
    EXPECT_DOUBLE_EQ(r.score, 0.5);
    // Singletons: q = (0 - 6·2²/12) / 12 = -1/6.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"louvain starting cpm score: -0.16666666666666666",
                                                     "louvain optimized in 2 iterations"}));
    // The same table gives the same clustering.
    const auto again = run_louvain(net);
    EXPECT_EQ(again.clustering.node_labels(), r.clustering.node_labels());
}

// The karate-club graph (python3-igraph 0.10, Graph.Famous("Zachary")), edge
// list in igraph's order.
const std::vector<std::array<std::uint32_t, 2>> kKarate = {
    {0, 1},   {0, 2},   {0, 3},   {0, 4},   {0, 5},   {0, 6},   {0, 7},   {0, 8},   {0, 10},  {0, 11},
    {0, 12},  {0, 13},  {0, 17},  {0, 19},  {0, 21},  {0, 31},  {1, 2},   {1, 3},   {1, 7},   {1, 13},
    {1, 17},  {1, 19},  {1, 21},  {1, 30},  {2, 3},   {2, 7},   {2, 27},  {2, 28},  {2, 32},  {2, 9},
    {2, 8},   {2, 13},  {3, 7},   {3, 12},  {3, 13},  {4, 6},   {4, 10},  {5, 6},   {5, 10},  {5, 16},
    {6, 16},  {8, 30},  {8, 32},  {8, 33},  {9, 33},  {13, 33}, {14, 32}, {14, 33}, {15, 32}, {15, 33},
    {18, 32}, {18, 33}, {19, 33}, {20, 32}, {20, 33}, {22, 32}, {22, 33}, {23, 25}, {23, 27}, {23, 32},
    {23, 33}, {23, 29}, {24, 25}, {24, 27}, {24, 31}, {25, 31}, {26, 29}, {26, 33}, {27, 33}, {28, 31},
    {28, 33}, {29, 32}, {29, 33}, {30, 32}, {30, 33}, {31, 32}, {31, 33}, {32, 33}};

TEST(Cpm, EqualsIgraphModularity) {
    const Network net = graph_of(34, kKarate);
    // One partition scatters the nodes and one splits them into blocks, so both a negative and a
    // positive score are compared.
    std::vector<std::size_t> thirds(34), halves(34);
    for (std::size_t i = 0; i < 34; ++i) {
        thirds[i] = i % 3;
        halves[i] = i < 17 ? 0 : 1;
    }
    // g.modularity(membership) of python3-igraph 0.10 on the graph above.
    EXPECT_NEAR(cpm(net, SimpleClustering(thirds, 3)), -0.009615384615384581, 1e-12);
    EXPECT_NEAR(cpm(net, SimpleClustering(halves, 2)), 0.24326101249178175, 1e-12);
    // Unused cluster numbers change nothing.
    EXPECT_NEAR(cpm(net, SimpleClustering(halves, 9)), 0.24326101249178175, 1e-12);
}

// What run_louvain gives on the karate-club graph below (four sweeps), and
// python3-igraph's g.modularity(membership) of that membership.
const std::vector<std::size_t> kKarateMembership = {3, 3, 0, 0, 2, 1, 1, 0, 6, 0, 2, 3, 0, 0, 6, 6, 1,
                                                    3, 6, 3, 6, 3, 6, 5, 4, 4, 5, 5, 4, 5, 6, 4, 6, 6};
const double kKarateModularity = 0.3404010519395134;

TEST(RunLouvain, KarateClubScoreIsItsModularity) {
    const Network net = graph_of(34, kKarate);
    const auto r = run_louvain(net);
    // The run's membership, with igraph's g.modularity of it.
    EXPECT_EQ(r.clustering.node_labels(), kKarateMembership);
    EXPECT_EQ(r.sweeps, 4u);
    EXPECT_NEAR(r.score, kKarateModularity, 1e-12);
    // Exact equality holds because run_louvain takes its score from cpm on the very labels and
    // count it returns.
    EXPECT_EQ(r.score, cpm(net, r.clustering));
    // Compact labels leave no number unused, so the distinct labels are as many as the cluster
    // count.
    const std::set<std::size_t> labels(r.clustering.node_labels().begin(), r.clustering.node_labels().end());
    EXPECT_EQ(labels.size(), r.clustering.cluster_count());
}

TEST(RunLouvain, FindsThreeSeparatedPopulations) {
    const auto pops = tessik::testing::make_populations(3, 80, 60, 42);
    const tessik::DenseMat scores = tessik::pca::pca_scores(pops.counts, 10, 0);
    // 20 neighbours, the clustering default.
    const Network net = Network::from_neighbors(tessik::ball_tree::find_neighbors(scores, 20));
    std::size_t checks = 0;
    const auto r = run_louvain(net, [&] { ++checks; });
    // The adjusted Rand index compares groupings whatever their numbers, so the labels need not
    // match the numbering of the truth.
    EXPECT_GE(tessik::testing::adjusted_rand_index(r.clustering.node_labels(), pops.truth), 0.95);
    EXPECT_EQ(r.score, cpm(net, r.clustering));
    // One check before each sweep; one that throws ends the run.
    EXPECT_EQ(checks, r.sweeps);
    testsupport::expect_error<tessik::QueryError>(
        [&] { run_louvain(net, [] { throw tessik::QueryError("query canceled"); }); }, "query canceled");
}

TEST(RunLouvain, FifteenCellsWithTwentyNeighbours) {
    const auto pops = tessik::testing::make_populations(3, 5, 30, 9);
    const tessik::DenseMat scores = tessik::pca::pca_scores(pops.counts, 5, 0);
    const NeighborTable table = tessik::ball_tree::find_neighbors(scores, 20);
    const Network net = Network::from_neighbors(table);
    // Each row has more slots than there are other cells, so every pair is linked, once, giving
    // 105. A cell listed in its own row would add an edge.
    EXPECT_EQ(net.edge_count(), 15u * 14u / 2u); // complete graph of the cells
    const auto r = run_louvain(net);
    EXPECT_EQ(r.clustering.node_labels().size(), 15u);
}

/// FNV-1a over 64-bit words.
template <class Values_>
std::uint64_t fingerprint(const Values_& values) {
    std::uint64_t h = 1469598103934665603ull;
    for (const auto v : values) {
        // The product wraps modulo 2^64, as unsigned arithmetic defines. Each value is mixed in
        // before the multiplication, so the fingerprint depends on the order of the values as well
        // as on the values themselves.
        h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull;
    }
    return h;
}

TEST(RunLouvain, StoredResultOfSixBlobsOnAnyThreadCount) {
    // The neighbour table, the clustering and the score's bits of a fixed
    // fixture, as the search and the sweeps have always given them; the
    // search runs once on one thread and once on all.
    std::mt19937_64 gen(21);
    // The standard fixes the output of mt19937_64 but leaves the algorithm of normal_distribution
    // to the library, so the stored values below also depend on the standard library in use.
    std::normal_distribution<double> normal;
    tessik::DenseMat m(4000, 8);
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        for (Eigen::Index j = 0; j < m.cols(); ++j) {
            // Row i belongs to blob i % 6, which is shifted by 4 along the column of that number;
            // columns 6 and 7 carry noise only. The loop order decides which draw lands in which
            // cell, so changing it changes the fixture.
            m(i, j) = normal(gen) + 4.0 * static_cast<double>((i % 6) == j);
        }
    }
    NeighborTable single;
    // An arena of one slot keeps parallel work started inside it on a single thread; the second
    // search runs outside it.
    oneapi::tbb::task_arena one(1);
    one.execute([&] { single = tessik::ball_tree::find_neighbors(m, 15); });
    const NeighborTable table = tessik::ball_tree::find_neighbors(m, 15);
    EXPECT_EQ(table.indices, single.indices);
    // Table, labels and score are compared separately, so a failure shows the first stage whose
    // result moved.
    EXPECT_EQ(fingerprint(table.indices), 0xac55d9de3f81f0d8ull);
    const auto r = run_louvain(Network::from_neighbors(table));
    EXPECT_EQ(fingerprint(r.clustering.node_labels()), 0x200e951e978dc53aull);
    // Comparing bits allows no rounding difference, so even a reordered floating-point sum in cpm
    // can fail here.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.score), 0x3fe6563a72f3b214ull);
    EXPECT_EQ(r.sweeps, 45u);
    // Six blobs end as 27 clusters: nodes move one at a time and clusters are never joined as a
    // whole, so finer groups can remain.
    EXPECT_EQ(r.clustering.cluster_count(), 27u);
}

} // namespace
