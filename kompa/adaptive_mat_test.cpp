/*
 * Tests count matrices, their transposed and scaled views, and the row statistics computed from
 * them. Small matrices come from from_dense or a CSR triple, and results are compared with figures
 * worked out by hand. Several statistics tests run the same input stored by rows and by columns,
 * because both must give the same answer. The last test does so on a large matrix: it checks one
 * reference run against a plain dense walk, then compares runs with other orientations and thread
 * counts to that reference bit by bit.
 */
#include "kompa/adaptive_mat.h"
#include "kompa/stats.h"

#include "tessik/testing/count_matrices.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace kompa {
namespace {

using tessik::testing::Entries;

/// A small count matrix given densely, stored by rows or by columns.
CountMatrix from_dense(const std::vector<std::vector<std::uint32_t>>& dense, bool by_columns) {
    const std::size_t rows = dense.size(), cols = dense.empty() ? 0 : dense[0].size();
    std::vector<Entries> entries(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            // Zeros are left out, so only non-zero counts are stored, and the inner loop's order
            // keeps each row's positions ascending. The row {0, 2, 0, 6} becomes indices {1, 3}
            // with values {2, 6}.
            if (dense[r][c] != 0) {
                entries[r].indices.push_back(static_cast<std::uint32_t>(c));
                entries[r].values.push_back(dense[r][c]);
            }
        }
    }
    return by_columns ? tessik::testing::column_matrix(entries, cols) : tessik::testing::row_matrix(entries, cols);
}

// Compares bytes rather than numbers: 0.0 and -0.0 differ here, while two NaNs with the same bits
// match. The sizes are compared first because memcmp reads a.size() doubles from both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(AdaptiveMat, ChecksShapeAgainstStoredVectors) {
    std::vector<AdaptiveVec> two;
    two.emplace_back(5, std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{0});
    two.emplace_back(5, std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{});
    testsupport::expect_error<InvalidInput>([&] { CountMatrix(3, 5, two); }, "2 stored vectors for a 3 x 5");
    testsupport::expect_error<InvalidInput>([&] { CountMatrix(2, 6, two); }, "has length 5, expected 6");
    // Stored by columns, a 5 x 3 matrix needs 3 vectors of length 5. The lengths fit here, so only
    // the number of vectors is wrong.
    testsupport::expect_error<InvalidInput>([&] { CountMatrix(5, 3, two, CountMap{}, true); },
                                            "2 stored vectors for a 5 x 3 column-stored");
    const CountMatrix ok(2, 5, two);
    EXPECT_EQ(ok.at(0, 0), 1u);
    testsupport::expect_error<IndexOutOfRange>([&] { ok.at(2, 0); }, "outside a 2 x 5 matrix");
}

TEST(AdaptiveMat, FromCsr) {
    // Row r owns the entries from indptr[r] up to but not including indptr[r + 1]: row 0 gets
    // entries 0 and 1, row 1 is empty (2 to 2) and row 2 gets entry 2. The count 70000 is above
    // 65535, so it needs the overflow list in any layout.
    const std::vector<std::uint64_t> indptr = {0, 2, 2, 3};
    const std::vector<std::uint32_t> indices = {1, 3, 0}, counts = {5, 70000, 2};
    const CountMatrix m = from_csr(3, 4, indptr, indices, counts);
    EXPECT_EQ(m.shape(), (std::array<std::size_t, 2>{3, 4}));
    EXPECT_EQ(m.at(0, 1), 5u);
    EXPECT_EQ(m.at(0, 3), 70000u);
    EXPECT_EQ(m.at(1, 2), 0u);
    EXPECT_EQ(m.at(2, 0), 2u);
    EXPECT_TRUE(m.owns_vectors());
    EXPECT_FALSE(m.transposed());

    struct Case {
        std::vector<std::uint64_t> indptr;
        std::vector<std::uint32_t> indices;
        std::string message;
    };
    // The message tells which check refused the input. In the last case the offsets start at 0 and
    // end at 2 as they should, yet row 0 would run to entry 100, so looking at the two ends alone
    // is not enough.
    const std::vector<Case> bad = {
        {{0, 2}, {1, 3}, "2 row offsets for 3 rows"},
        {{0, 2, 1, 2}, {1, 3}, "row offsets decrease at row 1"},
        {{0, 1, 1, 3}, {1, 3}, "run from 0 to the number of entries"},
        {{0, 1, 1, 2}, {1, 4}, "position 4 not below the length 4"},
        {{0, 2, 2, 2}, {3, 1}, "not strictly increasing"},
        {{0, 100, 1, 2}, {1, 3}, "row offset 100 of row 0 beyond the 2 entries"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.message);
        const std::vector<std::uint32_t> cnt(c.indices.size(), 1);
        testsupport::expect_error<KompaError>([&] { from_csr(3, 4, c.indptr, c.indices, cnt); }, c.message);
    }
}

