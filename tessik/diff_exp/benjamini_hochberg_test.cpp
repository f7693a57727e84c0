#include "tessik/diff_exp/benjamini_hochberg.h"

#include "tessik/core/error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tessik::diff_exp::benjamini_hochberg;

TEST(BenjaminiHochberg, MatchesStatsmodelsOnTestedFeatures) {
    // Expected: statsmodels 0.13 multipletests(tested p-values,
    // method="fdr_bh")[1], written back at the tested positions; the
    // untested entries (3 and 9) keep their raw p-values.
    const std::vector<double> p = {0.0001, 0.2, 0.03, 0.03, 0.8, 0.011, 0.5, 0.049, 0.00002, 0.9, 0.049, 0.3};
    const std::vector<bool> tested = {true, true, true, false, true, true, true, true, true, false, true, true};
    const std::vector<double> want = {0.0005,
                                      0.28571428571428575,
                                      0.075,
                                      0.03,
                                      0.8,
                                      0.03666666666666667,
                                      0.5555555555555556,
                                      0.08166666666666668,
                                      0.0002,
                                      0.9,
                                      0.08166666666666668,
                                      0.37499999999999994};
    const std::vector<double> got = benjamini_hochberg(p, tested);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t g = 0; g < want.size(); ++g) {
        SCOPED_TRACE(g);
        EXPECT_DOUBLE_EQ(got[g], want[g]);
    }
}

TEST(BenjaminiHochberg, RunningMinimumTiesAndCap) {
    // Sorted 0.04, 0.03, 0.01 scale to 0.04, 0.045, 0.03; the running
    // minimum carries 0.04 to the second.
    EXPECT_EQ(benjamini_hochberg(std::vector<double>{0.01, 0.04, 0.03}, {true, true, true}),
              (std::vector<double>{0.03, 0.04, 0.04}));
    // Scaled values above 1 are capped.
    EXPECT_EQ(benjamini_hochberg(std::vector<double>{0.9, 0.95}, {true, true}), (std::vector<double>{0.95, 0.95}));
    // Nothing tested: every value stays as it was.
    EXPECT_EQ(benjamini_hochberg(std::vector<double>{0.2, 1.0}, {false, false}), (std::vector<double>{0.2, 1.0}));
}

TEST(BenjaminiHochberg, NanSortsFirstAndAdjustsToOne) {
    // NaN counts in n and as the largest value: it gets 1 and leaves the
    // running minimum alone; 0.04 is then scaled by 3/2, 0.01 by 3.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> got = benjamini_hochberg(std::vector<double>{nan, 0.01, 0.04}, {true, true, true});
    EXPECT_EQ(got[0], 1.0);
    EXPECT_DOUBLE_EQ(got[1], 0.03);
    EXPECT_DOUBLE_EQ(got[2], 0.06);
    // An untested NaN stays NaN.
    EXPECT_TRUE(std::isnan(benjamini_hochberg(std::vector<double>{nan}, {false})[0]));
}

TEST(BenjaminiHochberg, RejectsMismatchedFlags) {
    testsupport::expect_error<tessik::QueryError>(
        [] {
            benjamini_hochberg(std::vector<double>{0.1, 0.2}, {true});
        },
        "2 p-values but 1 tested flags");
}

} // namespace
