#include "tessik/umap/curve_fit.h"
#include "tessik/umap/embedding.h"
#include "tessik/umap/fuzzy.h"
#include "tessik/umap/knn.h"
#include "tessik/umap/umap.h"

#include "tessik/core/error.h"
#include "tessik/simd-euclidean/distance.h"
#include "tessik/core/log_capture.h"
#include "tessik/testing/quality.h"
#include "testsupport/expect_error.h"

#include <fmt/format.h>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessik::umap {
namespace {

using log::LogCapture;

TEST(CurveFit, DefaultSpreadAndMinDistGiveThePublishedParameters) {
    // The published fit of the same curve for spread 1 and min_dist 0.1
    // (a = 1.57694346, b = 0.89506088, from the reference least-squares fit).
    LogCapture logs("umap::curve_fit");
    const Eigen::Vector2d ab = fit_ab(1.0, 0.1);
    EXPECT_NEAR(ab[0], 1.57694346, 1e-3);
    EXPECT_NEAR(ab[1], 0.89506088, 1e-3);
    const std::vector<std::string> lines = logs.lines();
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], ">>>>iterations 1");
    const auto report = std::find(lines.begin(), lines.end(), "---- Parameters ----");
    ASSERT_NE(report, lines.end());
    ASSERT_EQ(lines.end() - report, 3);
    EXPECT_EQ(report[-5].rfind("\t #Chi2:\t", 0), 0u);
    EXPECT_EQ(report[-4].rfind("\t #Red. Chi2:\t", 0), 0u);
    EXPECT_EQ(report[-3].rfind("\t #R2:\t0.99", 0), 0u);
    EXPECT_EQ(report[-2].rfind("\t #Func. Evaluations:\t", 0), 0u);
    EXPECT_EQ(report[-1].rfind("\t #Converged by:\t", 0), 0u);
    EXPECT_EQ(report[1].rfind(fmt::format("{:.8f} +/- ", ab[0]), 0), 0u) << report[1];
    EXPECT_NE(report[1].find(" %)\t(init: 2)"), std::string::npos) << report[1];
    EXPECT_NE(report[2].find(" %)\t(init: 1)"), std::string::npos) << report[2];
}

TEST(CurveFit, OtherSpreadsFitTheirTargets) {
    struct Case {
        double spread, min_dist;
    };
    for (const Case& c : {Case{0.1, 0.0}, Case{2.0, 0.5}, Case{1.0, 0.0}}) {
        SCOPED_TRACE(c.spread);
        const Eigen::Vector2d ab = fit_ab(c.spread, c.min_dist);
        // The fitted curve follows the target closely away from the knee.
        const double x = 2.0 * c.spread;
        const double target = std::exp(-(x - c.min_dist) / c.spread);
        const double fitted = 1.0 / (1.0 + ab[0] * std::pow(x, 2.0 * ab[1]));
        EXPECT_NEAR(fitted, target, 0.05);
    }
}

TEST(CurveFit, LuSolvesWithPivotsAndRefusesNonSquare) {
    Eigen::MatrixXd a(3, 3);
    a << 1e-3, 2, 3, 4, 5, 6, 7, 8, 10;
    const Eigen::VectorXd g = Eigen::Vector3d(1, 2, 3);
    const Eigen::VectorXd h = lu_decomp(a).solve(g);
    EXPECT_LT((a * h - g).norm(), 1e-12);
    testsupport::expect_error_exact<std::invalid_argument>([] { lu_decomp(Eigen::MatrixXd(2, 3)); },
                                                           "Tried LU decomposition with a non-square matrix.");
}

TEST(UmapGenerator, KeystreamOfTheFixedSeedMatchesAKnownAnswer) {
    // Keystream words of the fixed key, zero nonce, block counter 0, computed
    // once with `head -c 320 /dev/zero | openssl enc -chacha20 -K <key>
    // -iv 0…0 | od -tx4` (the same stream as libsodium's
    // crypto_stream_chacha20 with a zero nonce): words 0-3 and 64-67, the
    // first words after the first refill of four blocks.
    core::ChaCha20 rng(kUmapSeed);
    const std::uint32_t first[] = {0x9639a756, 0x40dd94fb, 0xe2b68673, 0x7cfa9edb};
    for (std::uint32_t w : first) {
        EXPECT_EQ(rng.next_u32(), w);
    }
    for (int i = 4; i < 63; ++i) {
        rng.next_u32();
    }
    // Word 63 is the low half of a 64-bit value whose high half is word 64.
    const std::uint64_t straddle = rng.next_u64();
    EXPECT_EQ(straddle >> 32, 0x9f72030cu);
    EXPECT_EQ(rng.next_u32(), 0xad8dd9c3u);
    EXPECT_EQ(rng.next_u64(), std::uint64_t{0x67f58219} << 32 | 0x56b8e317u);
}

