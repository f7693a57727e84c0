#include "tessik/merge_clusters/merge_clusters.h"

#include "tessik/core/error.h"
#include "tessik/core/log_capture.h"
#include "tessik/testing/count_tables.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tessik::merge_clusters;
namespace fixtures = tessik::testing;

TEST(Bincount, CountsInLabelOrder) {
    const std::vector<std::int16_t> labels = {3, -1, 3, 0, 3};
    const std::map<std::int16_t, std::size_t> want = {{-1, 1}, {0, 1}, {3, 3}};
    EXPECT_EQ(bincount(labels), want);
    EXPECT_TRUE(bincount({}).empty());
}

TEST(RelabelBySize, LargestFirstTiesToTheSmallerLabel) {
    struct Case {
        std::vector<std::int16_t> labels, want;
    };
    const Case cases[] = {
        {{5, 5, 2, 7, 7, 7}, {1, 1, 2, 0, 0, 0}},
        {{3, 1, 1, 3}, {1, 0, 0, 1}},
        {{-1, -1, 0}, {0, 0, 1}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relabel_by_size(c.labels), c.want);
    }
}

/// Clusters of `cells_per_cluster` barcodes. Each profile has its own marker
/// feature, high in its cells only; every cell also carries housekeeping
/// counts. Clusters with the same profile get exactly the same count
/// columns. Scores place cluster j around `centres[j]` in two dimensions.
struct Fixture {
    fixtures::CountTable table;
    std::vector<double> scores; // row-major, two columns
    std::vector<std::int16_t> labels;

    kompa::DenseView<const double> score_view() const { return {scores.data(), labels.size(), 2, 2, 1}; }
};

Fixture make_fixture(const std::vector<int>& profile_of_cluster, const std::vector<std::pair<double, double>>& centres,
                     std::size_t cells_per_cluster) {
    const std::size_t markers = 8;
    const std::size_t housekeeping = 6;
    const std::size_t clusters = profile_of_cluster.size();
    Fixture f;
    f.table.assign(markers + housekeeping, std::vector<std::uint32_t>(clusters * cells_per_cluster, 0));
    std::mt19937_64 rng(11);
    for (std::size_t j = 0; j < clusters; ++j) {
        for (std::size_t i = 0; i < cells_per_cluster; ++i) {
            const std::size_t cell = j * cells_per_cluster + i;
            // The same pseudo-random column for the same profile and index.
            std::mt19937_64 column_rng(1000 * static_cast<std::uint64_t>(profile_of_cluster[j]) + i);
            for (std::size_t g = 0; g < markers + housekeeping; ++g) {
                std::uint32_t x = static_cast<std::uint32_t>(column_rng() % 3);
                if (g == static_cast<std::size_t>(profile_of_cluster[j])) {
                    x += 40;
                } else if (g >= markers) {
                    x += 20;
                }
                f.table[g][cell] = x;
            }
            std::uniform_real_distribution<double> jitter(-0.3, 0.3);
            f.scores.push_back(centres[j].first + jitter(rng));
            f.scores.push_back(centres[j].second + jitter(rng));
            f.labels.push_back(static_cast<std::int16_t>(j));
        }
    }
    return f;
}

TEST(MergeClusters, IdenticalClustersMergeDifferentOnesStay) {
    // Clusters 0 and 1 hold the same counts; cluster 2 has its own marker.
    const Fixture f = make_fixture({0, 0, 1}, {{0, 0}, {1, 0}, {8, 0}}, 15);
    const kompa::CountMatrix counts = fixtures::by_features(f.table);
    tessik::log::LogCapture log("tessik::merge_clusters");
    const std::vector<std::int16_t> merged = merge_clusters(counts, f.score_view(), f.labels);
    // 0 and 1 became one cluster of 30, the largest: label 0; cluster 2 is 1.
    for (std::size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i], i < 30 ? 0 : 1) << i;
    }
    ASSERT_GE(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "computing DE params on 14 x 30 matrix");
    EXPECT_EQ(log.lines()[1], "computing DE on 15 vs 15 cells");
    EXPECT_EQ(log.lines()[2], "found 0 DE genes, merging clusters 1 and 2.");

    // Stored by cells: the same answer.
    const kompa::CountMatrix by_cells = fixtures::by_cells(f.table);
    EXPECT_EQ(merge_clusters(kompa::t(by_cells), f.score_view(), f.labels), merged);

    // A cancellation ends the merging with its error.
    testsupport::expect_error<tessik::QueryError>(
        [&] { merge_clusters(counts, f.score_view(), f.labels, [] { throw tessik::QueryError("query canceled"); }); },
        "query canceled");
}

