#pragma once

// Block reads over an open dataset file: a whole block for any compression,
// a range of elements of an uncompressed or BGZF block, and the split of a
// string block's fixed-width fields.
//
// Every size, offset and index taken from a descriptor or an offset index is
// checked before use; what cannot be read fails that one read with an Error
// and leaves the reader usable.

#include "vantu/pelta/dataset_file.h"
#include "vantu/pelta/pelta_data_block.h"
#include "vantu/pelta/pelta_header.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantu::pelta {

/// Element kinds of the container.
namespace kind {
constexpr std::int32_t kBool = 1;
constexpr std::int32_t kInt = 2;
constexpr std::int32_t kInt8 = 3;
constexpr std::int32_t kInt16 = 4;
constexpr std::int32_t kInt32 = 5;
constexpr std::int32_t kInt64 = 6;
constexpr std::int32_t kUint = 7;
constexpr std::int32_t kUint8 = 8;
constexpr std::int32_t kUint16 = 9;
constexpr std::int32_t kUint32 = 10;
constexpr std::int32_t kUint64 = 11;
constexpr std::int32_t kUintptr = 12;
constexpr std::int32_t kFloat32 = 13;
constexpr std::int32_t kFloat64 = 14;
constexpr std::int32_t kStrings = 24;
constexpr std::int32_t kJsonStruct = 25;
constexpr std::int32_t kJsonObject = 27;
constexpr std::int32_t kBytes = 28;
} // namespace kind

/// Compression codes of a block descriptor.
namespace compression {
constexpr std::int32_t kNone = 0;
constexpr std::int32_t kGzip = 1;
/// A run of gzip members of at most 65536 uncompressed bytes each, with an
/// offset index: element 0 the stride (uncompressed bytes per member), element
/// 1 + i the offset of member i from the block's Start.
constexpr std::int32_t kBgzf = 2;
} // namespace compression

/// The low-level block reader over one open file. Used by one task at a
/// time (see NimbalReader); the reads themselves keep no state.
class PeltaRawReader {
public:
    explicit PeltaRawReader(DatasetFile file) : my_file(std::move(file)) {}

    /// Decodes the whole block: fixed-width kinds into their typed variant
    /// (exactly ArraySize values), strings into Strings, JSON and byte kinds
    /// into Bytes (at most ArraySize bytes; a shorter stream gives fewer).
    /// The descriptor's End is not consulted.
    /// @throws Error with the reader's texts ("Unhandled compression type: 3",
    /// "Unrecognized kind: 15", "Punting on signed int8 for now", ...);
    /// UnexpectedEofError, IoError, DecodeError.
    PeltaDataBlock _read_entire_block(const PeltaBlock& block) const;

    /// Decodes elements [start, start + count) of an uncompressed or BGZF
    /// block. A BGZF read starts at the member holding the first wanted byte,
    /// found through the block's offset index (read anew on every call).
    /// String blocks give their raw fields as Bytes.
    /// @throws Error ("Byte width not known for kind: 25", "Cannot currently
    /// seek reader with compression type: 1", "Block expected to have
    /// corresponding index", "Expected byte struct for block index", and the
    /// checks of the range and the index); UnexpectedEofError when the block
    /// holds fewer elements; IoError, DecodeError.
    PeltaDataBlock read_block_range(const PeltaBlock& block, std::int64_t start, std::int64_t count) const;

    /// The same, decoding into `out`. When `out` already holds the variant
    /// the block decodes to, its storage is reused, so that reading range
    /// after range of one block allocates only when a range is longer than
    /// any before it. On error `out` is left valid but unspecified.
    void read_block_range(const PeltaBlock& block, std::int64_t start, std::int64_t count, PeltaDataBlock& out) const;

    /// Splits `bytes` into bytes.size() / width fields of `width` bytes, each
    /// cut at its first NUL and checked to be UTF-8.
    /// @throws Error when width is not positive; DecodeError on invalid UTF-8.
    static std::vector<std::string> _read_string_array(std::span<const std::uint8_t> bytes, std::int64_t width);

    const DatasetFile& file() const noexcept { return my_file; }

private:
    DatasetFile my_file;
};

} // namespace vantu::pelta