TEST(SpectralStartBlock, FirstValueAndRowOrder) {
    const Eigen::MatrixXd x0 = spectral_start_block(4, 3);
    EXPECT_EQ(x0(0, 0), 0.17582435717949163);
    EXPECT_EQ(spectral_start_block(2, 3).row(1), x0.row(1)); // depends only on the draw number
    EXPECT_TRUE((x0.array() >= 0.0).all() && (x0.array() < 1.0).all());
}

TEST(Lobpcg, FindsTheSmallestEigenpairsOfASparseMatrix) {
    // A path-graph Laplacian-like tridiagonal matrix with a spread-out
    // diagonal; the oracle is the dense symmetric eigen-solver.
    const Eigen::Index n = 60;
    std::vector<Eigen::Triplet<double, std::int64_t>> t;
    for (Eigen::Index i = 0; i < n; ++i) {
        t.emplace_back(i, i, 2.0 + 0.05 * static_cast<double>(i));
        if (i + 1 < n) {
            t.emplace_back(i, i + 1, -1.0);
            t.emplace_back(i + 1, i, -1.0);
        }
    }
    SparseMat op(n, n);
    op.setFromTriplets(t.begin(), t.end());
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> dense{Eigen::MatrixXd(op)};
    const EigenResult r = lobpcg_smallest(op, spectral_start_block(n, 3), 1e-10, 200);
    ASSERT_EQ(r.values.size(), 3);
    for (Eigen::Index i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.values[i], dense.eigenvalues()[i], 1e-8);
        EXPECT_NEAR(std::fabs(r.vectors.col(i).dot(dense.eigenvectors().col(i))), 1.0, 1e-6);
        EXPECT_LT(r.residuals[i], 1e-6);
    }
}

TEST(SpectralLayout, UnitEigenvectorsWithoutTheTrivialOneAndRepeatable) {
    // One blob: a connected graph, so the eigenvalue 0 is simple.
    const DenseMat x = testing::make_blobs(300, 4, 1, 5.0, 6);
    const KnnResult knn = knn_search(x, 10, Metric::euclidean());
    const SparseMat g = fuzzy_union(compute_membership_strengths(knn, smooth_knn_dist(knn, 1.0)), 1.0);
    LogCapture logs("umap::embedding");
    const std::vector<double> layout = spectral_layout(g, 2);
    const std::vector<std::string> lines = logs.lines();
    EXPECT_EQ(spectral_layout(g, 2), layout);
    ASSERT_EQ(layout.size(), 600u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("initialization for 300 samples took ", 0), 0u);
    // Any further lines come in pairs, one pair per unconverged eigenpair.
    EXPECT_EQ((lines.size() - 1) % 2, 0u);
    for (std::size_t l = 1; l + 1 < lines.size(); l += 2) {
        EXPECT_EQ(lines[l].rfind("The ", 0), 0u) << lines[l];
        EXPECT_NE(lines[l].find("th eigenvalue estimation did not converge!"), std::string::npos) << lines[l];
        EXPECT_EQ(lines[l + 1].rfind("Too large deviation of residual norm: ", 0), 0u) << lines[l + 1];
    }
    // The trivial eigenvector of I − D^-1/2 G D^-1/2 is √deg; both layout
    // columns are unit length and far from it (twenty solver iterations
    // leave estimates, so only roughly orthogonal; the dropped column is
    // the one aligned with it).
    Eigen::VectorXd trivial(300);
    for (Eigen::Index r = 0; r < 300; ++r) {
        trivial[r] = std::sqrt(static_cast<double>(g.row(r).nonZeros()));
    }
    trivial.normalize();
    for (std::size_t c = 0; c < 2; ++c) {
        Eigen::VectorXd col(300);
        for (Eigen::Index r = 0; r < 300; ++r) {
            col[r] = layout[static_cast<std::size_t>(r) * 2 + c];
        }
        EXPECT_NEAR(col.norm(), 1.0, 1e-9);
        EXPECT_LT(std::fabs(col.dot(trivial)), 0.3);
    }
}

