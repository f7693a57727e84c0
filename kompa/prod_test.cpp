/*
 * Checks sparse-times-dense products against a plain scalar reference, mostly by comparing result
 * bits instead of using a tolerance. Random entry lists are stored both by rows and by columns,
 * given a map, and multiplied under a temporarily forced kernel build. The reference walks the
 * same entry lists directly, so it shares no kernel code with the products under test, and two
 * tests also compare it with an ordinary Eigen product to guard against a mistake in the reference
 * itself. Other cases cover shape errors, accumulation into C, zero handling, thread counts, how
 * often the map is evaluated, and build selection.
 */
#include "kompa/prod.h"

#include "tessik/testing/count_matrices.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kompa {
namespace {

using tessik::testing::Entries;
using tessik::testing::same_bits;

// Lets the worked example keep the same sequence of maps as make_chain while its weights stay
// equal to the counts.
double identity(double x) { return x; }
double ln1p(double x) { return std::log1p(x); }

using Chain =
    ComposedMap<ComposedMap<ComposedMap<ComposedMap<CountMap, ScaleAxis>, ScalarMap<>>, ScaleAxis>, DoubleMap>;

/// The normalisation chain with awkward factors, so that any change in the
/// order or rounding of the arithmetic shows in the bits.
Chain make_chain(std::size_t rows, std::size_t cols, double (*fn)(double) = ln1p) {
    std::vector<double> a(cols), b(rows);
    for (std::size_t c = 0; c < cols; ++c) {
        // The factors cycle with period 7. Column 9 has 9 % 7 = 2 and so gets 1/3, which has no
        // exact binary form.
        a[c] = 1.0 / (1.0 + static_cast<double>(c % 7));
    }
    for (std::size_t r = 0; r < rows; ++r) {
        // The factors run from about 0.1 to 0.5 with period 5. Row 7 has 7 % 5 = 2 and gets 0.1 ×
        // 3, which rounds to slightly more than 0.3.
        b[r] = 0.1 * static_cast<double>(1 + r % 5);
    }
    // Column factors sit inside fn and row factors outside it, so the two cannot be swapped or
    // merged. A count of 3 at row 7, column 9 becomes 3 × 1/3 = 1, then log1p(1) ≈ 0.693, then
    // about 0.208 after the row factor. The vector lengths fix the valid indices: columns below
    // cols for a, rows below rows for b.
    return compose(compose(compose(compose(CountMap{}, ScaleAxis(1, a)), ScalarMap<>(fn)), ScaleAxis(0, b)),
                   DoubleMap{});
}

// The fixed seed makes a run repeatable. Values are drawn row by row, so the same seed with a
// different column count gives a different matrix, not a wider copy of the first. A zero column
// count draws nothing.
RowMatrix random_dense(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    RowMatrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        for (Eigen::Index c = 0; c < m.cols(); ++c) {
            m(r, c) = u(rng);
        }
    }
    return m;
}

/// C = A·B computed the way every kernel must: for each output element, the
/// contributions w × B[k, c] in ascending k, each multiply and add rounded.
template <class Map_>
void reference_accumulate(const std::vector<Entries>& rows, const Map_& map, const RowMatrix& b, RowMatrix& c) {
    // Entries are taken in their stored order and nothing here sorts them, so each list must
    // already be ascending for the additions to happen in ascending k.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t e = 0; e < rows[i].indices.size(); ++e) {
            // The test is on the count, not on the mapped weight. A stored zero is skipped before
            // the map runs, whereas a non-zero count whose weight is 0 still goes through the
            // update, which matters when B holds NaN or infinity.
            if (rows[i].values[e] == 0) {
                continue;
            }
            const std::size_t k = rows[i].indices[e];
            const double w = map.apply(rows[i].values[e], i, k);
            for (Eigen::Index col = 0; col < b.cols(); ++col) {
                const double prod = w * b(static_cast<Eigen::Index>(k), col);
                c(static_cast<Eigen::Index>(i), col) = c(static_cast<Eigen::Index>(i), col) + prod;
            }
        }
    }
}

