/*
 * Checks FormatCoordinate from two sides. A fixed table pins the exact text of chosen values,
 * including both ends of the double range, and a randomized test checks properties of the text
 * instead of exact strings: no exponent, the same double when read back, and no digit to spare.
 */
#include "server/api/nimbal/fileio/projection_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace server::api::nimbal::fileio {
namespace {

TEST(FormatCoordinate, PlainDecimalWithTheFewestDigits) {
    struct Case {
        double value;
        std::string text;
    };
    // The sign of negative zero is kept. The smallest positive double puts 323 zeros between the
    // point and its 5, and the largest has 17 significant digits plus 292 zeros, 309 digits in
    // all.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {123.456, "123.456"},
        {1e21, "1000000000000000000000"},
        {2.3e22, "23000000000000000000000"},
        {-4.5e17, "-450000000000000000"},
        {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {1e308, "1" + std::string(308, '0')},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {12345678.9, "12345678.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatCoordinate(c.value), c.text);
    }
}

TEST(FormatCoordinate, ReadsBackAsTheSameDoubleWithoutAnExponent) {
    // A fixed seed repeats the same values on each run of a build, so a failure can be reproduced.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 20000; ++i) {
        // Drawing raw bits instead of numbers spreads the values over the whole exponent range,
        // tiny and huge ones alike; the infinities and NaNs this also yields are skipped.
        const std::uint64_t b = bits(random);
        double value;
        std::memcpy(&value, &b, sizeof value);
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = FormatCoordinate(value);
        SCOPED_TRACE(text);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos);
        // strtod is an independent reader of the text.
        const double back = std::strtod(text.c_str(), nullptr);
        // Comparing bytes, unlike ==, tells -0 from 0.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0);
        // Fewest digits: dropping the last significant digit changes the value.
        std::string shorter = text;
        while (shorter.find('.') != std::string::npos && (shorter.back() == '0' || shorter.back() == '.')) {
            shorter.pop_back();
        }
        // Whole numbers are left out, since dropping their last digit would change the magnitude
        // and prove nothing about precision.
        if (shorter.find('.') != std::string::npos && shorter.size() > 2) {
            shorter.pop_back();
            EXPECT_NE(std::strtod(shorter.c_str(), nullptr), value);
        }
    }
}

} // namespace
} // namespace server::api::nimbal::fileio
