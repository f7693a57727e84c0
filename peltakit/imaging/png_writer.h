#pragma once

// A PNG writer that compresses in parallel: the filtered rows are split into
// runs, each deflated on its own thread (level 6, the zlib default) and
// ended with a sync flush, and the pieces joined into one zlib stream whose
// checksum is combined from the pieces' checksums. The output is an
// ordinary PNG (one IHDR, IDAT chunks, IEND) that any decoder reads.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace peltakit::imaging {

/// PNG colour types written.
inline constexpr int kPNGGray = 0;
inline constexpr int kPNGRGB = 2;
inline constexpr int kPNGRGBA = 6;

/// Encodes `height` rows of `rowBytes` bytes each (samples in PNG order:
/// 16-bit samples big-endian) with filter type 0 on every row.
/// @throws std::runtime_error when zlib fails, std::bad_alloc.
std::string WritePNG(std::uint32_t width, std::uint32_t height, int depth, int colorType,
                     std::span<const std::uint8_t> rows, std::size_t rowBytes);

/// Writes row `y` (`rowBytes` bytes, PNG order) to `out`. Called from
/// several threads at once, once per row.
using PNGRowSource = std::function<void(std::uint32_t y, std::uint8_t* out)>;

/// WritePNG of the rows `source` makes as they are deflated, so no copy of
/// the whole image in PNG order is held. `threads` 0 uses one per core, at
/// most 16; the bytes are the same for any number (the runs depend on the
/// image's size only).
std::string WritePNGRows(std::uint32_t width, std::uint32_t height, int depth, int colorType, std::size_t rowBytes,
                         const PNGRowSource& source, unsigned threads = 0);

} // namespace peltakit::imaging
