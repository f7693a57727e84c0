#pragma once

// Image files for tests, written byte by byte.

#include <cstdint>
#include <string>

namespace peltakit::testing {

/// The bytes of a PNG whose header claims `width` x `height` 8-bit RGBA
/// pixels, followed by an empty image data stream and the end chunk: about a
/// hundred bytes that a decoder fails on after sizing its buffer.
std::string ClaimingPNG(std::uint32_t width, std::uint32_t height);

} // namespace peltakit::testing
