/*
 * Checks the log normalisation against a formula written out entry by entry, and checks its parts
 * on their own: the barcode totals, the median target, the chain of value maps and the table of
 * small counts. Where a matrix is needed, a dense table is compressed by features or by barcodes,
 * and the lazy operator is multiplied by the identity to make its entries visible. The comparison
 * with the formula allows a small tolerance, while two forms of the same operator must agree
 * exactly.
 */
#include "tessik/normalize/log_normalize.h"

#include "kompa/adaptive_mat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using tessik::normalize::column_totals;
using tessik::normalize::log_normalize;
using tessik::normalize::median_target;

using Table = std::vector<std::vector<std::uint32_t>>; // [feature][barcode]

// Stores each feature as its non-zero counts with their barcode indices in ascending order: {2, 0,
// 5} gives values {2, 5} at columns {0, 2}. A feature without counts still gets a vector, so
// vectors and features stay in step.
kompa::CountMatrix by_rows(const Table& t) {
    std::vector<kompa::AdaptiveVec> rows;
    for (const auto& row : t) {
        std::vector<std::uint32_t> values, cols;
        for (std::size_t j = 0; j < row.size(); ++j) {
            if (row[j] != 0) {
                values.push_back(row[j]);
                cols.push_back(static_cast<std::uint32_t>(j));
            }
        }
        rows.emplace_back(row.size(), values, cols);
    }
    return kompa::CountMatrix(t.size(), t.empty() ? 0 : t[0].size(), std::move(rows));
}

/// The same logical matrix stored by columns (flagged transposed).
kompa::CountMatrix by_columns(const Table& t) {
    // Transposing first lets by_rows compress barcodes instead of features: a 2 x 3 table becomes
    // three vectors of length 2. Reading t[0] requires at least one feature.
    Table columns(t[0].size(), std::vector<std::uint32_t>(t.size()));
    for (std::size_t i = 0; i < t.size(); ++i) {
        for (std::size_t j = 0; j < t[0].size(); ++j) {
            columns[j][i] = t[i][j];
        }
    }
    kompa::CountMatrix stored = by_rows(columns);
    std::vector<kompa::AdaptiveVec> vectors(stored.vectors().begin(), stored.vectors().end());
    // The shape given is the logical one, features x barcodes, although each vector now holds a
    // barcode. The last argument marks the storage as transposed, which sends column_totals down
    // its one-vector-per-column branch.
    return kompa::CountMatrix(t.size(), t[0].size(), std::move(vectors), kompa::CountMap{}, true);
}

/// The operator as a dense matrix: op · I.
template <class Op_>
kompa::RowMatrix densify(const Op_& op) {
    const kompa::RowMatrix eye =
        kompa::RowMatrix::Identity(static_cast<Eigen::Index>(op.cols()), static_cast<Eigen::Index>(op.cols()));
    return op.dot(eye);
}

/// The normalisation written out element by element, as an independent
/// rendering of the formula.
kompa::RowMatrix reference(const Table& t, double target, bool use_log2) {
    const std::size_t f = t.size(), b = t[0].size();
    kompa::RowMatrix y = kompa::RowMatrix::Zero(static_cast<Eigen::Index>(f), static_cast<Eigen::Index>(b));
    for (std::size_t j = 0; j < b; ++j) {
        double total = 0;
        for (std::size_t i = 0; i < f; ++i) {
            total += t[i][j];
        }
        for (std::size_t i = 0; i < f; ++i) {
            // A zero count keeps the 0 that y starts with, which is also g(0). Skipping it means a
            // barcode with total 0 never multiplies 0 by an infinite factor, which would give NaN.
            if (t[i][j] != 0) {
                const double x = t[i][j] * (target / total);
                y(i, j) = use_log2 ? std::log2(1 + x) : std::log(1 + x);
            }
        }
    }
    for (Eigen::Index i = 0; i < y.rows(); ++i) {
        const double mean = y.row(i).mean();
        // Population variance: the mean of the squares minus the squared mean, with no N-1
        // correction. An all-zero row gives exactly 0, so its factor becomes 1 and the row stays
        // zero.
        const double var = y.row(i).array().square().mean() - mean * mean;
        const double s = var == 0 ? 1.0 : 1.0 / std::sqrt(var);
        y.row(i) = (y.row(i).array() - mean) * s;
    }
    return y;
}