TEST(AdaptiveMat, TransposedViewBorrowsAndSwaps) {
    CountMatrix m = from_dense({{0, 1, 2, 3, 4}, {5, 0, 0, 6, 0}, {7, 8, 0, 0, 300}}, false);
    // Axis 0 scales by row: row r is multiplied by 10^r, so the 300 at (2, 4) reads as 30000.
    const auto scaled = compose_map(m, ScaleAxis(0, {1.0, 10.0, 100.0}));
    const auto v = t(scaled);
    EXPECT_EQ(v.shape(), (std::array<std::size_t, 2>{5, 3}));
    EXPECT_TRUE(v.transposed());
    EXPECT_FALSE(v.owns_vectors());
    EXPECT_EQ(v.vectors().data(), m.vectors().data()); // no copy of the counts
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 5; ++c) {
            // The row factor still belongs to row r of the untransposed matrix.
            EXPECT_EQ(v.at(c, r), scaled.at(r, c));
            EXPECT_EQ(scaled.at(r, c), static_cast<double>(m.at(r, c)) * std::pow(10.0, static_cast<double>(r)));
        }
    }
    const auto back = t(v);
    EXPECT_EQ(back.shape(), m.shape());
    EXPECT_FALSE(back.transposed());
    EXPECT_EQ(back.at(2, 4), 30000.0);
    // Views survive a move of the owning matrix.
    CountMatrix moved = std::move(m);
    EXPECT_EQ(v.at(4, 2), 30000.0);
    EXPECT_EQ(moved.at(2, 4), 300u);
}

TEST(MatStats, WorkedExamplesInBothOrientations) {
    for (const bool by_columns : {false, true}) {
        SCOPED_TRACE(by_columns ? "column-stored" : "row-stored");
        const CountMatrix m = from_dense({{0, 2, 0, 2}, {4, 0, 0, 0}}, by_columns);
        // Zeros take part in the mean: row 0 sums to 4 over 4 columns, which gives 1.0 and not the
        // 2.0 of its two stored entries.
        EXPECT_EQ(mean_axis(m), (std::vector<double>{1.0, 1.0}));
        EXPECT_EQ(sum_axis(m), (std::vector<double>{4.0, 4.0}));

        const CountMatrix row = from_dense({{0, 2, 0, 6}}, by_columns);
        const std::vector<std::size_t> cols = {1, 3};
        // Only the listed columns count towards n: (2 + 6) / 2 = 4, where all four columns would
        // give 2.
        const MeanVar mv = mean_var_rows(row, cols);
        EXPECT_EQ(mv.mean, std::vector<double>{4.0});
        EXPECT_EQ(mv.var, std::vector<double>{4.0}); // (4 + 36)/2 - 16, population variance

        const CountMatrix three = from_dense({{3, 5, 7}}, by_columns);
        const std::vector<std::size_t> a = {0, 1}, b = {1, 2};
        const DualSums sums = sum_rows_dual(three, a, b);
        EXPECT_EQ(sums.a, std::vector<std::uint32_t>{8});
        EXPECT_EQ(sums.b, std::vector<std::uint32_t>{12}); // column 1 counts in both
    }
}

