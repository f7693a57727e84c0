#include "kompa/value_maps.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace kompa {
namespace {

double ln(double x) { return std::log(x); }
double ln1p(double x) { return std::log1p(x); }
double nan_at_zero(double) { return std::nan(""); }

TEST(ValueMaps, ScaleAxisPicksRowOrColumnFactor) {
    const ScaleAxis by_col(1, {2.0, 0.5});
    EXPECT_EQ(by_col.apply(3.0, 7, 0), 6.0);
    EXPECT_EQ(by_col.apply(4.0, 7, 1), 2.0);
    const ScaleAxis by_row(0, {2.0, 0.5});
    EXPECT_EQ(by_row.apply(4.0, 1, 99), 2.0);
    EXPECT_EQ(ScaleAxis(0, {0.0}).apply(5.0, 0, 0), 0.0);
}

TEST(ValueMaps, ScaleAxisChecksItsIndexAndAxis) {
    const ScaleAxis by_col(1, {2.0, 0.5});
    testsupport::expect_error<IndexOutOfRange>([&] { by_col.apply(1.0, 0, 2); }, "factor index 2 out of range");
    testsupport::expect_error<InvalidInput>([] { ScaleAxis(2, {1.0}); }, "axis must be 0 or 1");
}

TEST(ValueMaps, ScalarMapRequiresZeroToZero) {
    testsupport::expect_error_exact<InvalidMapFunction>([] { ScalarMap<>{ln}; }, "Function must map 0 to 0");
    testsupport::expect_error_exact<InvalidMapFunction>([] { ScalarMap<>{nan_at_zero}; }, "Function must map 0 to 0");
    const ScalarMap<> ok(ln1p);
    EXPECT_EQ(ok.apply(1.0, 0, 0), std::log1p(1.0));
    // A lambda type is accepted too (and inlined).
    const ScalarMap square([](double x) { return x * x; });
    EXPECT_EQ(square.apply(3.0, 0, 0), 9.0);
}

TEST(ValueMaps, NormalisationChainEvaluatesInOrder) {
    // x at (r, c) reads as f(x * a[c]) * b[r], each step rounded on its own.
    const std::vector<double> a = {0.1, 0.3, 0.7}, b = {1.0 / 3.0, 3.0};
    const auto chain = compose(
        compose(compose(compose(CountMap{}, ScaleAxis(1, a)), ScalarMap<>(ln1p)), ScaleAxis(0, b)), DoubleMap{});
    static_assert(std::is_same_v<decltype(chain)::Input, std::uint32_t>);
    static_assert(std::is_same_v<decltype(chain)::Output, double>);
    for (std::uint32_t x : {1u, 7u, 70000u}) {
        for (std::size_t r = 0; r < 2; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                const double scaled = static_cast<double>(x) * a[c];
                const double expected = std::log1p(scaled) * b[r];
                const double got = chain.apply(x, r, c);
                EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << x << " " << r << " " << c;
            }
        }
    }
}

TEST(ValueMaps, ColumnTabulatedGivesTheInnerMapsBits) {
    // Counts below the limit come from the table, the others from the inner
    // map; both must be the very doubles of the inner map, and a column past
    // the factors still fails as the inner map does.
    const std::vector<double> a = {0.1, 1.0 / 3.0, 0.7, 12345.678};
    const auto inner = compose(compose(CountMap{}, ScaleAxis(1, a)), ScalarMap<>(ln1p));
    const ColumnTabulated<decltype(inner)> tabulated(inner, a.size(), 8);
    const ColumnTabulated<decltype(inner)> copy = tabulated;
    const ColumnTabulated<decltype(inner)> untabulated(inner, a.size(), 0);
    EXPECT_EQ(untabulated.limit(), 0u);
    for (std::uint32_t x : {0u, 1u, 2u, 7u, 8u, 9u, 70000u}) {
        for (std::size_t c = 0; c < a.size(); ++c) {
            const double expected = inner.apply(x, 3, c);
            for (const auto* map : {&tabulated, &copy, &untabulated}) {
                const double got = map->apply(x, 3, c);
                EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << x << " " << c;
            }
        }
    }
    testsupport::expect_error<IndexOutOfRange>([&] { tabulated.apply(1u, 0, 4); }, "factor index 4 out of range");
}

TEST(ValueMaps, TransposeMapSwapsCoordinates) {
    const TransposeMap<ScaleAxis> t(ScaleAxis(0, {10.0, 20.0, 30.0}));
    // Row 0 of the transposed view is column 0 of the original; its factor
    // belongs to the original's row, which the view calls a column.
    EXPECT_EQ(t.apply(1.0, 0, 2), 30.0);
    EXPECT_EQ(t.apply(1.0, 5, 1), 20.0);
    const TransposeMap<TransposeMap<ScaleAxis>> twice(t);
    EXPECT_EQ(twice.apply(1.0, 2, 0), 30.0);
}

TEST(ValueMaps, SizeNormalizedDividesAndShares) {
    auto s = std::make_shared<const std::vector<double>>(std::vector<double>{2.0, 4.0});
    const SizeNormalized map(s);
    EXPECT_EQ(s.use_count(), 2);
    EXPECT_EQ(map.apply(3.0, 9, 0), 1.5);
    EXPECT_EQ(map.apply(3.0, 9, 1), 0.75);
    const SizeNormalized copy = map;
    EXPECT_EQ(copy.size_factors().get(), s.get()); // copies share the array
    testsupport::expect_error<IndexOutOfRange>([&] { map.apply(1.0, 0, 2); }, "column 2 out of range");
    const auto counts = compose(CountMap{}, map);
    EXPECT_EQ(counts.apply(5u, 0, 0), 2.5);
}

TEST(ValueMaps, CopiesOwnTheirFactors) {
    std::vector<double> factors = {2.0};
    const ScaleAxis original(0, factors);
    factors[0] = 100.0;
    const ScaleAxis clone = original;
    EXPECT_EQ(clone.apply(1.0, 0, 0), 2.0);
    EXPECT_NE(clone.factors().data(), original.factors().data());
}

} // namespace
} // namespace kompa
