/*
 * Classifies a block's kind and gives its bytes per element, or nullopt when there is no usable
 * width; RangeWidth builds on ElementWidth and withholds the JSON kinds.
 */
#include "peltakit/peltaio/block_kind.h"

namespace peltakit::peltaio {

bool IsKnownKind(std::int64_t kind) noexcept {
    return (kind >= KindBool && kind <= KindUint64) || kind == KindFloat32 || kind == KindFloat64 ||
           kind == KindFixedWidthString || kind == KindJSONRecord || kind == KindJSONObject || kind == KindBytes;
}

std::optional<std::int64_t> ElementWidth(std::int64_t kind, std::int64_t array_width) noexcept {
    switch (kind) {
    case KindBool:
    case KindInt8:
    case KindUint8:
    case KindJSONRecord:
    case KindJSONObject:
    case KindBytes: return 1;
    case KindInt16:
    case KindUint16: return 2;
    case KindInt32:
    case KindUint32:
    case KindFloat32: return 4;
    case KindInt64:
    case KindUint64:
    case KindFloat64: return 8;
    case KindFixedWidthString:
        // Zero is allowed, so 3 strings of width 0 take 0 bytes; a negative width would make size
        // products negative.
        if (array_width < 0) {
            return std::nullopt;
        }
        return array_width;
    default: return std::nullopt;
    }
}

std::optional<std::int64_t> RangeWidth(std::int64_t kind, std::int64_t array_width) noexcept {
    // Part of a JSON text is seldom valid JSON, so these kinds have no range width.
    if (kind == KindJSONRecord || kind == KindJSONObject) {
        return std::nullopt;
    }
    return ElementWidth(kind, array_width);
}

} // namespace peltakit::peltaio