TEST(Knn, MatchesBruteForceLeavesSelfOutAndOrdersDuplicates) {
    DenseMat x = testing::make_blobs(300, 5, 3, 4.0, 8);
    x.row(17) = x.row(5); // a duplicate pair
    x.row(250) = x.row(5);
    const std::size_t k = 7;
    for (const Metric& metric : {Metric::euclidean(), Metric::pearson()}) {
        const KnnResult knn = knn_search(x, k, metric);
        for (std::size_t i = 0; i < 300; ++i) {
            std::vector<double> all;
            for (std::size_t j = 0; j < 300; ++j) {
                if (j != i) {
                    all.push_back(metric.distance({x.row(i).data(), 5}, {x.row(j).data(), 5}));
                }
            }
            std::sort(all.begin(), all.end());
            for (std::size_t s = 0; s < k; ++s) {
                ASSERT_NE(knn.indices[i * k + s], i);
                EXPECT_NEAR(knn.distances[i * k + s], all[s], 1e-12) << i << " " << s;
            }
        }
        EXPECT_EQ(knn.indices[5 * k + 0], 17u);
        EXPECT_EQ(knn.indices[5 * k + 1], 250u);
        EXPECT_EQ(knn.distances[5 * k + 1], 0.0);
        EXPECT_EQ(knn.indices[250 * k + 0], 5u);
        EXPECT_EQ(knn.indices[250 * k + 1], 17u);
    }
}

TEST(Fuzzy, SmoothingMembershipAndUnion) {
    // Point 0 has a duplicate (1) and points at 1, 2; point 2 has one
    // neighbour within ρ; point 3's distances are all 0.
    KnnResult knn;
    knn.n = 4;
    knn.k = 3;
    knn.indices = {1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2};
    knn.distances = {0.0, 1.0, 2.0, 0.0, 1.0, 2.0, 1.0, 2.0, 3.0, 0.0, 0.0, 0.0};
    const Smoothing sm = smooth_knn_dist(knn, 1.0);
    EXPECT_EQ(sm.rho[0], 1.0); // the nearest positive distance
    EXPECT_EQ(sm.rho[3], 0.0);
    const SparseMat a = compute_membership_strengths(knn, sm);
    EXPECT_EQ(a.coeff(0, 1), 1.0);
    EXPECT_EQ(a.coeff(0, 2), 1.0); // nearest non-duplicate neighbour
    EXPECT_LT(a.coeff(0, 3), 1.0);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(a.coeff(3, j), 1.0);
    }
    // σ reaches the target Σ exp(−max(d − ρ, 0)/σ) = log2 k.
    double s = 0.0;
    for (int j = 0; j < 3; ++j) {
        s += std::exp(-std::max(knn.distances[static_cast<std::size_t>(6 + j)] - sm.rho[2], 0.0) / sm.sigma[2]);
    }
    EXPECT_NEAR(s, std::log2(3.0), 1e-5);

    SparseMat d(3, 3);
    d.insert(0, 1) = 0.5;
    d.insert(1, 0) = 0.5;
    d.insert(0, 2) = 0.3;
    d.makeCompressed();
    LogCapture logs("umap::fuzzy");
    const SparseMat g = fuzzy_union(d, 1.0);
    EXPECT_EQ(g.coeff(0, 1), 0.75);
    EXPECT_EQ(g.coeff(1, 0), 0.75);
    EXPECT_EQ(g.coeff(0, 2), 0.3);
    EXPECT_EQ(g.coeff(2, 0), 0.3);
    EXPECT_EQ(g.nonZeros(), 4);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{">>>>>>non_zero rows counts 4"}));
}

TEST(UmapFit, EpochCountsNeighbourCapAndRandomLayout) {
    struct Case {
        Eigen::Index n;
        std::optional<std::uint64_t> override_epochs;
        std::uint64_t expected;
    };
    for (const Case& c : {Case{10000, std::nullopt, 500}, Case{10001, std::nullopt, 200}, Case{10001, 7, 7}}) {
        SCOPED_TRACE(c.n);
        const DenseMat x = testing::make_blobs(c.n, 2, 4, 5.0, 2);
        Umap u(5);
        u.n_epochs = c.override_epochs;
        EXPECT_EQ(u.initialize_fit(x), c.expected);
        EXPECT_TRUE(u.fitted);
        // 10,000 points or more start from uniform coordinates in [−10, 10).
        ASSERT_EQ(u.state.embedding.size(), static_cast<std::size_t>(c.n) * 2);
        for (double v : u.state.embedding) {
            ASSERT_GE(v, -10.0);
            ASSERT_LT(v, 10.0);
        }
        EXPECT_EQ(u.initialize_fit(x), c.expected); // fitted: unchanged
    }

    std::vector<std::string> warnings;
    log::set_sink([&](log::Level level, std::string_view target, std::string_view message, const log::Place&) {
        if (level == log::Level::Warn && target == "umap::knn") {
            warnings.emplace_back(message);
        }
    });
    Umap small(30);
    small.initialize_fit(testing::make_blobs(10, 3, 2, 5.0, 2));
    log::set_sink({});
    EXPECT_EQ(warnings, (std::vector<std::string>{"30 neighbors requested, but only 9 available"}));
}

