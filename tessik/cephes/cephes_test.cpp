#include "tessik/cephes/beta.h"
#include "tessik/cephes/betainc.h"
#include "tessik/cephes/gamma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

namespace cephes = tessik::cephes;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative distance between a computed and a reference value.
double relative_error(double got, double want) {
    if (want == 0.0) {
        return std::fabs(got);
    }
    return std::fabs((got - want) / want);
}

// Reference values below were computed with python3-mpmath 1.2 at 60 digits
// and rounded to the nearest double: mpmath.gamma(x), mpmath.loggamma(x) (for
// x < 0, log|cephes::gamma(x)| with the sign of cephes::gamma(x)), mpmath.beta(a, b) with its
// logarithm, and mpmath.betainc(a, b, 0, x, regularized=True).
constexpr double kTolerance = 1e-13;

struct Unary {
    double x;
    double want;
};

TEST(Gamma, MatchesReferenceValues) {
    // Covers the reduction to [2, 3), the near-zero form, Stirling's formula
    // (also its split power above 143.01608) and the reflection below -33.
    const Unary cases[] = {
        {0.5, 1.772453850905516},          {1.5, 0.886226925452758},
        {2.5, 1.329340388179137},          {5, 24.0},
        {7.25, 1155.3810139199898},        {10.1, 454760.7514415856},
        {20.7, 9.852430240890132e+17},     {33.5, 1.505856975626702e+36},
        {50.25, 1.6144764712412441e+63},   {100.5, 9.320963104082716e+156},
        {150.3, 1.7112969992195767e+261},  {170.5, 5.56209241456e+305},
        {171.6, 1.5858969096672565e+308},  {-0.5, -3.544907701811032},
        {-1.5, 2.363271801207355},         {-2.5, -0.9453087204829419},
        {-10.3, -5.26236323953561e-07},    {-33.7, 3.8002295682917067e-38},
        {-50.5, -1.449954393907748e-65},   {-100.25, -1.503087709322751e-158},
        {-150.7, -2.029162431825101e-264}, {1e-05, 99999.42279422555},
        {-1e-05, -100000.57722555555},     {1e-10, 9999999999.422785},
        {0.001, 999.4237724845955},        {3.7, 4.170651783796604},
    };
    for (const Unary& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_LE(relative_error(cephes::gamma(c.x), c.want), kTolerance) << cephes::gamma(c.x);
    }
}

TEST(Gamma, PolesOverflowAndInfinities) {
    EXPECT_EQ(cephes::gamma(5.0), 24.0);
    EXPECT_TRUE(std::isnan(cephes::gamma(0.0)));
    EXPECT_TRUE(std::isnan(cephes::gamma(-3.0)));
    EXPECT_TRUE(std::isnan(cephes::gamma(-40.0)));
    EXPECT_TRUE(std::isnan(cephes::gamma(-kInf)));
    EXPECT_TRUE(std::isnan(cephes::gamma(std::nan(""))));
    EXPECT_EQ(cephes::gamma(171.7), kInf);
    EXPECT_EQ(cephes::gamma(kInf), kInf);
}

struct LogGammaCase {
    double x;
    double want;
    std::int32_t sign;
};

TEST(GammalnSign, MatchesReferenceValuesAndSigns) {
    // Covers the reflection below -34, the rational form below 13, the
    // Stirling series up to 1000 and the short series above it, and the
    // plain Stirling term above 1e8.
    const LogGammaCase cases[] = {
        {0.5, 0.5723649429247001, 1},        {1.5, -0.12078223763524522, 1},      {2.5, 0.2846828704729192, 1},
        {3, 0.6931471805599453, 1},          {7.3, 7.147892523022248, 1},         {12.5, 18.734347511936445, 1},
        {12.9, 19.735015850713005, 1},       {13, 19.987214495661885, 1},         {14.7, 24.392041005868712, 1},
        {25.5, 56.389167643719944, 1},       {100, 359.1342053695754, 1},         {999.5, 5901.766920694737, 1},
        {1000, 5905.220423209181, 1},        {1000.5, 5908.674175848678, 1},      {100000.0, 1051287.7089736569, 1},
        {10000000.0, 151180949.3694739, 1},  {150000000.0, 2673921869.314945, 1}, {1e+20, 4.505170185988091e+21, 1},
        {1e+300, 6.897755278982137e+302, 1}, {-0.5, 1.2655121234846454, -1},      {-1.5, 0.860047015376481, 1},
        {-33.5, -85.66924105593168, 1},      {-34.5, -89.21020037996898, -1},     {-100.3, -363.7662061826763, -1},
        {-99999.5, -1051292.3207052536, 1},  {0.1, 2.252712651734206, 1},         {1e-08, 18.42068073818021, 1},
    };
    for (const LogGammaCase& c : cases) {
        SCOPED_TRACE(c.x);
        std::int32_t sign = 0;
        const double got = cephes::gammaln_sign(c.x, sign);
        EXPECT_LE(relative_error(got, c.want), kTolerance) << got;
        EXPECT_EQ(sign, c.sign);
    }
}

