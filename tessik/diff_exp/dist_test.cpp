#include "tessik/diff_exp/dist.h"

#include "tessik/cephes/gamma.h"
#include "tessik/core/error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ios>
#include <limits>
#include <vector>

namespace {

using namespace tessik::diff_exp;

double relative_error(double got, double want) { return want == 0.0 ? std::fabs(got) : std::fabs((got - want) / want); }

struct ExactCase {
    std::uint64_t a;
    std::uint64_t b;
    double dispersion;
    double size_a;
    double size_b;
    double want;
};

TEST(ExactTest, MatchesDirectNegativeBinomialSums) {
    // Expected values: python3-mpmath at 50 digits, summing the products of
    // the two negative-binomial probabilities NB(k; size r*s_A, prob
    // r/(mu + r)) * NB(T - k; r*s_B, same prob) with r = 1/dispersion and
    // mu = 3, over the splits k no more likely than the observed one, divided
    // by the sum over all splits (the p-value does not depend on mu).
    const ExactCase cases[] = {
        {3, 10, 0.5, 2.0, 7.5, 0.7838868584141109},      {0, 7, 0.2, 1.3, 4.1, 0.4208450673131482},
        {12, 1, 1.5, 3.0, 3.5, 0.07888857502568475},     {40, 60, 0.05, 10.0, 12.0, 0.3648665968413876},
        {5, 0, 0.8, 0.7, 9.2, 0.0001487476852756296},    {150, 30, 0.3, 25.0, 8.0, 0.1607203885793468},
        {1, 3000, 0.1, 1.5, 600.0, 0.03214994580216685}, {300, 2500, 2.0, 40.0, 310.0, 0.9186296361133447},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        const double got = sseq_exact_test(c.a, c.b, c.dispersion, c.size_a, c.size_b);
        EXPECT_LE(relative_error(got, c.want), 1e-12) << got;
    }
}

// The exact test as a one-array computation: all T + 1 log-probabilities
// kept at once. The constant-memory form must give the same bits.
double exact_test_with_array(std::uint64_t a, std::uint64_t b, double dispersion, double size_a, double size_b) {
    const std::uint64_t total = a + b;
    const double r = 1.0 / dispersion;
    const double n_a = r * size_a;
    const double n_b = r * size_b;
    namespace cephes = tessik::cephes;
    std::vector<double> v(total + 1);
    for (std::uint64_t k = 0; k <= total; ++k) {
        const double kd = static_cast<double>(k);
        const double rest = static_cast<double>(total - k);
        v[k] = (cephes::gammaln(n_a + kd) + cephes::gammaln(n_b + rest)) -
               (cephes::gammaln(kd + 1.0) + cephes::gammaln(rest + 1.0));
    }
    double g = -std::numeric_limits<double>::infinity();
    double w = g;
    for (double x : v) {
        g = x > g ? x : g;
        w = (x <= v[a] && x > w) ? x : w;
    }
    double s = 0.0;
    double n = 0.0;
    for (double x : v) {
        if (x <= v[a]) {
            s += std::exp(x - w);
        }
        n += std::exp(x - g);
    }
    return std::exp((std::log(s) + w) - (g + std::log(n)));
}

TEST(ExactTest, ConstantMemoryFormGivesTheOneArrayResultBitForBit) {
    const ExactCase cases[] = {
        {3, 10, 0.5, 2.0, 7.5, 0}, // values kept between the passes
        {20, 9000, 0.7, 2.0, 950.0, 0},
        {30001, 35535, 0.25, 300.0, 355.0, 0}, // T = 65536: recomputed
        {50, 70000, 0.1, 5.0, 9000.0, 0},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(sseq_exact_test(c.a, c.b, c.dispersion, c.size_a, c.size_b),
                  exact_test_with_array(c.a, c.b, c.dispersion, c.size_a, c.size_b));
    }
}

TEST(ExactTest, LargeTotalsSkipOnlyTermsThatAreExactlyZero) {
    // Totals whose splits mostly lie far below the largest: the skipping walk
    // must still give the one-array result bit for bit. The cancellation hook
    // runs once per stretch or block of the walk, which counts its work.
    struct Case {
        ExactCase c;
        std::size_t most_checks;
    };
    const Case cases[] = {
        {{400000, 0, 0.01, 3000.0, 9000.0, 0}, 4000}, // saturated in A, none in B
        {{0, 300000, 0.02, 50.0, 80000.0, 0}, 4000},
        {{150000, 150000, 0.001, 5000.0, 5000.0, 0}, 4000}, // the observed split at the top
        {{99000, 1000, 0.5, 2.0, 2.0, 0}, 4000},            // wide: nearly every split counts
    };
    for (const Case& k : cases) {
        const ExactCase& c = k.c;
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        std::size_t checks = 0;
        const double got = sseq_exact_test(c.a, c.b, c.dispersion, c.size_a, c.size_b, [&] { ++checks; });
        EXPECT_EQ(got, exact_test_with_array(c.a, c.b, c.dispersion, c.size_a, c.size_b));
        EXPECT_LE(checks, k.most_checks);
    }
}

TEST(ExactTest, OneSaturatedCountEndsAndCanBeCancelled) {
    // A count at the limit of the exact test in one group, none in the other:
    // some 4 * 10^9 splits, of which only those near the likeliest count.
    std::size_t checks = 0;
    const double p = sseq_exact_test(kMaxExactTestTotal, 0, 0.001, 100000.0, 300000.0, [&] { ++checks; });
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    EXPECT_LE(checks, 200000u);
    // A hook that throws ends the test with its exception, directly or
    // through the per-feature choice of test.
    struct Stop {};
    std::size_t calls = 0;
    auto stop_after_ten = [&] {
        if (++calls > 10) {
            throw Stop{};
        }
    };
    EXPECT_THROW(sseq_exact_test(kMaxExactTestTotal, 0, 1.0, 2.0, 2.0, stop_after_ten), Stop);
    calls = 0;
    const PValueContext context{kBigCountThreshold, 2.0, 2.0};
    EXPECT_THROW(sseq_p_value(kMaxExactTestTotal, 0, 1.0, 1.0, true, context, stop_after_ten), Stop);
}

TEST(ExactTest, DegenerateInputsGiveOne) {
    EXPECT_EQ(sseq_exact_test(0, 0, 0.5, 1.0, 2.0), 1.0);
    EXPECT_EQ(sseq_exact_test(4, 9, 0.0, 1.0, 2.0), 1.0);
    EXPECT_EQ(sseq_exact_test(4, 9, 0.5, 0.0, 2.0), 1.0);
    EXPECT_EQ(sseq_exact_test(4, 9, 0.5, 1.0, 0.0), 1.0);
    // NaN is not 0: the test runs and answers NaN.
    EXPECT_TRUE(std::isnan(sseq_exact_test(4, 9, std::nan(""), 1.0, 2.0)));
}

TEST(ExactTest, ObservedSplitAlwaysCounts) {
    // The most likely split gives 1 up to rounding; a very unlikely one
    // still gives a positive p-value.
    EXPECT_NEAR(sseq_exact_test(5, 5, 0.3, 2.0, 2.0), 1.0, 1e-12);
    const double unlikely = sseq_exact_test(60, 0, 0.01, 1.0, 1.0);
    EXPECT_GT(unlikely, 0.0);
    EXPECT_LT(unlikely, 1e-10);
}

TEST(ExactTest, RefusesTotalsBeyondItsLimit) {
    // The test walks every split of the total; a total past 2^32 - 1 cannot
    // come from real counts and would run for hours.
    testsupport::expect_error<tessik::QueryError>([] { sseq_exact_test(5, 4294967295u, 0.5, 1.0, 1.0); },
                                                  "exceeds the limit of the exact test (4294967295)");
    testsupport::expect_error<tessik::QueryError>(
        [] {
            sseq_p_value(1, 5000000000u, 1.0, 0.5, true, PValueContext{900, 1.0, 1.0});
        },
        "count total 1 + 5000000000 of a feature");
}

TEST(SseqPValue, ChoosesTheTestByBothSumsAndTheUsedFlag) {
    const PValueContext context{kBigCountThreshold, 120.0, 140.0};
    const double mean = 8.0;
    const double dispersion = 0.2;
    struct Case {
        std::uint64_t a;
        std::uint64_t b;
        bool used;
        bool beta;
    };
    const Case cases[] = {
        {901, 901, true, true},
        {901, 900, true, false},
        {900, 5000, true, false},
        {901, 901, false, false},               // not tested: always the exact test
        {5000000000u, 6000000000u, true, true}, // no limit for the approximation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << (c.used ? " used" : " unused"));
        const double want = c.beta ? sseq_beta_approximation(c.a, c.b, mean, dispersion, 120.0, 140.0)
                                   : sseq_exact_test(c.a, c.b, dispersion, 120.0, 140.0);
        EXPECT_EQ(sseq_p_value(c.a, c.b, mean, dispersion, c.used, context), want);
    }
}

TEST(BetaApproximation, MatchesDoubledBetaTail) {
    // Expected: alpha = mu s_A/(phi mu + 1), beta = (s_B/s_A) alpha; the
    // median m of Beta(alpha, beta) and the regularised incomplete beta
    // integral from python3-mpmath at 50 digits (bisection for m, a
    // continued fraction for I); then 2 I_e(alpha, beta) with e = (a+0.5)/T
    // when m > e, else 2 I_f(beta, alpha) with f = (b+0.5)/T.
    struct Case {
        std::uint64_t a, b;
        double mean, dispersion, size_a, size_b, want;
    };
    const Case cases[] = {
        {1500, 2400, 12.0, 0.2, 100.0, 150.0, 0.3552866591847991},
        {1800, 2100, 3.0, 0.05, 800.0, 900.0, 0.23381656610821266},
        {950, 20000, 4.0, 0.5, 300.0, 2000.0, 2.471789483677983e-77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        const double got = sseq_beta_approximation(c.a, c.b, c.mean, c.dispersion, c.size_a, c.size_b);
        EXPECT_LE(relative_error(got, c.want), 1e-10) << got;
    }
}

TEST(BetaApproximation, CentredSplitExceedsOneSlightly) {
    // Equal sums and sizes: the median is 0.5 and (a + 0.5)/T lies just above
    // it, so the doubled tail is a little above 1 and is not capped.
    const double p = sseq_beta_approximation(1000, 1000, 100.0, 0.1, 10.0, 10.0);
    EXPECT_GT(p, 1.0);
    EXPECT_LT(p, 1.05);
}

TEST(BetaMedian, MatchesReference) {
    // Expected: python3-mpmath at 50 digits, bisection of I_x(a, b) = 1/2.
    // Covers shapes at most 1 (halving from the mean), the Newton start from
    // the normal approximation, a swap for medians above 0.75, and large
    // shapes.
    struct Case {
        double a, b, want;
    };
    const Case cases[] = {
        {0.5, 0.5, 0.5},
        {0.3, 2.0, 0.0427675069058922},
        {2.0, 0.7, 0.8036403541540246},
        {2.0, 3.0, 0.38572756813238956},
        {10.0, 10.0, 0.5},
        {50.0, 3.0, 0.9489076759622731},
        {1.5, 400.0, 0.00295125795933324},
        {900.0, 1200.0, 0.42854874856928216},
        {10000.0, 20000.0, 0.33332962958390583},
        {500000.0, 700000.0, 0.4166666203703552},
        {1.0, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        const double m = beta_median(c.a, c.b);
        EXPECT_LE(relative_error(m, c.want), 1e-11) << m;
    }
}

TEST(BetaMedian, KeepsTheBitsOfTheSinglePassSearch) {
    // Values of the search before it was split into halving and Newton
    // steps, bit for bit: shapes at most 1, normal-approximation starts,
    // swaps for medians above 0.75, medians at 0 and near 1, huge shapes.
    struct Case {
        double a, b, want;
    };
    const Case cases[] = {
        {0.5, 0.5, 0x1.ffffffffffffap-2},
        {0.3, 2, 0x1.5e59f66fc09aap-5},
        {2, 0.7, 0x1.9b76bf9dacbedp-1},
        {1, 1, 0x1p-1},
        {0.001, 0.001, 0x1.00000000002fp-1},
        {0.01, 50, 0x1.76af6a18880c9p-107},
        {0.0001, 3, 0x0p+0},
        {2, 3, 0x1.8afc2ae92d496p-2},
        {10, 10, 0x1.fffffffffffffp-2},
        {50, 3, 0x1.e5d73a165cd72p-1},
        {3, 50, 0x1.a28c5e9a328ep-5},
        {1.5, 400, 0x1.82d3c8d5b4935p-9},
        {400, 1.5, 0x1.fe7d2c372a4b6p-1},
        {900, 1200, 0x1.b6d57baf63043p-2},
        {10000, 20000, 0x1.55545cc76653dp-2},
        {500000, 700000, 0x1.aaaaa78f581bdp-2},
        {1e7, 1, 0x1.fffffdac97541p-1},
        {1, 1e7, 0x1.29b455f96e4b9p-24},
        {1e6, 0.001, 0x1.fffffffffffffp-1},
        {1.000001, 1.000001, 0x1.0000000000001p-1},
        {1.2, 8000, 0x1.d180ad98b28b7p-14},
        {8000, 1.2, 0x1.fff173fa933a7p-1},
        {250000, 3, 0x1.fffe9918d89dep-1},
        {37.7, 0.53, 0x1.fc8c46979903cp-1},
        {1e-300, 1, 0x0p+0},
        {1e8, 1e8, 0x1p-1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(beta_median(c.a, c.b), c.want) << std::hexfloat << c.a << ", " << c.b;
    }
}

TEST(BetaMedian, NanShapesEndWithNan) {
    EXPECT_TRUE(std::isnan(beta_median(std::nan(""), 3.0)));
    EXPECT_TRUE(std::isnan(beta_median(3.0, std::nan(""))));
}

} // namespace