TEST(UmapFit, RefusesSettingsWithoutAGraphOrALayout) {
    const DenseMat x = testing::make_blobs(20, 3, 2, 5.0, 2);
    Umap no_neighbours(0);
    testsupport::expect_error<QueryError>([&] { no_neighbours.initialize_fit(x); }, "UMAP needs at least 1 neighbour");
    Umap no_dims(5);
    no_dims.n_components = 0;
    testsupport::expect_error<QueryError>([&] { no_dims.initialize_fit(x); }, "UMAP needs at least 1 output dimension");
    Umap one_row(5);
    testsupport::expect_error<QueryError>([&] { one_row.initialize_fit(DenseMat(1, 3)); },
                                          "UMAP needs at least 2 points, not 1");
    EXPECT_FALSE(one_row.fitted);
}

TEST(UmapEpoch, CoincidentPointsAndNegativeSamples) {
    // Two coincident points joined by one edge: no attraction; the one
    // negative sample either draws the current point itself (nothing moves)
    // or the coincident other one (the current point moves by 4·α).
    State st;
    st.dim = 2;
    st.embedding = {1.0, 1.0, 1.0, 1.0};
    st.n_epochs = 10;
    st.n = 1;
    st.alpha = 0.5;
    st.edge_head = {0};
    st.edge_tail = {1};
    st.epochs_per_sample = {1.0};
    st.epochs_per_negative_sample = {1.0};
    st.next_sample_epoch = {1.0};
    st.next_negative_sample_epoch = {0.0};
    core::ChaCha20 rng(kUmapSeed);
    run_epoch(st, rng);
    const double moved = st.embedding[0] - 1.0;
    EXPECT_TRUE(moved == 0.0 || moved == 2.0) << moved;
    EXPECT_EQ(st.embedding[0], st.embedding[1]);
    EXPECT_EQ(st.embedding[2], 1.0);
    EXPECT_EQ(st.embedding[3], 1.0);
    EXPECT_EQ(st.n, 2u);
    EXPECT_DOUBLE_EQ(st.alpha, 1.0 - 1.0 / 10.0);
    EXPECT_EQ(st.next_sample_epoch[0], 2.0);
    EXPECT_EQ(st.next_negative_sample_epoch[0], 1.0);
    // Epoch 2 samples the edge again; epochs past n_epochs do nothing.
    st.n = 10;
    const std::vector<double> before = st.embedding;
    run_epoch(st, rng);
    EXPECT_EQ(st.embedding, before);
    EXPECT_EQ(st.n, 10u);
}

TEST(Trustworthiness, TheOracleScoresKnownLayouts) {
    const DenseMat x = testing::make_blobs(200, 4, 3, 5.0, 12);
    EXPECT_EQ(testing::trustworthiness(x, x, 5), 1.0);
    // A layout that ignores the input (a fresh random cloud) keeps few
    // neighbourhoods: near the 0.5 of chance.
    const DenseMat noise = testing::make_blobs(200, 2, 1, 0.0, 99);
    EXPECT_LT(testing::trustworthiness(x, noise, 5), 0.7);
    // Hand-checked: on a line 0, 1, 2, 3 with k = 1, the layout that swaps
    // points 1 and 3 (positions 0, 3, 2, 1; ties by index) gives the
    // embedding neighbours 0→3 (input rank 3), 1→2 (rank 2, point 0 ties
    // ahead), 2→1 (rank 1) and 3→0 (rank 3): penalties 2 + 1 + 0 + 2, so
    // T = 1 − 2/(4·1·(8 − 3 − 1))·5 = 0.375.
    DenseMat line(4, 1);
    line << 0, 1, 2, 3;
    DenseMat swapped(4, 1);
    swapped << 0, 3, 2, 1;
    EXPECT_DOUBLE_EQ(testing::trustworthiness(line, swapped, 1), 0.375);
}