TEST(GammalnSign, PolesAndInfinities) {
    std::int32_t sign = 0;
    EXPECT_EQ(cephes::gammaln_sign(-0.5, sign), 1.2655121234846454);
    EXPECT_EQ(sign, -1);

    struct Case {
        double x;
        double want;
    };
    for (const Case& c : {Case{-40.0, kInf}, Case{0.0, kInf}, Case{-3.0, kInf}, Case{-kInf, -kInf}, Case{kInf, kInf}}) {
        SCOPED_TRACE(c.x);
        sign = 0;
        EXPECT_EQ(cephes::gammaln_sign(c.x, sign), c.want);
        EXPECT_EQ(sign, 1);
    }
    sign = 0;
    EXPECT_TRUE(std::isnan(cephes::gammaln_sign(std::nan(""), sign)));
    EXPECT_EQ(sign, 1);
}

struct BetaCase {
    double a;
    double b;
    double beta;
    double betaln;
};

TEST(Beta, MatchesReferenceValues) {
    // Direct gamma ratio, logarithms above 171.62, the asymptotic form for
    // a > 1e6 b, and negative non-integer arguments.
    const BetaCase cases[] = {
        {0.5, 0.5, 3.141592653589793, 1.1447298858494002},
        {2, 3, 0.08333333333333333, -2.4849066497880004},
        {2.5, 3.5, 0.03681553890925539, -3.301835269962053},
        {10, 20, 4.992508740634678e-09, -19.115327299887046},
        {0.01, 0.02, 149.95171626299174, 5.010313350697985},
        {0.3, -0.7, 3.4340706764177225, 1.2337463436314933},
        {-1.5, 2.5, 3.141592653589793, 1.1447298858494002},
        {50, 60, 5.842564390641766e-34, -76.52272335335051},
        {100, 0.5, 0.177467079428307, -1.7289701552775227},
        {170, 1.5, 0.00039894720831069766, -7.8266814598264025},
        {20000000.0, 3, 2.4999996250000437e-22, -49.74058146399484},
        {300000000.0, 0.25, 0.027548677913798975, -3.591800733144541},
    };
    for (const BetaCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_LE(relative_error(cephes::beta(c.a, c.b), c.beta), kTolerance) << cephes::beta(c.a, c.b);
        EXPECT_LE(relative_error(cephes::betaln(c.a, c.b), c.betaln), kTolerance) << cephes::betaln(c.a, c.b);
        // The arguments are symmetric.
        EXPECT_EQ(cephes::beta(c.a, c.b), cephes::beta(c.b, c.a));
    }
}

TEST(Beta, LogarithmicBranchLosesDigitsToCancellation) {
    // Above 171.62 the value is exp(lnG(a) + lnG(b) - lnG(a + b)): terms of
    // several hundred cancel, so the relative error of B grows to ~1e-13.
    const BetaCase cases[] = {
        {120.5, 60.25, 4.288501012339082e-51, -115.97590248518901},
        {200, 300, 1.6485491608664747e-147, -337.98011306546465},
    };
    for (const BetaCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_LE(relative_error(cephes::beta(c.a, c.b), c.beta), 2e-13);
        EXPECT_LE(relative_error(cephes::betaln(c.a, c.b), c.betaln), kTolerance);
    }
}

TEST(Beta, NonPositiveIntegerArguments) {
    // (-2, -2) reflects to (5, -2), which has no reflection: +inf.
    EXPECT_EQ(cephes::beta(-2.0, -2.0), kInf);
    EXPECT_EQ(cephes::beta(1.5, -3.0), kInf);
    EXPECT_EQ(cephes::betaln(1.5, -3.0), kInf);
    // (1, -3) reflects to -B(3, 1) = -1/3.
    EXPECT_LE(relative_error(cephes::beta(1.0, -3.0), -1.0 / 3.0), kTolerance);
    EXPECT_LE(relative_error(cephes::betaln(1.0, -3.0), std::log(1.0 / 3.0)), kTolerance);
    // An integer beyond the 32-bit range counts as no integer: +inf.
    EXPECT_EQ(cephes::beta(-1e10, 2.0), kInf);
}

struct BetaincCase {
    double a;
    double b;
    double x;
    double want;
};

