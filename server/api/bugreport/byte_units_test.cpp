/*
 * Checks unit conversion in both directions and the refusal of text that is not wholly an integer.
 */
#include "server/api/bugreport/byte_units.h"

#include <gtest/gtest.h>

namespace server::api::bugreport {
namespace {

TEST(FormatBytes, ConvertsBetweenUnits) {
    EXPECT_EQ(FormatBytes(1572864, Bytes, MB), "1.50 MB");
    // 16 * 2^30 bytes, a count that does not fit in 32 bits, is 16 * 1024 MB.
    EXPECT_EQ(FormatBytes(17179869184, Bytes, MB), "16384.00 MB");
    EXPECT_EQ(FormatBytes(3, GB, MB), "3072.00 MB");
    EXPECT_EQ(FormatBytes(0, Bytes, TB), "0.00 TB");
    EXPECT_EQ(FormatBytes(512, Bytes, KB), "0.50 KB");
}

TEST(FormatBytesFromStr, OnlyIntegers) {
    EXPECT_EQ(FormatBytesFromStr("1048576", Bytes, MB), "1.00 MB");
    EXPECT_EQ(FormatBytesFromStr("-1048576", Bytes, MB), "-1.00 MB");
    // The last text overflows a 64-bit integer.
    for (const char* bad : {"", "12x", "1.5", " 1", "abc", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(FormatBytesFromStr(bad, Bytes, MB), "");
    }
}

} // namespace
} // namespace server::api::bugreport
