/*
 * Tests the clustering from whole runs down to single steps. Synthetic data with known groups
 * checks the labels, their order by size, the log lines, cancellation and independence from the
 * thread count. Small hand-computed matrices pin ties, empty clusters, duplicate rows and the
 * refusal messages. The generators use fixed seeds, so the data is the same on each run.
 */
#include "tessik/rkm/kmeans.h"

#include "tessik/core/error.h"
#include "tessik/core/log_capture.h"
#include "tessik/testing/populations.h"
#include "tessik/pca/pca.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using tessik::DenseMat;
using namespace tessik::rkm;

// Row i belongs to blob i mod blobs, with unit-variance noise around ±3 times the blob number.
// Blob 2, for example, is centred at 6 in even columns and at -6 in odd ones.
DenseMat gaussian_blobs(std::size_t n, std::size_t d, std::size_t blobs, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    DenseMat m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d));
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        const double centre = 3.0 * static_cast<double>(static_cast<std::size_t>(i) % blobs);
        for (Eigen::Index j = 0; j < m.cols(); ++j) {
            m(i, j) = normal(gen) + (j % 2 == 0 ? centre : -centre);
        }
    }
    return m;
}

TEST(RunKmeans, SeparatesThreePopulationsExactly) {
    const auto pops = tessik::testing::make_populations(3, 60, 60, 7);
    const DenseMat scores = tessik::pca::pca_scores(pops.counts, 10, 0);
    tessik::log::LogCapture log(kLogTarget);
    int checks = 0;
    const std::vector<std::int16_t> labels = run_kmeans(scores, 3, [&] { ++checks; });
    // The adjusted Rand index compares groupings and ignores the label numbers, so 1.0 means
    // identical groups whatever their numbering.
    EXPECT_EQ(tessik::testing::adjusted_rand_index(labels, pops.truth), 1.0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"running k-means", "k-means result: [3, 10], cluster labels: 180"}));
    // Checked before each further seed and each further iteration; a check
    // that throws ends the run with its error, in the seeding or after it.
    EXPECT_GE(checks, 2);
    // Seeding three means polls the callback twice, so stopping at call 1 hits the seeding, and
    // any call after the second comes from the Lloyd loop. The second pass stops at the last call
    // of the full run.
    for (const int stop : {1, checks}) {
        SCOPED_TRACE(stop);
        int calls = 0;
        const tessik::CancelCheck cancel = [&] {
            if (++calls == stop) {
                throw tessik::QueryError("query canceled");
            }
        };
        testsupport::expect_error_exact<tessik::QueryError>([&] { run_kmeans(scores, 3, cancel); }, "query canceled");
    }
}

TEST(RunKmeans, LabelsAreOrderedBySizeAndRepeatForAnyThreadCount) {
    // Blobs of 250, 150 and 100 rows (every row i lands in blob i mod 5,
    // blobs 0..4 pooled into three groups of unequal size).
    DenseMat m = gaussian_blobs(500, 4, 5, 3);
    // Of ten consecutive rows, five are shifted by 0, three by 20 and two by 40, so 500 rows split
    // into 250, 150 and 100. The shift comes on top of the blob centres, which reach only 12.
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        const int blob = static_cast<int>(i % 10);
        const double centre = blob < 5 ? 0.0 : (blob < 8 ? 20.0 : 40.0);
        m.row(i).array() += centre;
    }
    const std::vector<std::int16_t> labels = run_kmeans(m, 3);
    std::map<std::int16_t, std::size_t> sizes;
    for (const auto l : labels) {
        ++sizes[l];
    }
    EXPECT_EQ(sizes, (std::map<std::int16_t, std::size_t>{{0, 250}, {1, 150}, {2, 100}}));
    // An arena with one slot confines the parallel loops inside run_kmeans to a single thread, and
    // its labels must equal those from the default pool.
    oneapi::tbb::task_arena one(1);
    std::vector<std::int16_t> single;
    one.execute([&] { single = run_kmeans(m, 3); });
    EXPECT_EQ(single, labels);
}

