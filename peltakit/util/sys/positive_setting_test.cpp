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
    for (const char* bad : {"0", "-3", "12x", " 12", "1e3", "99999999999999999999999"}) {
        ::setenv(kName, bad, 1);
        try {
            PositiveSetting(kName, 7);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(kName) + " must be a positive whole number") << bad;
        }
    }
    ::unsetenv(kName);
}

} // namespace
} // namespace peltakit::util::sys
