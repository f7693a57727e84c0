/*
 * Checks svd_bk on small integer matrices whose answer is known from numpy, from a Jacobi SVD or
 * from rebuilding the matrix. Each dense fixture is turned into a sparse count matrix, then
 * wrapped as an operator with a zero offset, so the operator's value equals the fixture and
 * results can be compared with it directly. Both branches of svd_bk are reached by passing a
 * matrix and its transpose. The remaining tests pin repeatability and the error text for sizes and
 * k that are refused.
 */
#include "tessik/pca/svd_bk.h"

#include "kompa/adaptive_mat.h"
#include "kompa/low_rank_offset.h"
#include "testsupport/expect_error.h"

#include <Eigen/SVD>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using tessik::pca::svd_bk;
using DoubleCounts = kompa::MatrixIntoMap<std::uint32_t, double>;
using Operator = kompa::LowRankOffset<DoubleCounts>;

/// A count matrix holding `dense` (non-negative integers), stored by rows.
kompa::CountMatrix counts_of(const kompa::RowMatrix& dense) {
    // Only non-zero entries are stored, with their column numbers in ascending order because j
    // runs upwards. The cast to 32 bits drops fractions, so a fixture with non-integer entries
    // would no longer match its operator.
    std::vector<kompa::AdaptiveVec> rows;
    for (Eigen::Index i = 0; i < dense.rows(); ++i) {
        std::vector<std::uint32_t> values, cols;
        for (Eigen::Index j = 0; j < dense.cols(); ++j) {
            if (dense(i, j) != 0) {
                values.push_back(static_cast<std::uint32_t>(dense(i, j)));
                cols.push_back(static_cast<std::uint32_t>(j));
            }
        }
        rows.emplace_back(static_cast<std::size_t>(dense.cols()), values, cols);
    }
    return kompa::CountMatrix(static_cast<std::size_t>(dense.rows()), static_cast<std::size_t>(dense.cols()),
                              std::move(rows));
}

/// The operator S + 0·0 whose value is the counts themselves.
template <class Map_>
auto plain_operator(const kompa::AdaptiveMat<Map_>& counts) {
    using Map = kompa::ComposedMap<Map_, kompa::DoubleMap>;
    // The counts keep their own map and are then converted to double. The offset factors are rows
    // x 1 and 1 x cols, the thinnest shapes whose product still has the size of the matrix, and
    // their zeros add nothing.
    return kompa::LowRankOffset<Map>(counts.with_map(Map(counts.map(), kompa::DoubleMap{})),
                                     kompa::RowMatrix::Zero(static_cast<Eigen::Index>(counts.rows()), 1),
                                     kompa::RowMatrix::Zero(1, static_cast<Eigen::Index>(counts.cols())));
}

/// The rank-3 fixture L·R, 60 x 80, with L[i][t] = (i(t+2) + 3t) mod 5 and
/// R[t][j] = (j(2t+1) + t) mod 4.
kompa::RowMatrix low_rank_fixture() {
    // The factors hold integers from 0 to 4 and 0 to 3, so an entry of the product is at most
    // 3·4·3 = 36 and is a whole number that counts_of stores exactly.
    kompa::RowMatrix l(60, 3), r(3, 80);
    for (int i = 0; i < 60; ++i) {
        for (int t = 0; t < 3; ++t) {
            l(i, t) = (i * (t + 2) + 3 * t) % 5;
        }
    }
    for (int t = 0; t < 3; ++t) {
        for (int j = 0; j < 80; ++j) {
            r(t, j) = (j * (2 * t + 1) + t) % 4;
        }
    }
    return l * r;
}

// numpy.linalg.svd(L @ R, compute_uv=False)[:3] of the fixture above
// (python3-numpy 1.24, Debian 12); the fourth value is 2.3e-13, rank 3.
const double kLowRankSingularValues[] = {7.240406005844285e+02, 9.627078034920177e+01, 6.400894903289402e+01};