TEST(Lloyd, EndsAtAFixedPoint) {
    // Six means on four blobs force some blobs to be shared, so the end state is not simply one
    // mean per blob.
    const DenseMat data = gaussian_blobs(2000, 6, 4, 11);
    const LloydResult r = lloyd(data, seed_means(data, 6));
    EXPECT_LE(r.iterations, kMaxLloydIterations);
    // Every row is at its nearest mean, and every mean is its rows' average.
    EXPECT_EQ(calculate_clusters(data, r.means), r.clusters);
    for (Eigen::Index c = 0; c < r.means.rows(); ++c) {
        Eigen::RowVectorXd sum = Eigen::RowVectorXd::Zero(data.cols());
        double count = 0;
        for (Eigen::Index i = 0; i < data.rows(); ++i) {
            if (r.clusters[static_cast<std::size_t>(i)] == static_cast<std::size_t>(c)) {
                sum += data.row(i);
                ++count;
            }
        }
        // A cluster without rows would have a zero mean and make the average below 0 / 0.
        ASSERT_GT(count, 0);
        // The test divides one sum by the count, while calculate_means updates a running average,
        // so the two may differ by rounding.
        EXPECT_LT((sum / count - r.means.row(c)).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(SeedMeans, FirstSeedAndDistinctRows) {
    DenseMat data(100, 2);
    for (Eigen::Index i = 0; i < 100; ++i) {
        // The first column alone makes all rows distinct, so asking for 100 seeds cannot run out
        // of rows with a positive distance.
        data(i, 0) = static_cast<double>(i);
        data(i, 1) = static_cast<double>(i * i % 17);
    }
    // The first 64-bit output of the seeding generator, 0xef7a565a988b253a,
    // times 100, shifted right by 64, is 93 (Python integers).
    const DenseMat seeds = seed_means(data, 100);
    EXPECT_EQ(seeds.row(0), data.row(93));
    // k = n with distinct rows: every row becomes a mean exactly once.
    std::set<std::pair<double, double>> chosen;
    // Seeds are exact copies of data rows, so a set of their values counts how many different rows
    // were drawn.
    for (Eigen::Index c = 0; c < seeds.rows(); ++c) {
        chosen.emplace(seeds(c, 0), seeds(c, 1));
    }
    EXPECT_EQ(chosen.size(), 100u);
    const std::vector<std::int16_t> labels = run_kmeans(data, 100);
    EXPECT_EQ(std::set<std::int16_t>(labels.begin(), labels.end()).size(), 100u);
}

// Once a value is chosen, its other copies are at distance 0 and get weight 0, so no draw can land
// on them. Three seeds therefore cover 0, 5 and 9; a fourth finds no weight left and throws,
// although 9 rows are enough for the row-count check.
TEST(SeedMeans, DuplicateRowsAreNotChosenTwice) {
    DenseMat data(9, 1);
    data << 0, 0, 0, 5, 5, 5, 9, 9, 9;
    const DenseMat seeds = seed_means(data, 3);
    // The seeds have a single column, so the three means lie next to each other in memory.
    EXPECT_EQ(std::set<double>(seeds.data(), seeds.data() + 3), (std::set<double>{0, 5, 9}));
    testsupport::expect_error_exact<tessik::QueryError>([&] { run_kmeans(data, 4); },
                                                        "k-means: fewer distinct cells than the 4 clusters asked for");
}

TEST(CalculateClusters, TiesGoToTheLowerMean) {
    DenseMat data(3, 1), means(3, 1);
    data << 1.0, 2.0, 3.5;
    means << 0.0, 2.0, 3.0;
    EXPECT_EQ(calculate_clusters(data, means), (std::vector<std::size_t>{0, 1, 2}));
    // 1.0 is 1 from both 0 and 2: the lower index wins; 2.5 ties 2 and 3.
    DenseMat tie(2, 1);
    tie << 1.0, 2.5;
    EXPECT_EQ(calculate_clusters(tie, means), (std::vector<std::size_t>{0, 1}));
    // With no data rows there is nothing to assign, and the result is empty and not an error.
    EXPECT_TRUE(calculate_clusters(DenseMat(0, 1), means).empty());
}

TEST(CalculateMeans, RunningAverageAndEmptyClustersAtZero) {
    // The old means are filled with 7 so that any value leaking from them into the result would
    // show.
    DenseMat data(4, 2), old = DenseMat::Constant(3, 2, 7.0);
    data << 1, 2, 3, 4, 5, 6, 10, 10;
    const DenseMat means = calculate_means(data, {0, 0, 0, 2}, old, 3);
    // Cluster 0 averages (1,2), (3,4), (5,6) to (3,4), cluster 1 has no rows and stays at zero,
    // and cluster 2 is its only row.
    DenseMat want(3, 2);
    want << 3, 4, 0, 0, 10, 10;
    EXPECT_EQ(means, want);
    // Row (1,2) is 8 from (3,4) but 5 from the origin, so 5 is kept; row (5,6) is 8 from (3,4) and
    // 41 from (10,10).
    EXPECT_EQ(closest_distance(want, data), (std::vector<double>{5, 0, 8, 0}));
}

TEST(RunKmeans, RejectsRequestsItCannotServe) {
    const DenseMat data = gaussian_blobs(5, 2, 2, 1);
    DenseMat with_nan = data;
    with_nan(2, 1) = std::nan("");
    struct Case {
        const DenseMat* data;
        std::size_t k;
        const char* message;
    };
    // Asking for 40000 clusters of 5 rows breaks two rules, and the expected text pins that the
    // cluster limit is reported first. The NaN case uses a valid k so that the run gets as far as
    // the check of the values.
    const Case cases[] = {
        {&data, 0, "k-means needs at least 2 clusters, not 0"},
        {&data, 1, "k-means needs at least 2 clusters, not 1"},
        {&data, 6, "k-means needs at least as many cells as clusters: 5 cells, 6 clusters"},
        {&data, 40000, "k-means supports at most 32768 clusters, not 40000"},
        {&with_nan, 2, "k-means: the input has a value that is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        testsupport::expect_error_exact<tessik::QueryError>([&] { run_kmeans(*c.data, c.k); }, c.message);
    }
}

} // namespace