template <class Map_>
RowMatrix reference_product(const std::vector<Entries>& rows, const Map_& map, const RowMatrix& b) {
    // Starts from zero just as multiply does, so both sides perform the same first addition and
    // their bits can be compared.
    RowMatrix c = RowMatrix::Zero(static_cast<Eigen::Index>(rows.size()), b.cols());
    reference_accumulate(rows, map, b, c);
    return c;
}

/// The dense values of A through its map.
template <class Map_>
RowMatrix dense_values(const std::vector<Entries>& rows, std::size_t cols, const Map_& map) {
    RowMatrix d = RowMatrix::Zero(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t e = 0; e < rows[i].indices.size(); ++e) {
            // Stored zeros and absent entries both stay 0 in the dense form, even under a map that
            // would not send zero to zero. This matches the skip in reference_accumulate.
            if (rows[i].values[e] != 0) {
                d(static_cast<Eigen::Index>(i), rows[i].indices[e]) =
                    map.apply(rows[i].values[e], i, rows[i].indices[e]);
            }
        }
    }
    return d;
}

std::vector<KernelBuild> supported_builds() {
    std::vector<KernelBuild> out;
    for (const KernelBuild b : {KernelBuild::Baseline, KernelBuild::Avx, KernelBuild::AvxFma}) {
        // Builds the processor cannot run are left out, because forcing one is an error. Baseline
        // is expected to be supported everywhere, as DispatchFollowsTheProcessor checks, so the
        // loops over this list have at least one build to test.
        if (kernel_build_supported(b)) {
            out.push_back(b);
        }
    }
    return out;
}

/// How B and C are laid out in memory for one product.
enum class Operands { Contiguous, StridedB, ColumnMajorC };

/// C := 0 + A·B with the given operand layout; returns C as row-major.
template <class Map_>
RowMatrix multiply(const AdaptiveMat<Map_>& a, const RowMatrix& b, Operands operands) {
    // Uses the logical row count, so a transposed view gets a C with as many rows as the stored
    // matrix has columns.
    const Eigen::Index rows = static_cast<Eigen::Index>(a.rows());
    if (operands == Operands::ColumnMajorC) {
        ColMatrix c = ColMatrix::Zero(rows, b.cols());
        mat_densemat_mult(a, b, c);
        // Returning converts to row-major order. Only the placement in memory changes, so one
        // expected matrix serves all three operand layouts.
        return c;
    }
    RowMatrix c = RowMatrix::Zero(rows, b.cols());
    if (operands == Operands::StridedB) {
        const ColMatrix b_cm = b; // the same values with row stride 1
        mat_densemat_mult(a, b_cm, c);
    } else {
        mat_densemat_mult(a, b, c);
    }
    return c;
}

TEST(Prod, ColumnKernelWorkedExample) {
    // Codes 0, 3, 15, 1 (bytes 0x30, 0x1F, 0x00) and the overflow entry
    // (position 2, count 40).
    const std::vector<std::uint32_t> values = {3, 40, 1}, indices = {1, 2, 3};
    const Dense4 v = Dense4::construct(4, values, std::span<const std::uint32_t>(indices));
    // Two codes share a byte, with the even position in the low half: 0 and 3 give 0x30, 15 and 1
    // give 0x1F. Code 15 marks a count kept in the overflow list, since 40 does not fit in four
    // bits.
    ASSERT_EQ(std::vector<std::uint8_t>(v.codes().begin(), v.codes().end()),
              (std::vector<std::uint8_t>{0x30, 0x1F, 0x00}));
    // The vector is treated as column 0 of a 4 by 1 matrix, hence one column factor and four row
    // factors. With all of them 1, each weight is the count itself.
    const std::vector<double> ones_a(1, 1.0), ones_b(4, 1.0);
    const auto unit = compose(
        compose(compose(compose(CountMap{}, ScaleAxis(1, ones_a)), ScalarMap<>(identity)), ScaleAxis(0, ones_b)),
        DoubleMap{});
    for (const KernelBuild build : supported_builds()) {
        SCOPED_TRACE(std::string(kernel_build_name(build)));
        const ScopedKernelBuild forced(build);
        const double x[2] = {1.0, 2.0};
        RowMatrix c = RowMatrix::Zero(4, 2);
        colvec_mulacc_dense_rowmaj(v, 0, unit, VecView<const double>{x, 2, 1}, mutable_view_of(c));
        RowMatrix expected(4, 2);
        // Each row is its count times x = (1, 2), so the overflow count 40 gives 40 and 80, and
        // the absent position 0 leaves its row at zero. These small integers are exact in double,
        // so plain equality is enough.
        expected << 0, 0, 3, 6, 40, 80, 1, 2;
        EXPECT_EQ(c, expected);
    }
}

