/*
 * Checks scale_and_center and LowRankOffset against hand-worked matrices and against a dense
 * reference that is standardised element by element. Operators are made from the same counts held
 * by rows and as a transposed view, then multiplied from either side and transposed. Agreement
 * with the reference is tested to a tolerance because the arithmetic is ordered differently, while
 * agreement between storage orientations and operand strides is tested bit for bit. Operators
 * borrow the stored vectors of their matrix, so the matrices and the Fixture outlive the operators
 * made from them.
 */
#include "kompa/low_rank_offset.h"

#include "tessik/testing/count_matrices.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kompa {
namespace {

using tessik::testing::Entries;

/// The operator's dense form: (S + U·V) applied to the identity.
template <class Map_>
RowMatrix densify(const LowRankOffset<Map_>& op) {
    const RowMatrix identity =
        RowMatrix::Identity(static_cast<Eigen::Index>(op.cols()), static_cast<Eigen::Index>(op.cols()));
    return op.dot(identity);
}

// Builds a count matrix from literal rows, storing only the non-zero counts, with column indices
// ascending within a row. The width comes from the first row, so there must be at least one row
// and all must be equally long.
CountMatrix rows_of(const std::vector<std::vector<std::uint32_t>>& dense, bool by_columns) {
    std::vector<Entries> entries(dense.size());
    for (std::size_t r = 0; r < dense.size(); ++r) {
        for (std::size_t c = 0; c < dense[r].size(); ++c) {
            if (dense[r][c] != 0) {
                entries[r].indices.push_back(static_cast<std::uint32_t>(c));
                entries[r].values.push_back(dense[r][c]);
            }
        }
    }
    const std::size_t cols = dense[0].size();
    return by_columns ? tessik::testing::column_matrix(entries, cols) : tessik::testing::row_matrix(entries, cols);
}

TEST(ScaleAndCenter, WorkedRows) {
    for (const bool by_columns : {false, true}) {
        SCOPED_TRACE(by_columns ? "column-stored" : "row-stored");
        const CountMatrix m = rows_of({{0, 2, 0, 2}, {4, 0, 0, 0}, {0, 0, 0, 0}, {3, 3, 3, 3}}, by_columns);
        const auto op = scale_and_center(m);
        EXPECT_EQ(op.shape(), m.shape());
        EXPECT_EQ(op.sparse().vectors().data(), m.vectors().data()); // borrowed, not copied
        EXPECT_EQ(op.sparse().transposed(), by_columns);
        EXPECT_EQ(op.u().rows(), 4);
        EXPECT_EQ(op.u().cols(), 1);
        // Row 0 is {0, 2, 0, 2}: mean 4/4 = 1, mean square 8/4 = 2, variance 2 - 1 = 1, so u =
        // -1/1, exact in doubles.
        EXPECT_EQ(op.u()(0, 0), -1.0);
        EXPECT_EQ(op.v(), RowMatrix::Ones(1, 4));
        const RowMatrix d = densify(op);
        RowMatrix expected(4, 4);
        // Row 1 is {4, 0, 0, 0}: mean 1, mean square 16/4 = 4, variance 3. The stored 4 becomes (4
        // - 1)/√3 = √3 and the zeros become -1/√3.
        const double s3 = std::sqrt(3.0);
        expected << -1, 1, -1, 1,          // mean 1, variance 1
            s3, -1 / s3, -1 / s3, -1 / s3, // mean 1, variance 3
            0, 0, 0, 0,                    // variance exactly 0: sigma 1
            0, 0, 0, 0;
        EXPECT_TRUE(d.isApprox(expected, 1e-15)) << d;
        // isApprox measures the error against the norm of the whole matrix, so the constant rows
        // are checked separately. Row 3 has mean 3 and mean square 9, hence variance 0 and sigma
        // 1, and its elements are 3 - 3 = 0.
        EXPECT_TRUE(d.row(2).isZero() && d.row(3).isZero());
    }
}

TEST(ScaleAndCenter, VarianceRoundingBelowZeroScalesByOne) {
    // Three values of 0.1: the mean of the squares minus the squared mean
    // rounds to -1.7e-18. Taken as it stands its square root would make the
    // whole row (and every product with the operator) NaN.
    const CountMatrix m = rows_of({{1, 1, 1}, {2, 0, 1}}, false);
    const auto tenth = compose_map(m, ScaleAxis(1, {0.1, 0.1, 0.1}));
    const RowScaling s = row_scaling(tenth);
    // Stops the test here if the rounding does not go below zero, since the later checks would
    // then not exercise that case.
    ASSERT_LT(s.var[0], 0.0);
    EXPECT_EQ(s.sigma[0], 1.0);
    const auto op = scale_and_center(tenth);
    const RowMatrix d = densify(op);
    EXPECT_TRUE(d.allFinite()) << d;
    // A tolerance rather than exact zero, because the mean of three values of 0.1 is itself
    // rounded and may differ from 0.1 in the last bits.
    EXPECT_LT(d.row(0).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_NEAR(d.row(1).squaredNorm() / 3.0, 1.0, 1e-12); // the other row is still standardised
}

/// A random matrix through a log chain, with its dense standardised form.
struct Fixture {
    static constexpr std::size_t rows = 30, cols = 200;
    std::vector<Entries> entries = tessik::testing::random_rows(rows, cols, 0.15, 77);
    CountMatrix by_rows = tessik::testing::row_matrix(entries, cols);
    CountMatrix by_cols = tessik::testing::column_matrix(entries, cols);

    // Sends 0 to 0, as ScalarMap requires, so elements that are not stored stay 0 through the
    // chain.
    static double ln1p(double x) { return std::log1p(x); }
    template <class Map_>
    static auto chain(const AdaptiveMat<Map_>& m) {
        std::vector<double> a(cols);
        for (std::size_t c = 0; c < cols; ++c) {
            // Factors run 1, 1/2, ... 1/9 and repeat every nine columns. They differ between
            // neighbouring columns, so mixing up row and column indices in the map would change
            // the values.
            a[c] = 1.0 / (1.0 + static_cast<double>(c % 9));
        }
        // The scaling is applied before the logarithm: a count of 3 in column 2 gives 3 × 1/3 = 1,
        // then ln 2.
        return compose_map(compose_map(m, ScaleAxis(1, a)), ScalarMap<>(ln1p));
    }
    RowMatrix standardised() const {
        RowMatrix d = RowMatrix::Zero(rows, cols);
        chain(by_rows).for_each([&](std::size_t r, std::size_t c, double y) {
            d(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = y;
        });
        for (Eigen::Index r = 0; r < d.rows(); ++r) {
            const double mean = d.row(r).mean();
            // Divides by the number of columns, not by one less, to match row_scaling.
            const double var = (d.row(r).array() - mean).square().mean();
            // A mean of squares cannot be negative, so testing for exactly 0 is enough here,
            // unlike in row_scaling, which subtracts.
            const double sigma = var == 0.0 ? 1.0 : std::sqrt(var);
            d.row(r) = (d.row(r).array() - mean) / sigma;
        }
        return d;
    }
};

RowMatrix random_dense(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> n;
    RowMatrix m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        m.data()[i] = n(rng);
    }
    return m;
}

TEST(LowRankOffset, ProductsFromBothSides) {
    const Fixture f;
    const RowMatrix dense = f.standardised();
    const auto op_rows = scale_and_center(Fixture::chain(f.by_rows));
    const auto op_cols = scale_and_center(Fixture::chain(f.by_cols));
    const RowMatrix b = random_dense(Fixture::cols, 5, 1);
    const RowMatrix y = op_rows.dot(b);
    EXPECT_TRUE(y.isApprox(dense * b, 1e-10));
    EXPECT_TRUE(tessik::testing::same_bits(op_cols.dot(b), y)); // storage orientation does not matter
    // With 5 columns the column-major copy is not row-major contiguous, so dot takes its copying
    // branch.
    const ColMatrix b_cm = b;                                   // strided operand, same bits
    EXPECT_TRUE(tessik::testing::same_bits(op_rows.dot(b_cm), y));

    // Dense times operator: m x C, column-major memory.
    const RowMatrix a = random_dense(4, Fixture::rows, 2);
    const ColMatrix z = dot(a, op_rows);
    EXPECT_EQ(z.rows(), 4);
    EXPECT_EQ(z.cols(), static_cast<Eigen::Index>(Fixture::cols));
    EXPECT_TRUE(z.isApprox(a * dense, 1e-10));
    EXPECT_TRUE(tessik::testing::same_bits(dot(a, op_cols), z));
    const ColMatrix a_cm = a;
    EXPECT_TRUE(tessik::testing::same_bits(dot(a_cm, op_rows), z));

    // The transpose: (S + U·V)ᵀ·B.
    const auto opt = t(op_rows);
    EXPECT_EQ(opt.shape(), (std::array<std::size_t, 2>{Fixture::cols, Fixture::rows}));
    const RowMatrix b2 = random_dense(Fixture::rows, 3, 3);
    EXPECT_TRUE(opt.dot(b2).isApprox(dense.transpose() * b2, 1e-10));
    // Transposing swaps the roles: the row-stored counts now go through the column kernels and the
    // column-stored ones through the row kernels.
    EXPECT_TRUE(tessik::testing::same_bits(t(op_cols).dot(b2), opt.dot(b2)));

    // Twice transposed: equal to the first, in fresh storage.
    const auto back = t(opt);
    // Two transposes, each swapping the factors, bring U and V back to their places.
    EXPECT_EQ(back.u(), op_rows.u());
    EXPECT_EQ(back.v(), op_rows.v());
    EXPECT_NE(back.u().data(), op_rows.u().data());
    EXPECT_TRUE(tessik::testing::same_bits(back.dot(b), y));
}

TEST(LowRankOffset, ShapeErrors) {
    const Fixture f;
    const auto op = scale_and_center(Fixture::chain(f.by_rows));
    // An operand with no columns is valid and gives a result with the operator's rows and no
    // columns.
    const RowMatrix empty(Fixture::cols, 0);
    const RowMatrix y = op.dot(empty);
    EXPECT_EQ(y.rows(), static_cast<Eigen::Index>(Fixture::rows));
    EXPECT_EQ(y.cols(), 0);
    // Left uninitialised, since the shape check throws before any element is read.
    const RowMatrix wrong(Fixture::cols + 1, 2);
    testsupport::expect_error_exact<DimensionMismatch>([&] { op.dot(wrong); }, "Dimension mismatch");
    const RowMatrix a_wrong(2, Fixture::rows + 1);
    testsupport::expect_error_exact<DimensionMismatch>([&] { dot(a_wrong, op); }, "Dimension mismatch");
    // The three invariants of a hand-made operator.
    const auto dbl = compose_map(f.by_rows, DoubleMap{});
    using Op = LowRankOffset<std::decay_t<decltype(dbl)>::Map>;
    const std::size_t r = Fixture::rows, c = Fixture::cols;
    const auto ri = static_cast<Eigen::Index>(r), ci = static_cast<Eigen::Index>(c);
    // Each of the three constructions breaks one condition and keeps the other two: U has a row
    // too many, then V lacks a column, then U has 2 columns against V's single row.
    testsupport::expect_error_exact<DimensionMismatch>([&] { Op(dbl, RowMatrix(ri + 1, 1), RowMatrix(1, ci)); },
                                                       "Dimension mismatch");
    testsupport::expect_error_exact<DimensionMismatch>([&] { Op(dbl, RowMatrix(ri, 1), RowMatrix(1, ci - 1)); },
                                                       "Dimension mismatch");
    testsupport::expect_error_exact<DimensionMismatch>([&] { Op(dbl, RowMatrix(ri, 2), RowMatrix(1, ci)); },
                                                       "Dimension mismatch");
    // With rank 2 and factors of ones, each element of U·V is 1 + 1 = 2, so the dense form is the
    // plain counts plus 2.
    const Op rank2(dbl, RowMatrix::Ones(ri, 2), RowMatrix::Ones(2, ci));
    const RowMatrix expected = (tessik::testing::dense_counts(f.entries, c).array() + 2.0).matrix();
    EXPECT_TRUE(densify(rank2).isApprox(expected));
}

} // namespace
} // namespace kompa