TEST(UmapQuery, ShapeDeterminismLogLinesAndBlobs) {
    const DenseMat x = testing::make_blobs(600, 12, 4, 6.0, 31);
    LogCapture logs("workflow::incremental");
    const DenseMat a = run_umap_query(x, UmapQueryParams{0.1, 1.0, 15, 2}, {});
    const std::vector<std::string> lines = logs.lines();
    const DenseMat b = run_umap_query(x, UmapQueryParams{0.1, 1.0, 15, 2}, {});
    ASSERT_EQ(a.rows(), 600);
    ASSERT_EQ(a.cols(), 2);
    EXPECT_TRUE(a.allFinite());
    EXPECT_TRUE(a == b);
    EXPECT_GE(testing::trustworthiness(x, a, 10), 0.9);

    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "Initialize fit..");
    EXPECT_EQ(lines[1].rfind("Initialize Fit: for 600 samples took ", 0), 0u);
    EXPECT_EQ(lines[2], "Completed 1 of 500");
    EXPECT_EQ(lines[3], "Completed 51 of 500");
    EXPECT_EQ(lines[11], "Completed 451 of 500");
    EXPECT_EQ(lines[12].rfind("Done: for 600 samples took ", 0), 0u);

    const DenseMat three = run_umap_query(x, UmapQueryParams{0.1, 1.0, 15, 3}, {});
    EXPECT_EQ(three.cols(), 3);
}

TEST(UmapQuery, RefusesRequestValuesItCannotRun) {
    const DenseMat x = testing::make_blobs(50, 4, 2, 5.0, 3);
    struct Case {
        UmapQueryParams params;
        DenseMat input;
        const char* message;
    };
    const Case cases[] = {
        {{0.1, 1.0, 15, 0}, x, "UMAP embeddingDim must be at least 1, not 0"},
        {{0.1, 1.0, 15, -3}, x, "UMAP embeddingDim must be at least 1, not -3"},
        {{0.1, 1.0, 0, 2}, x, "UMAP nNeighbors must be at least 1, not 0"},
        {{0.1, 1.0, -1, 2}, x, "UMAP nNeighbors must be at least 1, not -1"},
        {{0.1, 0.0, 15, 2}, x, "UMAP spread must be a positive number, not 0"},
        {{0.1, std::nan(""), 15, 2}, x, "UMAP spread must be a positive number, not NaN"},
        {{0.1, HUGE_VAL, 15, 2}, x, "UMAP spread must be a positive number, not inf"},
        {{0.1, 1.0, 15, 2}, DenseMat(1, 4), "UMAP needs at least 2 points, not 1"},
        {{0.1, 1.0, 15, 2},
         testing::make_blobs(2, 4, 1, 1.0, 1),
         "the spectral layout of 2 points in 2 dimensions needs at least 3 points"},
        {{0.1, 1.0, 15, 2147483647},
         x,
         "UMAP of 50 points with 15 neighbours in 2147483647 dimensions needs about 3200.0 GiB of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testsupport::expect_error<QueryError>([&] { run_umap_query(c.input, c.params, {}); }, c.message);
    }
}

TEST(UmapQuery, IdenticalRowsGiveAFiniteLayout) {
    const DenseMat same = DenseMat::Constant(30, 5, 1.5);
    const DenseMat y = run_umap_query(same, UmapQueryParams{0.1, 1.0, 5, 2}, {});
    EXPECT_TRUE(y.allFinite());
}

TEST(UmapQuery, CancellationInTheFitOrAfterAnEpoch) {
    const DenseMat x = testing::make_blobs(200, 6, 3, 5.0, 4);
    struct Case {
        int stop; // the check that cancels
        std::vector<std::string> lines;
    };
    // Check 1 precedes the fit, checks 2 to 5 follow its stages (neighbours,
    // graph, edges, layout), check 6 follows epoch 1.
    const Case cases[] = {
        {2, {"Initialize fit.."}},
        {5, {"Initialize fit.."}},
        {6, {"Initialize fit..", "", "Completed 1 of 500"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        LogCapture logs("workflow::incremental");
        int checks = 0;
        const CancelCheck cancel = [&] {
            if (++checks == c.stop) {
                throw QueryError("query canceled");
            }
        };
        testsupport::expect_error<QueryError>(
            [&] {
                run_umap_query(x, UmapQueryParams{0.1, 1.0, 10, 2}, cancel);
            },
            "query canceled");
        EXPECT_EQ(checks, c.stop);
        std::vector<std::string> lines = logs.lines();
        ASSERT_EQ(lines.size(), c.lines.size());
        if (lines.size() == 3) {
            lines[1].clear(); // the fit's timing
        }
        EXPECT_EQ(lines, c.lines);
    }
}

} // namespace
} // namespace tessik::umap