TEST(MatStats, EmptyShapes) {
    const CountMatrix empty(0, 0, {});
    EXPECT_TRUE(mean_axis(empty).empty());
    // Two rows without columns still give one result each, and it is NaN because a mean over
    // nothing has no value.
    const CountMatrix no_cols(2, 0, tessik::testing::to_vectors(std::vector<Entries>(2), 0));
    const auto means = mean_axis(no_cols);
    ASSERT_EQ(means.size(), 2u);
    EXPECT_TRUE(std::isnan(means[0]) && std::isnan(means[1]));
    const CountMatrix m = from_dense({{1, 2}}, false);
    const MeanVar none = mean_var_rows(m, std::vector<std::size_t>{});
    EXPECT_TRUE(std::isnan(none.mean[0]) && std::isnan(none.var[0]));
}

TEST(MatStats, RepeatedColumnsCountEveryTimeInBothOrientations) {
    // Column 1 listed twice: it counts twice in the mean, the variance and the
    // sums, in row storage as in column storage (n = 3 either way).
    const std::vector<std::size_t> cols = {1, 1, 3};
    const std::vector<std::size_t> a = {1, 1}, b = {1, 3, 3};
    for (const bool by_columns : {false, true}) {
        SCOPED_TRACE(by_columns ? "column-stored" : "row-stored");
        const CountMatrix m = from_dense({{0, 2, 0, 6}}, by_columns);
        const MeanVar mv = mean_var_rows(m, cols);
        // The columns give 2, 2 and 6, so the sum is 10 and the squares add up to 4 + 4 + 36 = 44.
        // Thirds have no exact double, hence a comparison that tolerates a few units of rounding.
        EXPECT_DOUBLE_EQ(mv.mean[0], 10.0 / 3.0);
        EXPECT_DOUBLE_EQ(mv.var[0], 44.0 / 3.0 - (10.0 / 3.0) * (10.0 / 3.0));
        const DualSums sums = sum_rows_dual(m, a, b);
        EXPECT_EQ(sums.a[0], 4u);
        EXPECT_EQ(sums.b[0], 14u);
    }
}

TEST(MatStats, DualSumsDoNotWrap) {
    // Sums up to 4294967295 are returned; beyond it they are refused instead
    // of wrapping modulo 2^32 to a small number.
    for (const bool by_columns : {false, true}) {
        SCOPED_TRACE(by_columns ? "column-stored" : "row-stored");
        const CountMatrix m = from_dense({{2147483647u, 2147483647u, 1, 2}}, by_columns);
        // The first two counts add up to 4294967294. Column 2 adds 1 and lands on the largest
        // 32-bit value; column 3 adds 2 instead and reaches 4294967296, which would wrap to 0. The
        // list last sums to 2, so the error below can only come from beyond.
        const std::vector<std::size_t> to_max = {0, 1, 2}, beyond = {0, 1, 3}, last = {3};
        EXPECT_EQ(sum_rows_dual(m, to_max, last).a[0], 4294967295u);
        testsupport::expect_error<SumOverflow>([&] { sum_rows_dual(m, last, beyond); },
                                               "exceeds the 32-bit range (4294967296)");
    }
}

TEST(MatStats, RejectsBadColumnLists) {
    for (const bool by_columns : {false, true}) {
        SCOPED_TRACE(by_columns ? "column-stored" : "row-stored");
        const CountMatrix m = from_dense({{1, 2, 3}}, by_columns);
        // Each bad list breaks one rule: out is ascending but holds 3, the first index past the
        // columns, and unsorted stays in range. sum_rows_dual gets a bad list once as its second
        // and once as its first argument.
        const std::vector<std::size_t> out = {0, 3}, unsorted = {2, 1}, ok = {0};
        testsupport::expect_error<IndexOutOfRange>([&] { mean_var_rows(m, out); },
                                                   "column 3 out of range for 3 columns");
        testsupport::expect_error<IndexOutOfRange>([&] { sum_rows_dual(m, ok, out); }, "column 3 out of range");
        testsupport::expect_error<InvalidInput>([&] { mean_var_rows(m, unsorted); }, "not ascending");
        testsupport::expect_error<InvalidInput>([&] { sum_rows_dual(m, unsorted, ok); }, "not ascending");
    }
}

