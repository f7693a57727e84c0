/*
 * Checks the text form of doubles against literal strings, covering ordinary values, very large
 * and small ones, zero and the special values.
 */
#include "tessik/core/display.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(DisplayDouble, ShortestDigitsWithoutExponent) {
    struct Case {
        double value;
        const char* want;
    };
    const Case cases[] = {
        {1.0, "1"},
        {-0.16666666666666666, "-0.16666666666666666"},
        {1e-5, "0.00001"},
        {123456789012.5, "123456789012.5"},
        {1e21, "1000000000000000000000"},
        {0.0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) {
        // The std::string on the left makes this compare characters, not the address in want.
        EXPECT_EQ(tessik::display_double(c.value), c.want);
    }
}

} // namespace
