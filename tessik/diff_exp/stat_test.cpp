/*
 * Checks percentile on small literal lists, covering interpolated values, untouched input, exact
 * error texts and NaN samples. Each test stands alone, and the inputs are mostly unsorted so that
 * a missing sort would show in the result.
 */
#include "tessik/diff_exp/stat.h"

#include "tessik/core/error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using tessik::diff_exp::percentile;

TEST(Percentile, InterpolatesBetweenClosestRanks) {
    // Expected values follow numpy.percentile(samples, pct) (linear method).
    struct Case {
        std::vector<double> samples;
        double pct;
        double want;
    };
    // For 90 percent of five samples the rank is 0.9 * 4 = 3.6, so the result lies 0.6 of the way
    // from 30 to 40, which is 36.
    const Case cases[] = {
        {{3, 1, 2, 4}, 50, 2.5},
        {{3, 1, 2, 4}, 0, 1},
        {{3, 1, 2, 4}, 100, 4},
        {{5, 1, 3}, 50, 3},            // odd count: the middle value
        {{10, 0, 20, 30, 40}, 90, 36}, // rank 3.6
        {{1, 2}, 99.5, 1.995},
        {{2, 2, 2, 7}, 25, 2},
        {{-1, 4}, 0.0, -1},
        {{7}, 500, 7}, // one sample: pct is not looked at
        {{7}, -3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pct);
        EXPECT_DOUBLE_EQ(percentile(c.samples, c.pct), c.want);
    }
}

TEST(Percentile, LeavesSamplesUnchanged) {
    const std::vector<double> samples = {3, 1, 2};
    EXPECT_EQ(percentile(samples, 50), 2);
    EXPECT_EQ(samples, (std::vector<double>{3, 1, 2}));
}

TEST(Percentile, RejectsImpossibleCallsWithTheAssertionTexts) {
    // Two samples are needed here, because a single one is returned before pct is checked.
    const std::vector<double> two = {1, 2};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    testsupport::expect_error_exact<tessik::QueryError>([] { percentile({}, 50); },
                                                        "assertion failed: !sorted_samples.is_empty()");
    testsupport::expect_error_exact<tessik::QueryError>([&] { percentile(two, -0.5); },
                                                        "assertion failed: zero <= pct");
    // NaN fails every comparison, so the negated lower-bound check catches it first and gives the
    // "zero" text.
    testsupport::expect_error_exact<tessik::QueryError>([&] { percentile(two, nan); }, "assertion failed: zero <= pct");
    testsupport::expect_error_exact<tessik::QueryError>([&] { percentile(two, 100.5); },
                                                        "assertion failed: pct <= hundred");
}

TEST(Percentile, NanSamplesDoNotBreakTheSort) {
    // The order of NaN among numbers is unspecified, but sorting must stay
    // well defined and keep the numbers in order.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sorted, this is 1, 2, 3, NaN, NaN. Percents 0 and 25 fall on ranks 0 and 1, whose upper
    // neighbours are still numbers.
    const std::vector<double> samples = {nan, 3, 1, nan, 2};
    EXPECT_EQ(percentile(samples, 0), 1);
    EXPECT_EQ(percentile(samples, 25), 2);
}

} // namespace