TEST(MatStats, RandomMatricesAgreeAcrossOrientationsAndThreads) {
    // Large enough to be split over the pool; a map with awkward factors so
    // that the order of additions shows in the bits.
    const std::size_t rows = 300, cols = 700;
    const auto entries = tessik::testing::random_rows(rows, cols, 0.2, 42);
    std::vector<double> col_factors(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        // The factors run from 1/3 to 1/19, and most of them have no exact binary form, so
        // products and sums get rounded.
        col_factors[c] = 1.0 / (3.0 + static_cast<double>(c % 17));
    }
    // Filled in ascending order, as the column lists require. The lists a and b overlap: column 6
    // is even and leaves 1 when divided by 5.
    std::vector<std::size_t> listed, a, b;
    for (std::size_t c = 0; c < cols; ++c) {
        if (c % 3 == 0) {
            listed.push_back(c);
        }
        if (c % 2 == 0) {
            a.push_back(c);
        }
        if (c % 5 == 1) {
            b.push_back(c);
        }
    }
    const RowMatrix dense = tessik::testing::dense_counts(entries, cols);

    struct Result {
        std::vector<double> sums, means;
        MeanVar mv;
        DualSums dual;
    };
    auto run = [&](const CountMatrix& m) {
        const auto scaled = compose_map(m, ScaleAxis(1, col_factors));
        // The dual sums take the unscaled matrix, as they add integer counts; the other three see
        // the column factors.
        return Result{sum_axis(scaled), mean_axis(scaled), mean_var_rows(scaled, listed), sum_rows_dual(m, a, b)};
    };
    const CountMatrix by_rows = tessik::testing::row_matrix(entries, cols);
    const Result reference = run(by_rows);

    // Against a dense walk in ascending column order.
    for (std::size_t r = 0; r < rows; ++r) {
        double s = 0.0, s1 = 0.0, s2 = 0.0;
        std::uint64_t da = 0, db = 0;
        for (std::size_t c = 0; c < cols; ++c) {
            const double x = dense(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
            if (x == 0.0) {
                continue;
            }
            const double y = x * col_factors[c];
            s += y;
            if (c % 3 == 0) {
                s1 += y;
                s2 += y * y;
            }
            da += (c % 2 == 0) ? static_cast<std::uint64_t>(x) : 0;
            db += (c % 5 == 1) ? static_cast<std::uint64_t>(x) : 0;
        }
        // Exact equality, because the sum is expected to come from the same additions in the same
        // order; a different grouping could round differently.
        ASSERT_EQ(reference.sums[r], s) << r;
        ASSERT_EQ(reference.mv.mean[r], s1 / static_cast<double>(listed.size())) << r;
        ASSERT_EQ(reference.dual.a[r], da) << r;
        ASSERT_EQ(reference.dual.b[r], db) << r;
    }
    for (const bool by_columns : {false, true}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(by_columns ? "column-stored" : "row-stored") + ", threads " +
                         std::to_string(threads));
            const CountMatrix m =
                by_columns ? tessik::testing::column_matrix(entries, cols) : tessik::testing::row_matrix(entries, cols);
            oneapi::tbb::task_arena arena(threads);
            // Parallel loops started inside execute run in this arena, so at most the given number
            // of threads take part. The doubles must then match the reference to the last bit,
            // however the rows were divided among them.
            const Result got = arena.execute([&] { return run(m); });
            EXPECT_TRUE(same_bits(got.sums, reference.sums));
            EXPECT_TRUE(same_bits(got.means, reference.means));
            EXPECT_TRUE(same_bits(got.mv.mean, reference.mv.mean));
            EXPECT_TRUE(same_bits(got.mv.var, reference.mv.var));
            EXPECT_EQ(got.dual.a, reference.dual.a);
            EXPECT_EQ(got.dual.b, reference.dual.b);
        }
    }
}

} // namespace
} // namespace kompa
