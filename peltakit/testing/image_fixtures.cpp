/*
 * Assembles a PNG from its signature and three chunks, with the width and height taken from the
 * caller and no pixel data behind them.
 */
#include "peltakit/testing/image_fixtures.h"

#include <zlib.h>

namespace peltakit::testing {
namespace {

// Most significant byte first: 258 becomes 00 00 01 02.
std::string BigEndian32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

/// Length, type, data and the CRC of type and data.
std::string Chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return BigEndian32(static_cast<std::uint32_t>(data.size())) + body + BigEndian32(crc);
}

} // namespace

std::string ClaimingPNG(std::uint32_t width, std::uint32_t height) {
    // The explicit lengths keep the zero bytes; without them the five header bytes would end after
    // two.
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           Chunk("IHDR", BigEndian32(width) + BigEndian32(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
           Chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + Chunk("IEND", "");
}

} // namespace peltakit::testing
