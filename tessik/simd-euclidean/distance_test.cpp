/*
 * Checks the distance functions against a plain reference sum, hand-computed Pearson cases and the
 * triangle inequality. Inputs are fixed or generated deterministically, and the tests share no
 * state.
 */
#include "tessik/simd-euclidean/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tessik::simd_euclidean {
namespace {

TEST(Euclidean, MatchesThePlainSumAtEveryLaneLayout) {
    // Lengths below, at and above the two-lane and four-lane boundaries.
    for (std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 33u}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n), y(n);
        double expected = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = 0.5 * static_cast<double>(i) - 3.0;
            y[i] = std::sin(static_cast<double>(i));
            expected += (x[i] - y[i]) * (x[i] - y[i]);
        }
        // The lanes add the terms in a different order than the reference and so round
        // differently, hence a tolerance that grows with the sum; the 1.0 keeps it above zero for
        // n = 0.
        EXPECT_NEAR(squared_euclidean(x, y), expected, 1e-12 * (1.0 + expected));
        EXPECT_NEAR(euclidean(x, y), std::sqrt(expected), 1e-12 * (1.0 + expected));
    }
    const std::vector<double> a{0.0, 0.0}, b{3.0, 4.0};
    // 9 + 16 = 25 and its root are exact in doubles, so no tolerance is needed.
    EXPECT_EQ(euclidean(a, b), 5.0);
}

TEST(Pearson, EdgeCasesAndSearchForm) {
    struct Case {
        const char* name;
        std::vector<double> x, y;
        double expected;
    };
    const Case cases[] = {
        {"two constants", {2, 2, 2}, {5, 5, 5}, 0.0},        {"constant and varying", {1, 1, 1}, {1, 2, 3}, 1.0},
        {"anti-correlated", {1, 2, 3}, {3, 2, 1}, 2.0},      {"correlated", {1, 2, 3}, {2, 4, 6}, 0.0},
        {"orthogonal", {1, -1, 1, -1}, {1, 1, -1, -1}, 1.0}, {"empty", {}, {}, 0.0},
    };
    // For the anti-correlated pair the deviations are (-1, 0, 1) and (1, 0, -1), so s_xy = -2,
    // s_xx = s_yy = 2 and the distance is 1 + 2/2 = 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(pearson(c.x, c.y), c.expected, 1e-15);
        EXPECT_NEAR(pearson_correction(pearson_search(c.x, c.y)), pearson(c.x, c.y), 1e-15);
    }
    // r = 0.5 exactly: x = (1, 0, -1, 0), y = (1, 1, -1, -1) / ... computed by hand:
    // s_xy = 2, s_xx = 2, s_yy = 4 → 1 − 2/√8.
    EXPECT_NEAR(pearson(std::vector<double>{1, 0, -1, 0}, std::vector<double>{1, 1, -1, -1}),
                1.0 - 2.0 / std::sqrt(8.0), 1e-15);
}

TEST(Pearson, SearchDistanceObeysTheTriangleInequality) {
    // Deterministic pseudo-random rows; the square root of the Pearson
    // distance is a metric, the distance itself is not.
    std::vector<std::vector<double>> rows;
    unsigned s = 12345;
    for (int r = 0; r < 30; ++r) {
        std::vector<double> row(6);
        for (double& v : row) {
            s = s * 1103515245u + 12345u;
            // Dropping the low 8 bits of a 32-bit value leaves 24, and dividing by 2^24 puts v in
            // [0, 1).
            v = static_cast<double>(s >> 8) / 16777216.0;
        }
        rows.push_back(row);
    }
    for (const auto& a : rows) {
        for (const auto& b : rows) {
            for (const auto& c : rows) {
                // The slack absorbs rounding, which matters when b equals a or c and the two sides
                // nearly coincide.
                EXPECT_LE(pearson_search(a, c), pearson_search(a, b) + pearson_search(b, c) + 1e-12);
            }
        }
    }
}

} // namespace
} // namespace tessik::simd_euclidean
