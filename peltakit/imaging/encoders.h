#pragma once

// Image encoders: PNG (default compression, see png_writer.h), uncompressed baseline
// TIFF (our own writer), and standard Base64.

#include "peltakit/imaging/image.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace peltakit::imaging {

/// PNG bytes: grey kinds as grey of their depth, colour kinds as 8- or 16-bit
/// RGB, with alpha only when some pixel is not opaque.
std::string EncodePNG(const Image& image);

/// Uncompressed little-endian TIFF bytes (one strip): grey kinds as one
/// sample, every other kind as RGB or RGBA of its depth.
std::string EncodeTIFF(const Image& image);

/// Writes a one-strip uncompressed little-endian TIFF of `samples` to
/// `file`: pixel data from offset 8, then one directory of, in tag order,
/// ImageWidth, ImageLength, BitsPerSample, Compression (1), Photometric,
/// StripOffsets (8), SamplesPerPixel, RowsPerStrip, StripByteCounts,
/// XResolution and YResolution (72/1), ResolutionUnit (2) [, ExtraSamples].
/// Width, length and rows per strip are SHORT up to 65535 and LONG above;
/// 16-bit samples are written low byte first.
/// @throws std::runtime_error when the pixel bytes need more than 32-bit
/// offsets, or on a write failure.
void WriteStripTIFF(std::FILE* file, std::uint32_t width, std::uint32_t height, int samplesPerPixel, int bitsPerSample,
                    int photometric, bool alpha, std::span<const std::uint8_t> bytes);

/// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(std::string_view bytes);

} // namespace peltakit::imaging
