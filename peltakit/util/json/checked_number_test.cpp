/*
 * Runs ConvertNumber on parsed JSON literals and compares its answer for an unsigned, a signed and
 * a floating-point field. Each table row gives the expected answer for three field types; single
 * checks after it cover the 64-bit fields and double. Every literal goes through the parser, so
 * its spelling decides which branch of ConvertNumber runs.
 */
#include "peltakit/util/json/checked_number.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using peltakit::util::json::ConvertNumber;
using peltakit::util::json::NumberProblem;

// Parsing keeps the number kinds apart: 4294967296 arrives as an unsigned integer, 4294967296.0 as
// a floating-point number.
template <class T_>
NumberProblem Convert(const char* text, T_& out) {
    return ConvertNumber(nlohmann::json::parse(text), out);
}

TEST(ConvertNumber, RefusesWhatTheFieldCannotHold) {
    struct Case {
        const char* json;
        NumberProblem u32;
        NumberProblem i16;
        NumberProblem f32;
    };
    constexpr auto ok = NumberProblem::None;
    constexpr auto range = NumberProblem::OutOfRange;
    constexpr auto fraction = NumberProblem::Fraction;
    for (const Case& c : {
             Case{"0", ok, ok, ok},
             Case{"-1", range, ok, ok},
             Case{"4294967295", ok, range, ok},
             Case{"4294967296", range, range, ok},
             Case{"-32768", range, ok, ok},
             Case{"-32769", range, range, ok},
             Case{"18446744073709551615", range, range, ok},
             Case{"1.7", fraction, fraction, ok},
             Case{"-0.5", fraction, fraction, ok},
             Case{"2.0", ok, ok, ok},
             Case{"1e3", ok, ok, ok},
             Case{"4294967296.0", range, range, ok},
             Case{"1e40", range, range, range},
             Case{"-1e40", range, range, range},
             Case{"\"1\"", NumberProblem::NotNumber, NumberProblem::NotNumber, NumberProblem::NotNumber},
         }) {
        SCOPED_TRACE(c.json);
        // None of the literals equals 7, so a refused conversion that still wrote would show
        // below.
        std::uint32_t u = 7;
        std::int16_t i = 7;
        float f = 7;
        EXPECT_EQ(Convert(c.json, u), c.u32);
        EXPECT_EQ(Convert(c.json, i), c.i16);
        EXPECT_EQ(Convert(c.json, f), c.f32);
        // A refused number leaves the field as it was.
        if (c.u32 != ok) {
            EXPECT_EQ(u, 7u);
        }
        if (c.i16 != ok) {
            EXPECT_EQ(i, 7);
        }
    }
    std::uint64_t big = 0;
    EXPECT_EQ(Convert("18446744073709551615", big), NumberProblem::None);
    EXPECT_EQ(big, UINT64_MAX);
    // The value read next is 2^53 + 1, which a double would round to 9007199254740992.
    std::int64_t exact = 0;
    EXPECT_EQ(Convert("9007199254740993", exact), NumberProblem::None);
    EXPECT_EQ(exact, 9007199254740993); // not through a double
    // 2^63 is about 9.22e18, so this whole number fails at the d >= high test.
    EXPECT_EQ(Convert("9.3e18", exact), NumberProblem::OutOfRange);
    double d = 0;
    EXPECT_EQ(Convert("1e300", d), NumberProblem::None);
}

} // namespace