TEST(MedianTarget, SelectsTheMiddleTotals) {
    struct Case {
        std::vector<std::uint32_t> totals;
        double want;
    };
    // For {9, 3, 7, 5} the middle totals are 5 and 7, so the target is 5 + (7 - 5) / 2 = 6. In the
    // last case lo + hi would not fit in 32 bits, but 4000000000 + 294967295 / 2 gives 4147483647.
    const Case cases[] = {
        {{4, 10, 6}, 6.0}, {{1, 2}, 1.0}, // integer midpoint rounded down
        {{0, 0, 0}, 1.0},                 // median 0, target at least 1
        {{}, 1.0},         {{9, 3, 7, 5}, 6.0}, {{8, 3, 7, 5}, 6.0}, {{4000000000u, 4294967295u}, 4147483647.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.totals));
        EXPECT_EQ(median_target(c.totals), c.want);
    }
}

TEST(ColumnTotals, WrapInThirtyTwoBitsInBothOrientations) {
    const Table t = {{4000000000u, 1, 0}, {400000000u, 2, 0}};
    // The first total passes 2^32 = 4294967296 and wraps to 105032704; the last barcode has no
    // stored count and totals 0. The two storages exercise both branches of column_totals,
    // per-thread partial sums and direct sums.
    const std::vector<std::uint32_t> want = {static_cast<std::uint32_t>(4400000000ULL), 3, 0};
    EXPECT_EQ(column_totals(by_rows(t)), want);
    EXPECT_EQ(column_totals(by_columns(t)), want);
}

TEST(LogNormalize, MatchesTheElementwiseFormula) {
    // Barcode totals [4, 10, 6]: median 6; feature 2 is zero everywhere.
    const Table t = {{2, 5, 1}, {2, 5, 5}, {0, 0, 0}, {0, 0, 0}};
    struct Case {
        bool fixed, log2;
        double target;
    };
    // The four cases cross both targets with both logarithms, so neither flag can silently decide
    // the other.
    for (const Case c :
         {Case{false, true, 6.0}, Case{true, false, 10000.0}, Case{false, false, 6.0}, Case{true, true, 10000.0}}) {
        SCOPED_TRACE(::testing::Message() << c.fixed << c.log2);
        const kompa::CountMatrix m = by_rows(t);
        const auto op = log_normalize(m, c.fixed, c.log2);
        EXPECT_EQ(op.shape(), m.shape());
        const kompa::RowMatrix got = densify(op);
        EXPECT_LT((got - reference(t, c.target, c.log2)).cwiseAbs().maxCoeff(), 1e-12);
        // The constant rows are all zero (row factor 1, no NaN).
        EXPECT_TRUE(got.row(2).isZero(0.0));
        EXPECT_TRUE(got.row(3).isZero(0.0));
    }
}

TEST(LogNormalize, ValueChainOfTheSparsePart) {
    // A count of 2 in the barcode with total 4 and target 6 becomes g(3);
    // with the fixed target, a count of 1 in a barcode of total 500 becomes
    // g(20) = ln(21) or log2(21). Before centring, the map of the sparse part gives
    // g(c·f_j)·s_i.
    const Table t = {{2, 5, 1}, {2, 5, 5}};
    const kompa::CountMatrix m = by_rows(t);
    const auto median = log_normalize(m, false, true);
    const auto& map = median.sparse().map();
    // Row 0's scaling factor is read from the operator itself, so the next check isolates the
    // logarithm: 2 · 6 / 4 = 3 before g is applied.
    const double s0 = map.inner().outer().factors()[0];
    EXPECT_DOUBLE_EQ(map.apply(2, 0, 0), std::log2(1.0 + 3.0) * s0); // g(3)

    const Table t500 = {{1, 3}, {499, 1}};
    const kompa::CountMatrix m500 = by_rows(t500);
    const auto fixed = log_normalize(m500, true, false);
    const auto& chain = fixed.sparse().map().inner().inner();
    // Barcode 0 totals 1 + 499 = 500, so its factor is 10000 / 500 = 20. The nested inner() calls
    // peel off the row scaling, the table and the logarithm until the column factors are reached.
    EXPECT_EQ(chain.inner().inner().outer().factors()[0], 20.0);
    EXPECT_EQ(chain.limit(), tessik::normalize::kTabulatedCounts);
    EXPECT_EQ(chain.apply(1, 0, 0), std::log1p(20.0));
    const auto fixed2 = log_normalize(m500, true, true);
    EXPECT_EQ(fixed2.sparse().map().inner().inner().apply(1, 0, 0), std::log2(21.0));
}

