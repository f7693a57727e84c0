#pragma once

/// gzip streams (RFC 1952) held in memory. Decoding accepts one member or
/// several back to back; encoding writes one member with the default header
/// (no name, no time).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace peltakit::codec {

/// zlib's default compression level, the level every gzip block is written at.
constexpr int kDefaultCompressionLevel = 6;

/// Deflate cannot expand data by more than this factor (a 258-byte match costs
/// at least two bits), so a compressed input of n bytes never decodes to more
/// than GzipMaxDecodedSize(n) bytes. Used to refuse sizes no input can meet
/// before allocating for them.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

/// The largest number of bytes `compressed_size` bytes of gzip data can
/// decode to (saturating).
std::uint64_t GzipMaxDecodedSize(std::uint64_t compressed_size) noexcept;

/// One gzip member holding `data`, compressed at `level` (0-12, zlib-like).
/// @throws CodecError when the compressor cannot be made.
std::vector<std::uint8_t> GzipCompress(std::span<const std::uint8_t> data, int level = kDefaultCompressionLevel);

/// Fills `out` with the first out.size() decoded bytes of the gzip stream in
/// `in`. Bytes the stream holds beyond them are ignored; a member that ends
/// exactly at the end of `out` has its CRC-32 and length checked.
/// @throws TruncatedDataError when the stream holds fewer bytes, CodecError
/// when it is corrupt.
void GzipDecompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

/// Makes the output hold at least `size` bytes (never asked for more than the
/// bytes wanted) and returns all of it; bytes already decoded must survive.
using GrowOutput = std::function<std::span<std::uint8_t>(std::size_t size)>;

/// Decodes the first `want` bytes of the gzip stream in `in` into an output
/// that `grow` enlarges as decoding proceeds, so that storage follows what
/// the stream really yields rather than the size it is expected to have: a
/// stream that holds less than `want` fails having asked for no more than
/// twice its real decoded size or eight times its compressed size plus
/// 64 KiB, whichever is larger. Otherwise as GzipDecompress.
/// @throws TruncatedDataError when the stream holds fewer bytes, CodecError
/// when it is corrupt.
void GzipDecompressGrowing(std::span<const std::uint8_t> in, std::size_t want, const GrowOutput& grow);

/// Every decoded byte of the gzip stream in `in` (all its members).
/// @throws CodecError when it is corrupt or decodes to more than
/// `max_output` bytes; TruncatedDataError when it is cut short.
std::vector<std::uint8_t> GzipDecompressAll(std::span<const std::uint8_t> in, std::size_t max_output);

} // namespace peltakit::codec
