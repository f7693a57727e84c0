/*
 * Checks the vector helpers on small inputs with hand-computed results, with emphasis on NaN,
 * infinities, empty vectors and whether the caller's data changes. Results that should be NaN go
 * through std::isnan, since NaN compares unequal even to itself.
 */
#include "server/nimbalmath/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace server::nimbalmath {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Quantile, InterpolatesBetweenRanks) {
    struct Case {
        std::vector<double> v;
        double q;
        double expected;
    };
    // {0, 10} at 0.99 has pos 0.99, so 0 * 0.01 + 10 * 0.99 = 9.9. {3, NaN, 1} sorts to NaN, 1, 3,
    // so its middle rank is 1.
    const Case cases[] = {
        {{3, 1, 2}, 0.5, 2}, {{1, 2, 3, 4}, 0.5, 2.5}, {{0, 10}, 0.99, 9.9},   {{5, -1, 7}, 0, -1}, {{5, -1, 7}, 1, 7},
        {{4}, 0.3, 4},       {{kNaN, 1, 3}, 1, 3},     {{3, kNaN, 1}, 0.5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_DOUBLE_EQ(Quantile(c.v, c.q), c.expected);
    }
    // NaN sorts first, so rank 0 is NaN although a number is present.
    EXPECT_TRUE(std::isnan(Quantile(std::vector<double>{2, kNaN}, 0)));
}

TEST(Quantile, LeavesItsInputAloneAndRefusesBadArguments) {
    const std::vector<double> v = {3, 1, 2};
    Quantile(v, 0.5);
    EXPECT_EQ(v, (std::vector<double>{3, 1, 2}));
    EXPECT_THROW(Quantile(std::vector<double>{}, 0.5), std::invalid_argument);
    EXPECT_THROW(Quantile(v, 1.5), std::invalid_argument);
    EXPECT_THROW(Quantile(v, kNaN), std::invalid_argument);
}

TEST(VectorAddScalar, InPlaceOrOnACopy) {
    DenseVector v = {1, 2};
    EXPECT_EQ(VectorAddScalar(v, false, 1), (DenseVector{2, 3}));
    EXPECT_EQ(v, (DenseVector{1, 2}));
    EXPECT_EQ(VectorAddScalar(v, true, 1), (DenseVector{2, 3}));
    EXPECT_EQ(v, (DenseVector{2, 3}));
    DenseVector empty;
    EXPECT_TRUE(VectorAddScalar(empty, false, 1).empty());
}

TEST(VectorLogs, FloatingPointRules) {
    DenseVector v = {8, 0, -1};
    // This call must leave v alone: the in-place call below needs the raw 8 to arrive at 3.
    const DenseVector logs = VectorLog2(v, false);
    EXPECT_EQ(v, (DenseVector{8, 0, -1}));
    EXPECT_EQ(logs[0], 3);
    EXPECT_EQ(logs[1], -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(logs[2]));
    VectorLog2(v, true);
    EXPECT_EQ(v[0], 3);

    // 1 + 1e-17 rounds to exactly 1 in a double, so a plain log(1 + x) would return 0 for the
    // third element.
    DenseVector w = {0, -1, 1e-17, std::exp(1.0) - 1};
    VectorLog1p(w);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(w[2], 1e-17);
    EXPECT_DOUBLE_EQ(w[3], 1);
}

TEST(VectorNaNToZero, ReplacesOnlyNaN) {
    // The negative infinity shows that only NaN is replaced, not every non-finite value.
    DenseVector v = {kNaN, 1, kNaN, -std::numeric_limits<double>::infinity()};
    VectorNaNToZero(v);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[3], -std::numeric_limits<double>::infinity());
    DenseVector empty;
    VectorNaNToZero(empty);
    EXPECT_TRUE(empty.empty());
}

} // namespace
} // namespace server::nimbalmath