TEST(LogNormalize, TransposedStorageGivesTheSameOperator) {
    Table t(7, std::vector<std::uint32_t>(9));
    for (std::size_t i = 0; i < t.size(); ++i) {
        for (std::size_t j = 0; j < t[i].size(); ++j) {
            t[i][j] = static_cast<std::uint32_t>((i * 5 + j * 3) % 7 < 3 ? 0 : (i + 2 * j) % 11);
        }
    }
    for (const bool fixed : {false, true}) {
        const kompa::CountMatrix rows = by_rows(t);
        const kompa::CountMatrix cols = by_columns(t);
        // Passing !fixed as the second flag pairs the median target with log2 and the fixed target
        // with ln, as pca_scores does.
        EXPECT_EQ(densify(log_normalize(rows, fixed, !fixed)), densify(log_normalize(cols, fixed, !fixed)));
    }
}

TEST(LogNormalize, TabulatedCountsGiveTheBitsOfTheLogarithm) {
    // Counts on both sides of the table's limit, enough of them that the
    // products split over the pool: the operator equals the one whose map
    // takes the logarithm of every stored count, in both product directions.
    Table t(300, std::vector<std::uint32_t>(500));
    for (std::size_t i = 0; i < t.size(); ++i) {
        for (std::size_t j = 0; j < t[i].size(); ++j) {
            // Non-zero entries range up to 40, so they fall on both sides of the limit of 16: row
            // 5, column 9 holds 50 mod 41 = 9, and row 10, column 2 holds 30.
            t[i][j] = static_cast<std::uint32_t>((i * 7 + j * 13) % 5 == 0 ? 0 : (i * j + i) % 41);
        }
    }
    const kompa::CountMatrix m = by_rows(t);
    // b has one row per barcode for op · b, and a has one column per feature for a · op.
    kompa::RowMatrix b(500, 6), a(4, 300);
    for (Eigen::Index r = 0; r < b.rows(); ++r) {
        for (Eigen::Index c = 0; c < b.cols(); ++c) {
            b(r, c) = std::sin(static_cast<double>(r * 6 + c));
        }
    }
    for (Eigen::Index r = 0; r < a.rows(); ++r) {
        for (Eigen::Index c = 0; c < a.cols(); ++c) {
            a(r, c) = std::cos(static_cast<double>(r * 300 + c));
        }
    }
    for (const bool fixed : {false, true}) {
        const auto op = log_normalize(m, fixed, !fixed);
        const auto& tabulated = op.sparse().map().inner().inner();
        ASSERT_EQ(tabulated.limit(), tessik::normalize::kTabulatedCounts);
        // Reuses the same inner chain with a limit of 0, the value log_normalize passes for maps
        // that are not coordinate-free, so the table is the only difference between the two
        // operators.
        const tessik::normalize::LogMap<kompa::CountMap> plain(tabulated.inner(), m.cols(), 0);
        const auto reference_op = kompa::scale_and_center(m.with_map(plain));
        EXPECT_EQ(op.dot(b), reference_op.dot(b));
        EXPECT_EQ(kompa::dot(a, op), kompa::dot(a, reference_op));
        EXPECT_EQ(op.u(), reference_op.u());
    }
}

} // namespace