TEST(Prod, ShapeChecksComeFirst) {
    // A matrix with no rows gives a kernel nothing to do, so the error expected below can only
    // come from a shape check made before the work starts.
    const CountMatrix empty(0, 5, {});
    RowMatrix b = RowMatrix::Zero(4, 2), c = RowMatrix::Zero(0, 2);
    testsupport::expect_error_exact<DimensionMismatch>([&] { mat_densemat_mult(empty, b, c); }, "Dimension mismatch");
    RowMatrix b5 = RowMatrix::Ones(5, 2);
    mat_densemat_mult(empty, b5, c); // no stored vectors: nothing to do

    const auto entries = tessik::testing::random_rows(3, 5, 0.6, 7);
    for (const bool by_columns : {false, true}) {
        SCOPED_TRACE(by_columns ? "column-stored" : "row-stored");
        const CountMatrix a =
            by_columns ? tessik::testing::column_matrix(entries, 5) : tessik::testing::row_matrix(entries, 5);
        // A is 3 by 5 and B has two columns, so C must be 3 by 2. Each of the first two matrices
        // breaks just one dimension, which tests the row check and the column check separately.
        RowMatrix wrong_rows = RowMatrix::Zero(4, 2), wrong_cols = RowMatrix::Zero(3, 3), ok = RowMatrix::Zero(3, 2);
        testsupport::expect_error_exact<DimensionMismatch>([&] { mat_densemat_mult(a, b, ok); }, "Dimension mismatch");
        testsupport::expect_error_exact<DimensionMismatch>([&] { mat_densemat_mult(a, b5, wrong_rows); },
                                                           "Dimension mismatch");
        testsupport::expect_error_exact<DimensionMismatch>([&] { mat_densemat_mult(a, b5, wrong_cols); },
                                                           "Dimension mismatch");
        EXPECT_TRUE(ok.isZero());
    }
    // A kernel handed a vector one longer than C has rows stops before
    // writing anything.
    const AdaptiveVec v(4, std::vector<std::uint32_t>{1, 2}, std::vector<std::uint32_t>{0, 3});
    // A fill of 7 instead of 0 makes a stray write visible whether the kernel overwrites or adds.
    RowMatrix c3 = RowMatrix::Constant(3, 2, 7.0);
    const double x[2] = {1.0, 1.0};
    v.visit([&](const auto& layout) {
        testsupport::expect_error_exact<DimensionMismatch>(
            [&] {
                colvec_mulacc_dense_rowmaj(layout, 0, CountMap{}, VecView<const double>{x, 2, 1}, mutable_view_of(c3));
            },
            "Dimension mismatch");
        // Here the vector acts as a row of A with four positions, so B would need four rows. The
        // output has the right width, leaving B's row count as the only mismatch.
        RowMatrix b3 = RowMatrix::Ones(3, 2);
        RowMatrix y = RowMatrix::Zero(1, 2);
        testsupport::expect_error_exact<DimensionMismatch>(
            [&] { vec_mulacc_dense_rowmaj(layout, 0, CountMap{}, view_of(b3), mutable_view_of(y).row(0)); },
            "Dimension mismatch");
    });
    EXPECT_TRUE((c3.array() == 7.0).all());
}