TEST(MergeClusters, StronglyDifferentClustersStayApart) {
    const Fixture f = make_fixture({0, 1, 2}, {{0, 0}, {1, 0}, {8, 0}}, 15);
    const kompa::CountMatrix counts = fixtures::by_features(f.table);
    tessik::log::LogCapture log("tessik::merge_clusters");
    EXPECT_EQ(merge_clusters(counts, f.score_view(), f.labels), f.labels);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("merging"), std::string::npos) << line;
    }
    // Only the first merge (clusters 0 and 1) joins two current clusters;
    // the second joins cluster 2 with that merged node and is never tested.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"computing DE params on 14 x 30 matrix", "computing DE on 15 vs 15 cells"}));
}

TEST(MergeClusters, LaterLabelsMoveDownAfterAMerge) {
    // Of seven clusters, 3 and 5 share their counts and lie close together:
    // 5 joins 3 and 6 becomes 5 before relabelling by size.
    const Fixture f =
        make_fixture({0, 1, 2, 3, 4, 3, 6}, {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}, {31, 0.5}, {60, 0}}, 10);
    const kompa::CountMatrix counts = fixtures::by_features(f.table);
    tessik::log::LogCapture log("tessik::merge_clusters");
    const std::vector<std::int16_t> merged = merge_clusters(counts, f.score_view(), f.labels);
    EXPECT_EQ(log.lines()[2], "found 0 DE genes, merging clusters 4 and 6.");
    // Clusters 3 and 5 (20 cells) are now the largest: label 0; the rest
    // keep their order: 0 1 2 4 6 -> 1 2 3 4 5.
    const std::int16_t want_of_old[] = {1, 2, 3, 0, 4, 0, 5};
    for (std::size_t i = 0; i < merged.size(); ++i) {
        EXPECT_EQ(merged[i], want_of_old[f.labels[i]]) << i;
    }
}

TEST(MergeClusters, SingleClusterAndEmptyLabels) {
    const Fixture f = make_fixture({0}, {{0, 0}}, 5);
    const kompa::CountMatrix counts = fixtures::by_features(f.table);
    EXPECT_EQ(merge_clusters(counts, f.score_view(), f.labels), std::vector<std::int16_t>(5, 0));
    EXPECT_TRUE(merge_clusters(counts, f.score_view(), {}).empty());
}

TEST(MergeClusters, RejectsBrokenPreconditions) {
    Fixture f = make_fixture({0, 1, 2}, {{0, 0}, {1, 0}, {8, 0}}, 4);
    const kompa::CountMatrix counts = fixtures::by_features(f.table);
    std::vector<std::int16_t> gap = f.labels;
    for (auto& label : gap) {
        label = label == 1 ? 2 : label; // labels 0 and 2 only
    }
    testsupport::expect_error_exact<tessik::QueryError>([&] { merge_clusters(counts, f.score_view(), gap); },
                                                        "quantile failure!");
    const kompa::DenseView<const double> short_scores{f.scores.data(), 5, 2, 2, 1};
    testsupport::expect_error<tessik::QueryError>([&] { merge_clusters(counts, short_scores, f.labels); },
                                                  "12 labels but only 5 score rows");
    f.scores[7] = std::numeric_limits<double>::quiet_NaN();
    testsupport::expect_error<tessik::QueryError>([&] { merge_clusters(counts, f.score_view(), f.labels); },
                                                  "score (3, 1) is not finite");
}

} // namespace
