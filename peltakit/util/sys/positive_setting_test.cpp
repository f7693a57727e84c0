/*
 * Checks the fallback, accepted values and exact refusal texts of PositiveSetting by changing one
 * environment variable, which is process-wide and therefore unset again at the end.
 */
#include "peltakit/util/sys/positive_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace peltakit::util::sys {
namespace {

TEST(PositiveSetting, ValuesAndRefusals) {
    constexpr const char* kName = "PELTAKIT_TEST_POSITIVE_SETTING";
    ::unsetenv(kName);
    EXPECT_EQ(PositiveSetting(kName, 7), 7u);
    ::setenv(kName, "", 1);
    EXPECT_EQ(PositiveSetting(kName, 7), 7u);
    ::setenv(kName, "12", 1);
    EXPECT_EQ(PositiveSetting(kName, 7), 12u);
    // Zero is out of range, "-3" and " 12" do not start with a digit, "12x" and "1e3" leave
    // characters unread, and the last one overflows 64 bits.
    for (const char* bad : {"0", "-3", "12x", " 12", "1e3", "99999999999999999999999"}) {
        ::setenv(kName, bad, 1);
        // Caught by hand rather than with EXPECT_THROW, so that the message can be compared as
        // well.
        try {
            PositiveSetting(kName, 7);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(kName) + " must be a positive whole number") << bad;
        }
    }
    // A bound and a unit: the bound itself is taken, one more is refused
    // with a text that names both.
    ::setenv(kName, "30", 1);
    EXPECT_EQ(PositiveSetting(kName, 7, "seconds", 30), 30u);
    ::setenv(kName, "31", 1);
    try {
        PositiveSetting(kName, 7, "seconds", 30);
        ADD_FAILURE() << "31";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string(kName) + " must be a positive whole number of seconds up to 30");
    }
    ::unsetenv(kName);
}

} // namespace
} // namespace peltakit::util::sys