TEST(Betainc, MatchesReferenceValues) {
    // Power series (b x <= 1), both continued fractions, the swap to the
    // complement, and the logarithmic branch for a + b >= 34.84.
    const BetaincCase cases[] = {
        {0.5, 0.5, 0.3, 0.36901011956554536},
        {2, 3, 0.4, 0.5248},
        {0.1, 5, 0.05, 0.8908060083968152},
        {5, 0.1, 0.97, 0.14767349005465438},
        {2.5, 2.5, 0.999, 0.999999828393648},
        {10, 10, 0.3, 0.03255335688130095},
        {10, 10, 0.7, 0.967446643118699},
        {3, 30, 0.05, 0.2138855270589912},
        {30, 3, 0.95, 0.7861144729410084},
        {0.5, 20, 0.01, 0.47136993548501555},
        {20, 0.5, 0.99, 0.5286300645149843},
        {15, 15, 0.5, 0.5},
        {25, 25, 0.45, 0.24029565603805259},
        {12.5, 7.5, 0.61, 0.43058994144767704},
        {1, 1, 0.25, 0.25},
        {0.2, 0.3, 0.9, 0.7801962237861781},
        {2, 100, 0.001, 0.0047286381749200536},
        {2, 100, 0.02, 0.6021413323157404},
        {50, 50, 0.3, 1.5547799761443295e-05},
        {100, 100, 0.52, 0.7140328471877412},
        {40, 60, 0.4, 0.5054370011155949},
        {200, 0.1, 0.95, 4.2991911568667727e-07},
        {0.1, 200, 0.001, 0.8792913190008217},
        {50, 10, 0.7, 0.007205631899209185},
    };
    for (const BetaincCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b << ", " << c.x);
        EXPECT_LE(relative_error(cephes::betainc(c.a, c.b, c.x), c.want), kTolerance) << cephes::betainc(c.a, c.b, c.x);
    }
}

TEST(Betainc, LargeShapesLoseDigitsInTheLogarithmicBranch) {
    // The factor x^a (1-x)^b / B(a, b) is formed from logarithms of size
    // a ln a; the direct form stops at a + b = 34.84, so every large shape
    // goes there and accuracy falls to ~1e-12 relative.
    const BetaincCase cases[] = {
        {1000, 1000, 0.5, 0.5},
        {1000, 50, 0.95, 0.3445098229915554},
        {1, 1000, 0.001, 0.6323045752290359},
        {500, 700, 0.41, 0.3206732726614016},
    };
    for (const BetaincCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b << ", " << c.x);
        EXPECT_LE(relative_error(cephes::betainc(c.a, c.b, c.x), c.want), 2e-12);
    }
}

TEST(Betainc, DomainEndsAndComplement) {
    for (double a : {0.5, 3.0, 200.0}) {
        for (double b : {0.5, 7.0, 1000.0}) {
            EXPECT_EQ(cephes::betainc(a, b, 0.0), 0.0);
            EXPECT_EQ(cephes::betainc(a, b, 1.0), 1.0);
        }
    }
    EXPECT_TRUE(std::isnan(cephes::betainc(-1.0, 2.0, 0.5)));
    EXPECT_TRUE(std::isnan(cephes::betainc(2.0, -1.0, 0.5)));
    EXPECT_TRUE(std::isnan(cephes::betainc(2.0, 2.0, 1.5)));
    EXPECT_TRUE(std::isnan(cephes::betainc(2.0, 2.0, -0.1)));
    // a + b = 40 goes through logarithms although Gamma(40) would not overflow.
    EXPECT_NEAR(cephes::betainc(20.0, 20.0, 0.5), 0.5, 1e-15);
    // The complement of a tail below 2^-53 stays below 1.
    EXPECT_EQ(cephes::betainc(0.5, 50.0, 0.9), 0.9999999999999999);
    EXPECT_EQ(cephes::betainc(2.0, 300.0, 0.5), 0.9999999999999999);
}

TEST(Betainc, ExpansionsAgreeWhereBothApply) {
    // The series and both continued fractions converge to the same integral.
    const double a = 3.0;
    const double b = 4.0;
    const double x = 0.2;
    const double factor = std::pow(x, a) * std::pow(1.0 - x, b) / (a * cephes::beta(a, b));
    EXPECT_LE(relative_error(cephes::pseries(a, b, x), cephes::betainc(a, b, x)), kTolerance);
    EXPECT_LE(relative_error(cephes::incbcf(a, b, x) * factor, cephes::betainc(a, b, x)), kTolerance);
    EXPECT_LE(relative_error(cephes::incbd(a, b, x) / (1.0 - x) * factor, cephes::betainc(a, b, x)), kTolerance);
}

TEST(Betainc, ContinuedFractionStopsAtItsIterationLimit) {
    // A NaN argument never meets the tolerance: the fraction gives up after
    // its iteration limit and returns its last answer instead of looping.
    EXPECT_TRUE(std::isnan(cephes::incbcf(2.0, 3.0, std::nan(""))));
    EXPECT_TRUE(std::isnan(cephes::incbd(2.0, 3.0, std::nan(""))));
}

} // namespace
