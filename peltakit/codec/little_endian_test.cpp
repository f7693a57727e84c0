/*
 * Pins the packed byte layout with literal bytes, then checks that encoding and decoding undo each
 * other and that wrong lengths are refused. The literals matter because a round trip alone would
 * also pass if both directions used the same wrong order.
 */
#include "peltakit/codec/little_endian.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace peltakit::codec {
namespace {

TEST(LittleEndian, EncodesLeastSignificantByteFirst) {
    const std::vector<std::int16_t> i16 = {1, -2, 0x1234};
    // In two's complement -2 is 0xfffe, hence fe ff.
    EXPECT_EQ(EncodeLittleEndian<std::int16_t>(i16), (std::vector<std::uint8_t>{0x01, 0x00, 0xfe, 0xff, 0x34, 0x12}));
    const std::vector<std::uint32_t> u32 = {0xa1b2c3d4u};
    EXPECT_EQ(EncodeLittleEndian<std::uint32_t>(u32), (std::vector<std::uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}));
    const std::vector<double> f64 = {1.0};
    // 1.0 is 0x3ff0000000000000, so its only non-zero bytes come last.
    EXPECT_EQ(EncodeLittleEndian<double>(f64), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
}

TEST(LittleEndian, RoundTripsEveryType) {
    auto check = [](auto sample) {
        using T = decltype(sample);
        // lowest() rather than min(), which for float and double is the smallest positive normal
        // value.
        const std::vector<T> values = {std::numeric_limits<T>::lowest(), T{0}, sample, std::numeric_limits<T>::max()};
        const auto bytes = EncodeLittleEndian<T>(values);
        EXPECT_EQ(bytes.size(), values.size() * sizeof(T));
        EXPECT_EQ(DecodeLittleEndian<T>(bytes), values);
    };
    check(std::int8_t{-5});
    check(std::int16_t{-300});
    check(std::int32_t{-70000});
    // Needs more than 32 bits, so a lost upper half would show.
    check(std::int64_t{-5000000000});
    check(std::uint8_t{200});
    check(std::uint16_t{60000});
    check(std::uint32_t{4000000000u});
    check(std::uint64_t{1} << 63);
    check(1.5f);
    check(-2.25);
}

TEST(LittleEndian, RefusesMismatchedLengths) {
    const std::vector<std::uint8_t> seven(7);
    // The vector is sized 7 / 4 = 1, then the span overload throws on the remainder of 3.
    EXPECT_THROW(DecodeLittleEndian<std::int32_t>(seven), CodecError);
    std::vector<std::int32_t> two(2);
    const std::vector<std::uint8_t> four(4);
    // Four bytes divide evenly but hold one value, not two, so the count check throws.
    EXPECT_THROW(DecodeLittleEndian<std::int32_t>(four, std::span<std::int32_t>(two)), CodecError);
    std::vector<std::uint8_t> out(3);
    EXPECT_THROW(EncodeLittleEndian<std::int32_t>(two, out), std::invalid_argument);
}

} // namespace
} // namespace peltakit::codec