// Requires k of at most 3, the length of kLowRankSingularValues. The vectors are tested for
// orthonormality and not against stored values, since their signs are free.
template <class Op_>
void expect_exact_low_rank(const Op_& op, const kompa::RowMatrix& dense, std::size_t k, std::size_t l) {
    const tessik::pca::SvdResult r = svd_bk(op, k, l);
    ASSERT_EQ(r.u.rows(), dense.rows());
    ASSERT_EQ(r.u.cols(), static_cast<Eigen::Index>(k));
    ASSERT_EQ(r.s.size(), static_cast<Eigen::Index>(k));
    ASSERT_EQ(r.vt.rows(), static_cast<Eigen::Index>(k));
    ASSERT_EQ(r.vt.cols(), dense.cols());
    for (std::size_t c = 0; c < k; ++c) {
        EXPECT_NEAR(r.s[static_cast<Eigen::Index>(c)], kLowRankSingularValues[c], 1e-9 * kLowRankSingularValues[c]);
    }
    const auto eye = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    EXPECT_LT((r.u.transpose() * r.u - eye).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((r.vt * r.vt.transpose() - eye).cwiseAbs().maxCoeff(), 1e-12);
    // With k below 3 the product leaves out the smaller triplets and cannot equal the matrix, so
    // the rebuild is compared at full rank only.
    if (k == 3) {
        // The whole matrix is its rank-3 part.
        const kompa::RowMatrix back = r.u * r.s.asDiagonal() * r.vt;
        EXPECT_LT((back - dense).cwiseAbs().maxCoeff(), 1e-9 * dense.cwiseAbs().maxCoeff());
    }
}

TEST(SvdBk, LowRankFixtureAgainstNumpyInBothOrientations) {
    const kompa::RowMatrix dense = low_rank_fixture();
    const kompa::CountMatrix counts = counts_of(dense);
    const auto wide = plain_operator(counts);           // 60 x 80: Krylov space over the rows
    const auto tall = plain_operator(kompa::t(counts)); // 80 x 60: over the columns
    // The same reference values serve both operators, because transposing a matrix swaps u and v
    // but keeps its singular values. With l = 2k the subspace is 10, 20 or 30 columns wide, below
    // the smaller dimension of 60.
    for (const std::size_t k : {1, 2, 3}) {
        SCOPED_TRACE(k);
        expect_exact_low_rank(wide, dense, k, 2 * k);
        expect_exact_low_rank(tall, dense.transpose(), k, 2 * k);
    }
    // A block narrower than k still works while 5·l covers it.
    expect_exact_low_rank(wide, dense, 3, 1);
}

// Exact equality is asked for, with no tolerance: svd_bk draws its start block from a fresh
// generator with a fixed seed, so a second call must not depend on the first.
TEST(SvdBk, EqualInputsGiveIdenticalResults) {
    const kompa::CountMatrix counts = counts_of(low_rank_fixture());
    const auto op = plain_operator(counts);
    const tessik::pca::SvdResult a = svd_bk(op, 3, 6);
    const tessik::pca::SvdResult b = svd_bk(op, 3, 6);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.s, b.s);
    EXPECT_EQ(a.vt, b.vt);
}

TEST(SvdBk, RejectsSmallMatricesAndBadK) {
    struct Case {
        Eigen::Index rows, cols;
        std::size_t k, l;
        const char* message;
    };
    // The third case breaks the rule on k as well, so it pins that the size is checked first. The
    // cases with k = 4 exceed the smaller dimension of 3 in either orientation.
    const Case cases[] = {
        {1, 5, 1, 2, "The input matrix must be at least 2x2."},
        {5, 1, 1, 2, "The input matrix must be at least 2x2."},
        {1, 1, 0, 0, "The input matrix must be at least 2x2."},
        {10, 3, 4, 8, "invalid k"},
        {3, 10, 4, 8, "invalid k"},
        {10, 3, 0, 0, "invalid k"},
        {10, 8, 6, 1, "invalid k"}, // a subspace of 5 columns cannot hold 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << " k=" << c.k);
        kompa::RowMatrix dense(c.rows, c.cols);
        for (Eigen::Index i = 0; i < c.rows; ++i) {
            for (Eigen::Index j = 0; j < c.cols; ++j) {
                dense(i, j) = static_cast<double>((i * 3 + j * 7) % 5);
            }
        }
        const kompa::CountMatrix counts = counts_of(dense);
        const auto op = plain_operator(counts);
        // The operator is built outside the lambda, so only an error thrown by svd_bk itself can
        // satisfy the check.
        testsupport::expect_error_exact<tessik::QueryError>([&] { svd_bk(op, c.k, c.l); }, c.message);
    }
}

// Here k is the full column count. The block width is min(6, 3) = 3, so the five blocks form a 3 x
// 15 matrix, wider than it is tall, and its orthonormal basis must still yield three triplets.
TEST(SvdBk, ThreeColumnsWithKThreeSucceeds) {
    kompa::RowMatrix dense(10, 3);
    for (Eigen::Index i = 0; i < 10; ++i) {
        for (Eigen::Index j = 0; j < 3; ++j) {
            dense(i, j) = static_cast<double>((i * i + 3 * j * i + j) % 6);
        }
    }
    const kompa::CountMatrix counts = counts_of(dense);
    const auto op = plain_operator(counts);
    const tessik::pca::SvdResult r = svd_bk(op, 3, 6);
    const kompa::RowMatrix back = r.u * r.s.asDiagonal() * r.vt;
    EXPECT_LT((back - dense).cwiseAbs().maxCoeff(), 1e-12 * 10);
    Eigen::JacobiSVD<Eigen::MatrixXd> exact(dense);
    for (Eigen::Index c = 0; c < 3; ++c) {
        // The tolerance is scaled by the largest singular value, since the rounding error of an
        // SVD grows with the norm of the matrix and not with each value.
        EXPECT_NEAR(r.s[c], exact.singularValues()[c], 1e-12 * exact.singularValues()[0]);
    }
}

} // namespace
