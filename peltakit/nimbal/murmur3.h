#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace peltakit::nimbal {

/// MurmurHash3, x64 128-bit variant, of `data` with `seed`: the two 64-bit
/// halves (h1, h2). A non-cryptographic hash; identifies file samples.
std::pair<std::uint64_t, std::uint64_t> MurmurHash3x64_128(std::span<const std::uint8_t> data,
                                                           std::uint32_t seed = 0) noexcept;

} // namespace peltakit::nimbal