TEST(Prod, RandomProductsMatchTheReferenceBitForBit) {
    // Every layout (forced, and as chosen), every block width, both storage
    // orientations, every processor build and every operand layout give the
    // reference bits; the reference itself agrees with a dense Eigen product.
    const std::size_t rows = 37, cols = 300;
    const auto entries = tessik::testing::random_rows(rows, cols, 0.08, 2024);
    const auto chain = make_chain(rows, cols);
    const RowMatrix dense = dense_values(entries, cols, chain);
    std::vector<std::optional<VecLayout>> layouts = {std::nullopt};
    // Relies on the layout tags being 0 to 4. If a layout is added, this bound and the one in
    // ZeroWeightsUpdateButStoredZerosDoNot must grow, or the new layout is only tested when it
    // happens to be chosen.
    for (int tag = 0; tag < 5; ++tag) {
        layouts.emplace_back(static_cast<VecLayout>(tag));
    }
    std::uint64_t seed = 1;
    // Widths at and next to 4, 8 and 16 exercise full blocks as well as leftovers: 17 is 16 + 1,
    // and 33 is 2 × 16 + 1. Width 0 checks that an empty product is accepted.
    for (const std::size_t p : {0, 1, 3, 4, 7, 8, 15, 16, 17, 33}) {
        const RowMatrix b = random_dense(cols, p, seed++);
        const RowMatrix expected = reference_product(entries, chain, b);
        // Eigen may add the terms in another order, so this comparison needs a tolerance. The p ==
        // 0 clause accepts the empty product whatever isApprox reports for it.
        ASSERT_TRUE(expected.isApprox(dense * b, 1e-12) || p == 0);
        for (const auto& layout : layouts) {
            const CountMatrix by_rows = tessik::testing::row_matrix(entries, cols, layout);
            const CountMatrix by_cols = tessik::testing::column_matrix(entries, cols, layout);
            for (const KernelBuild build : supported_builds()) {
                const ScopedKernelBuild forced(build);
                for (const Operands operands : {Operands::Contiguous, Operands::StridedB, Operands::ColumnMajorC}) {
                    SCOPED_TRACE("p " + std::to_string(p) + ", layout " +
                                 (layout ? std::to_string(static_cast<int>(*layout)) : std::string("chosen")) +
                                 ", build " + std::string(kernel_build_name(build)) + ", operands " +
                                 std::to_string(static_cast<int>(operands)));
                    // ASSERT ends the test at the first mismatch. With 10 widths, 6 layout
                    // choices, up to 3 builds, 3 operand layouts and 2 orientations there can be
                    // 1080 comparisons, and one fault could otherwise flood the log.
                    ASSERT_TRUE(same_bits(multiply(by_rows.with_map(chain), b, operands), expected));
                    ASSERT_TRUE(same_bits(multiply(by_cols.with_map(chain), b, operands), expected));
                }
            }
        }
    }
}

TEST(Prod, WideOperandsAreTiledWithoutChangingTheBits) {
    // B and C tall enough to be worked through in several cache tiles, rows
    // with more entries per tile than one buffered batch, widths with one
    // register chunk and a part of the next.
    const std::size_t rows = 20, cols = 20000;
    const auto entries = tessik::testing::random_rows(rows, cols, 0.3, 31);
    const auto chain = make_chain(rows, cols);
    const CountMatrix by_rows = tessik::testing::row_matrix(entries, cols);
    const CountMatrix by_cols = tessik::testing::column_matrix(entries, cols);
    for (const std::size_t p : {33, 40}) {
        SCOPED_TRACE(p);
        // At width 33, B takes 20000 × 33 × 8 bytes, about 5.3 MB. In the transposed products
        // below, C has the 20000 rows instead, so each operand is the tall one in turn.
        const RowMatrix b = random_dense(cols, p, p);
        const RowMatrix expected = reference_product(entries, chain, b);
        const RowMatrix q = random_dense(rows, p, p + 1);
        // The entry lists are now indexed by column first, and TransposeMap swaps the indices back
        // before calling the chain. Without it, the chain would look up a row factor by a column
        // index as large as 19999, although it has only 20 row factors.
        const RowMatrix expected_t =
            reference_product(tessik::testing::to_columns(entries, cols), TransposeMap<Chain>(chain), q);
        for (const KernelBuild build : supported_builds()) {
            const ScopedKernelBuild forced(build);
            EXPECT_TRUE(same_bits(multiply(by_rows.with_map(chain), b, Operands::Contiguous), expected));
            EXPECT_TRUE(same_bits(multiply(by_cols.with_map(chain), b, Operands::Contiguous), expected));
            EXPECT_TRUE(same_bits(multiply(t(by_rows.with_map(chain)), q, Operands::Contiguous), expected_t));
            EXPECT_TRUE(same_bits(multiply(t(by_cols.with_map(chain)), q, Operands::Contiguous), expected_t));
        }
    }
}

