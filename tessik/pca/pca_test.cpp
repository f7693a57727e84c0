#include "tessik/pca/pca.h"

#include "kompa/adaptive_mat.h"
#include "tessik/core/error.h"
#include "tessik/core/log_capture.h"
#include "tessik/testing/populations.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tessik::pca::pca_scores;

/// 25 features x 40 barcodes: c[i][j] = ((i+1)(j+2) mod 7) where
/// (i + 2j) mod 3 != 0, else 0; feature 24 is zero everywhere, and every
/// seventh barcode from 5 on has no counts.
kompa::CountMatrix pca_fixture() {
    std::vector<kompa::AdaptiveVec> rows;
    for (std::uint32_t i = 0; i < 25; ++i) {
        std::vector<std::uint32_t> values, cols;
        for (std::uint32_t j = 0; j < 40; ++j) {
            const std::uint32_t c = (i < 24 && (i + 2 * j) % 3 != 0) ? ((i + 1) * (j + 2)) % 7 : 0;
            if (c != 0) {
                values.push_back(c);
                cols.push_back(j);
            }
        }
        rows.emplace_back(40, values, cols);
    }
    return kompa::CountMatrix(25, 40, std::move(rows));
}

// numpy.linalg.svd(X)[:4] of the normalised fixture, X written out in numpy
// (python3-numpy 1.24, Debian 12): totals per barcode, target the median
// total (48, mode 0) or 10000 (modes 1 and 2), log2(1+x) or log1p(x), rows
// centred and divided by their population standard deviation (1 when 0).
const double kMode0[] = {16.8777452673356, 16.462903454820697, 11.76728696128353, 6.66821501106274};
const double kMode1[] = {18.352160810992977, 17.934922595262446, 12.826516969564485, 2.2537273455723854};

TEST(PcaScores, ColumnNormsAreTheSingularValues) {
    const kompa::CountMatrix counts = pca_fixture();
    struct Case {
        int mode;
        const double* want;
    };
    for (const Case c : {Case{0, kMode0}, Case{1, kMode1}, Case{2, kMode1}}) {
        SCOPED_TRACE(c.mode);
        const tessik::DenseMat scores = pca_scores(counts, 4, c.mode);
        ASSERT_EQ(scores.rows(), 40);
        ASSERT_EQ(scores.cols(), 4);
        // The subspace spans all 25 features, so the decomposition is exact:
        // the scores' columns are orthogonal with norms σ_c.
        const Eigen::MatrixXd gram = scores.transpose() * scores;
        for (int a = 0; a < 4; ++a) {
            EXPECT_NEAR(std::sqrt(gram(a, a)), c.want[a], 1e-9 * c.want[a]);
            for (int b = 0; b < a; ++b) {
                EXPECT_NEAR(gram(a, b), 0.0, 1e-9 * c.want[0] * c.want[0]);
            }
        }
    }
}

TEST(PcaScores, ModesOneAndTwoAgreeUpToSignsAndRepeatBitForBit) {
    const kompa::CountMatrix counts = pca_fixture();
    const tessik::DenseMat glm = pca_scores(counts, 3, 1);
    const tessik::DenseMat seurat = pca_scores(counts, 3, 2);
    for (int c = 0; c < 3; ++c) {
        const double sign = glm.col(c).dot(seurat.col(c)) < 0 ? -1.0 : 1.0;
        EXPECT_LT((glm.col(c) - sign * seurat.col(c)).cwiseAbs().maxCoeff(), 1e-9);
    }
    EXPECT_EQ(pca_scores(counts, 3, 0), pca_scores(counts, 3, 0));
}

TEST(PcaScores, SameScoresForAnyThreadCount) {
    // Large enough that the sparse walks and products split over the pool.
    const auto pops = tessik::testing::make_populations(3, 400, 200, 5);
    const tessik::DenseMat all = pca_scores(pops.counts, 6, 0);
    oneapi::tbb::task_arena one(1);
    tessik::DenseMat single;
    one.execute([&] { single = pca_scores(pops.counts, 6, 0); });
    EXPECT_EQ(all, single);
}

TEST(PcaScores, LogLinesByMode) {
    const kompa::CountMatrix counts = pca_fixture();
    {
        tessik::log::LogCapture log(tessik::pca::kLogTarget);
        pca_scores(counts, 4, 0);
        const std::vector<std::string> want = {"performing pca of mat: 40 cells x 25 genes", "mat.shape: [25, 40]",
                                               "u.shape: [25, 4]", "pca finished"};
        EXPECT_EQ(log.lines(), want);
        // Each record names the place that wrote it.
        EXPECT_EQ(log.files(), std::vector<std::string>(want.size(), "pca.cpp"));
    }
    for (const int mode : {1, 2}) {
        tessik::log::LogCapture log(tessik::pca::kLogTarget);
        pca_scores(counts, 2, mode);
        const std::vector<std::string> want = {"performing pca of mat: 40 cells x 25 genes", "pca finished"};
        EXPECT_EQ(log.lines(), want);
    }
    // A cancellation after the normalisation or the decomposition ends the
    // query before its last line, in every mode.
    for (const int mode : {0, 1, 2}) {
        for (const int stop : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " check " << stop);
            tessik::log::LogCapture log(tessik::pca::kLogTarget);
            int checks = 0;
            const tessik::CancelCheck cancel = [&] {
                if (++checks == stop) {
                    throw tessik::QueryError("query canceled");
                }
            };
            testsupport::expect_error<tessik::QueryError>([&] { pca_scores(counts, 2, mode, cancel); },
                                                          "query canceled");
            EXPECT_EQ(log.lines().back().find("pca finished"), std::string::npos);
        }
    }
}

TEST(PcaScores, ErrorsEndTheQuery) {
    const kompa::CountMatrix counts = pca_fixture();
    std::vector<kompa::AdaptiveVec> one;
    one.emplace_back(40, std::vector<std::uint32_t>{3}, std::vector<std::uint32_t>{0});
    const kompa::CountMatrix single_feature(1, 40, std::move(one));
    struct Case {
        const kompa::CountMatrix* counts;
        std::uint32_t num_pcs;
        int mode;
        const char* message;
    };
    const Case cases[] = {
        {&counts, 26, 0, "invalid k"},
        {&counts, 41, 1, "invalid k"},
        {&counts, 0, 2, "invalid k"},
        {&counts, 4, 3, "invalid PCA normalization mode: 3"},
        {&counts, 4, -1, "invalid PCA normalization mode: -1"},
        {&single_feature, 1, 0, "The input matrix must be at least 2x2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.num_pcs << " " << c.mode);
        testsupport::expect_error_exact<tessik::QueryError>([&] { pca_scores(*c.counts, c.num_pcs, c.mode); },
                                                            c.message);
    }
}

} // namespace
