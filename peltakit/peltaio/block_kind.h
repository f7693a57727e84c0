#pragma once

#include <cstdint>
#include <optional>

namespace peltakit::peltaio {

/// Element kind codes of a block ("Kind"). Values are stored packed and
/// little-endian. Codes missing here (12, 15-23, 26, 29 and up) are refused
/// with "Unrecognized Kind: %d".
enum BlockKind : std::int64_t {
    KindBool = 1, ///< one byte, any non-zero byte reads as true
    KindInt = 2,  ///< platform-width signed: never read or written
    KindInt8 = 3,
    KindInt16 = 4,
    KindInt32 = 5,
    KindInt64 = 6,
    KindUint = 7,  ///< platform-width unsigned: never read or written
    KindUint8 = 8, ///< read as a byte list
    KindUint16 = 9,
    KindUint32 = 10,
    KindUint64 = 11,
    KindFloat32 = 13,
    KindFloat64 = 14,
    KindFixedWidthString = 24, ///< "ArrayWidth" bytes per string, NUL-padded
    KindJSONRecord = 25,       ///< JSON text of one record; "ArraySize" is its byte length
    KindJSONObject = 27,       ///< JSON object; "ArraySize" is its byte length
    KindBytes = 28,            ///< opaque bytes
};

/// Block encodings ("CompressionType").
enum CompressionType : std::int64_t {
    CompressionNone = 0,
    CompressionGZip = 1,
    CompressionBGZF = 2,
};

/// True for the codes of the kind table (2 and 7 included).
bool IsKnownKind(std::int64_t kind) noexcept;

/// Bytes one element of `kind` occupies in the uncompressed data
/// (`array_width` for kind 24, 1 for the byte kinds); std::nullopt for
/// unknown kinds and for 2 and 7, which have no portable form.
std::optional<std::int64_t> ElementWidth(std::int64_t kind, std::int64_t array_width) noexcept;

/// The width element ranges are counted in: as ElementWidth, but std::nullopt
/// also for the JSON kinds 25 and 27, which are read whole only.
std::optional<std::int64_t> RangeWidth(std::int64_t kind, std::int64_t array_width) noexcept;

} // namespace peltakit::peltaio