TEST(Prod, TransposedViewsOfBothStoragesAgree) {
    // t() of a row-stored matrix runs the column kernels with TransposeMap;
    // t() of a column-stored one runs the row kernels. Both equal Aᵀ·B.
    const std::size_t rows = 50, cols = 400;
    const auto entries = tessik::testing::random_rows(rows, cols, 0.1, 99);
    const auto chain = make_chain(rows, cols);
    const CountMatrix by_rows = tessik::testing::row_matrix(entries, cols);
    const CountMatrix by_cols = tessik::testing::column_matrix(entries, cols);
    const RowMatrix b = random_dense(rows, 24, 5);
    const RowMatrix dense = dense_values(entries, cols, chain);
    const auto tmap = TransposeMap<Chain>(chain);
    const RowMatrix expected = reference_product(tessik::testing::to_columns(entries, cols), tmap, b);
    // The dense values were mapped before being transposed, so this product does not use
    // TransposeMap. It can expose a swapped index that the reference and the kernels would
    // otherwise share.
    ASSERT_TRUE(expected.isApprox(dense.transpose() * b, 1e-12));
    for (const KernelBuild build : supported_builds()) {
        SCOPED_TRACE(std::string(kernel_build_name(build)));
        const ScopedKernelBuild forced(build);
        for (const Operands operands : {Operands::Contiguous, Operands::StridedB, Operands::ColumnMajorC}) {
            EXPECT_TRUE(same_bits(multiply(t(by_rows.with_map(chain)), b, operands), expected));
            EXPECT_TRUE(same_bits(multiply(t(by_cols.with_map(chain)), b, operands), expected));
        }
    }
}

TEST(Prod, ThreadCountDoesNotChangeTheBits) {
    const std::size_t rows = 400, cols = 3000;
    const auto entries = tessik::testing::random_rows(rows, cols, 0.05, 11);
    const auto chain = make_chain(rows, cols);
    const RowMatrix b = random_dense(cols, 16, 3);
    const RowMatrix expected = reference_product(entries, chain, b);
    const CountMatrix by_rows = tessik::testing::row_matrix(entries, cols);
    const CountMatrix by_cols = tessik::testing::column_matrix(entries, cols);
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        // Work started inside execute runs in this arena, which caps the number of threads taking
        // part. The count is an upper limit, so a smaller machine may use fewer than 8.
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
            EXPECT_TRUE(same_bits(multiply(by_rows.with_map(chain), b, Operands::Contiguous), expected));
            EXPECT_TRUE(same_bits(multiply(by_cols.with_map(chain), b, Operands::Contiguous), expected));
        });
    }
}

TEST(Prod, AccumulatesIntoC) {
    const auto entries = tessik::testing::random_rows(6, 20, 0.5, 1);
    const CountMatrix a = tessik::testing::row_matrix(entries, 20);
    const RowMatrix b = random_dense(20, 5, 2);
    RowMatrix c = RowMatrix::Zero(6, 5);
    mat_densemat_mult(a, b, c);
    // Copies the result of the first product, so the reference continues from the same starting
    // bits as the second product does.
    RowMatrix expected = c;
    reference_accumulate(entries, a.map(), b, expected); // added on top, never cleared
    mat_densemat_mult(a, b, c);
    EXPECT_TRUE(same_bits(c, expected));
    // Only approximate: adding the terms one by one onto an earlier total rounds differently from
    // doubling a finished sum.
    EXPECT_TRUE(c.isApprox(2 * reference_product(entries, a.map(), b)));
    // p = 0: nothing to update and nothing to fail.
    RowMatrix b0(20, 0), c0(6, 0);
    mat_densemat_mult(a, b0, c0);
}

