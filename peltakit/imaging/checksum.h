#pragma once

// The sampled file fingerprint stored in alignment files to recognise a
// source image: MurmurHash3 x64 128-bit (seed 0) over the whole file below
// 128 KiB, else over three 16 KiB samples at offsets 0, S/2 and S-16384;
// the two 64-bit halves written big-endian, then the file size S as an
// unsigned LEB128 varint over the first bytes; 32 lower-case hex digits.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace peltakit::imaging {

inline constexpr std::int64_t kChecksumWholeFileBelow = 128 * 1024;
inline constexpr std::int64_t kChecksumSampleSize = 16 * 1024;

/// MurmurHash3 x64 128-bit of `data`: {h1, h2}.
std::array<std::uint64_t, 2> MurmurHash3x64_128(std::string_view data, std::uint32_t seed = 0) noexcept;

/// @throws std::runtime_error for open, size and read failures.
std::string GetChecksum(const std::string& path);

} // namespace peltakit::imaging