TEST(Prod, ZeroWeightsUpdateButStoredZerosDoNot) {
    // Row 0 has a count whose weight is 0 (row factor 0) against a NaN in B:
    // the update still happens, so NaN reaches C. Row 1 stores a zero count
    // at the same column: it never touches C.
    std::vector<Entries> entries(2);
    entries[0] = {{1}, {5}};
    // Row 1 keeps the factor 1, so the skipped zero count is the only thing protecting its result.
    // Multiplying it out would give 0 × NaN = NaN.
    entries[1] = {{1}, {0}};
    RowMatrix b = RowMatrix::Ones(3, 2);
    b(1, 0) = std::numeric_limits<double>::quiet_NaN();
    // Zero times infinity is also NaN, so both columns of row 0 must turn NaN. A kernel that
    // skipped zero weights would leave 0 there.
    b(1, 1) = std::numeric_limits<double>::infinity();
    for (const bool by_columns : {false, true}) {
        for (int tag = 0; tag < 5; ++tag) {
            SCOPED_TRACE(std::to_string(by_columns) + " " + std::to_string(tag));
            const auto layout = static_cast<VecLayout>(tag);
            const CountMatrix a = by_columns ? tessik::testing::column_matrix(entries, 3, layout)
                                             : tessik::testing::row_matrix(entries, 3, layout);
            const auto zero_row = compose_map(a, ScaleAxis(0, {0.0, 1.0}));
            for (const KernelBuild build : supported_builds()) {
                const ScopedKernelBuild forced(build);
                RowMatrix c = RowMatrix::Zero(2, 2);
                mat_densemat_mult(zero_row, b, c);
                EXPECT_TRUE(std::isnan(c(0, 0)) && std::isnan(c(0, 1)));
                EXPECT_EQ(c(1, 0), 0.0);
                EXPECT_EQ(c(1, 1), 0.0);
            }
        }
    }
}

/// A map that counts its evaluations.
struct CountingMap {
    using Input = double;
    using Output = double;
    // Held by shared pointer so that copies of the map add to one counter the test can read. It is
    // atomic because a product may evaluate the map on several threads.
    std::shared_ptr<std::atomic<std::size_t>> calls = std::make_shared<std::atomic<std::size_t>>(0);
    double apply(double v, std::size_t, std::size_t) const {
        // Relaxed order is enough, because only the total matters and it is read after the product
        // has returned.
        calls->fetch_add(1, std::memory_order_relaxed);
        return v;
    }
};

TEST(Prod, MapIsEvaluatedOncePerNonZero) {
    const std::size_t rows = 120, cols = 900;
    auto entries = tessik::testing::random_rows(rows, cols, 0.1, 8);
    entries[3] = {};                     // an empty row
    entries[4] = {{0, 1, 2}, {0, 0, 0}}; // stored zeros only
    std::size_t nonzero = 0;
    for (const Entries& e : entries) {
        for (const std::uint32_t v : e.values) {
            // Counted from the final lists, after rows 3 and 4 were replaced, so the total matches
            // what the matrices really store.
            nonzero += v != 0;
        }
    }
    const RowMatrix b = random_dense(cols, 8, 1);
    for (const bool by_columns : {false, true}) {
        SCOPED_TRACE(by_columns);
        const CountMatrix a =
            by_columns ? tessik::testing::column_matrix(entries, cols) : tessik::testing::row_matrix(entries, cols);
        const CountingMap counting;
        const auto view = a.with_map(counting);
        RowMatrix c = RowMatrix::Zero(static_cast<Eigen::Index>(rows), 8);
        mat_densemat_mult(view, b, c);
        // B has 8 columns, so a kernel that recomputed the weight for each column would report up
        // to eight times this number. One that mapped stored zeros would exceed it by at least the
        // three in row 4.
        EXPECT_EQ(counting.calls->load(), nonzero);
        EXPECT_TRUE(c.row(3).isZero() && c.row(4).isZero());
    }
}

TEST(Prod, DispatchFollowsTheProcessor) {
    const KernelBuild detected = detected_kernel_build();
    // Also depends on no forced build being left active by an earlier test in the same process.
    EXPECT_EQ(active_kernel_build(), detected);
    EXPECT_TRUE(kernel_build_supported(KernelBuild::Baseline));
    {
        const ScopedKernelBuild forced(KernelBuild::Baseline);
        EXPECT_EQ(active_kernel_build(), KernelBuild::Baseline);
    }
    EXPECT_EQ(active_kernel_build(), detected);
    // The refusal can only be provoked on a processor without this build. Elsewhere the block is
    // skipped and the test still passes.
    if (!kernel_build_supported(KernelBuild::AvxFma)) {
        testsupport::expect_error<InvalidInput>([] { force_kernel_build(KernelBuild::AvxFma); }, "cannot run");
    }
}

} // namespace
} // namespace kompa
