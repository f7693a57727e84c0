#pragma once

/// Internals shared by the container's block readers: element widths with
/// their failures, checked sizes, and decoding straight into typed lists.

#include "peltakit/codec/little_endian.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/block_value.h"
#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_errors.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>

namespace peltakit::peltaio::detail {

/// Bytes per element for a whole read of `block`.
/// @throws UnrecognizedFormatError "Unrecognized Kind: %d" for kinds outside
/// the table, and for 2 and 7 (no portable form); InvalidBlockError for a
/// negative "ArrayWidth" of kind 24.
std::int64_t RequireElementWidth(const PeltaBlock& block);

/// Bytes per element for a range read or stream of `block`.
/// @throws UnrecognizedFormatError "Unrecognized Kind: %d" also for 25 and 27.
std::int64_t RequireRangeWidth(const PeltaBlock& block);

/// count * width, refusing negative counts and overflow.
/// @throws InvalidBlockError naming `what`.
std::int64_t CheckedBytes(std::int64_t count, std::int64_t width, const char* what);

/// The bytes [Start, End) of `block` that lie inside a file of `file_size`
/// bytes: End is clamped to the file size.
/// @throws InvalidBlockError when Start is negative or End is before Start.
std::int64_t PresentBytes(const PeltaBlock& block, std::int64_t file_size);

/// The most uncompressed bytes `compressed` bytes of `compression` can hold:
/// the bytes themselves when raw, the deflate expansion limit for gzip, and
/// 65536 per minimal member for BGZF.
std::int64_t MaxDecodedBytes(std::int64_t compression, std::int64_t compressed);

/// Asks the kernel to back [data, data + bytes) with huge pages when it is
/// large: a fresh array of hundreds of MiB otherwise costs one page fault per
/// 4 KiB when it is first written. A hint only; contents are unaffected.
void AdviseHugePages(void* data, std::size_t bytes) noexcept;

/// A value-initialised vector of `n` elements, its storage advised before
/// it is first touched.
template <class T_>
std::vector<T_> LargeVector(std::size_t n) {
    std::vector<T_> v;
    v.reserve(n);
    AdviseHugePages(v.data(), n * sizeof(T_));
    v.resize(n);
    return v;
}

/// A value of `count` elements of `block`'s kind (`bytes` = count * width
/// bytes, little-endian), for a decoder that learns the real size only as it
/// goes: `fill` is called once with a grow function (see codec::GrowOutput)
/// that enlarges the value's storage, never past `bytes`, keeping what it
/// holds. Storage thus follows what the input yields, not what the block
/// claims; `fill` must deliver exactly `bytes` bytes or throw. The value is
/// then fixed for the machine's byte order. Byte kinds (8, 24, 25, 27, 28)
/// give a byte list; kind 1 maps bytes to booleans.
template <class Fill_>
BlockValue DecodeGrowing(const PeltaBlock& block, std::int64_t count, std::int64_t bytes, Fill_&& fill) {
    const auto n = static_cast<std::size_t>(count);
    const auto size = static_cast<std::size_t>(bytes);
    auto grown = [&]<class T_>() -> std::vector<T_> {
        std::vector<T_> values;
        fill([&](std::size_t at_least) {
            // Whole elements, never more than the block's; reserve first so
            // that the storage is exactly what was asked for.
            const std::size_t elements = std::min(n, (std::min(at_least, size) + sizeof(T_) - 1) / sizeof(T_));
            if (elements > values.size()) {
                values.reserve(elements);
                AdviseHugePages(values.data(), elements * sizeof(T_));
                values.resize(elements);
            }
            return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(T_));
        });
        values.resize(n);
        return values;
    };
    auto typed = [&]<class T_>() -> BlockValue {
        std::vector<T_> values = grown.template operator()<T_>();
        if constexpr (std::endian::native == std::endian::big && sizeof(T_) > 1) {
            for (T_& v : values) {
                v = codec::LoadLittleEndian<T_>(reinterpret_cast<const std::uint8_t*>(&v));
            }
        }
        return values;
    };
    switch (block.Kind) {
    case KindBool: {
        const std::vector<std::uint8_t> raw = grown.template operator()<std::uint8_t>();
        std::vector<bool> values(n);
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = raw[i] != 0;
        }
        return values;
    }
    case KindInt8: return typed.template operator()<std::int8_t>();
    case KindInt16: return typed.template operator()<std::int16_t>();
    case KindInt32: return typed.template operator()<std::int32_t>();
    case KindInt64: return typed.template operator()<std::int64_t>();
    case KindUint16: return typed.template operator()<std::uint16_t>();
    case KindUint32: return typed.template operator()<std::uint32_t>();
    case KindUint64: return typed.template operator()<std::uint64_t>();
    case KindFloat32: return typed.template operator()<float>();
    case KindFloat64: return typed.template operator()<double>();
    case KindUint8:
    case KindFixedWidthString:
    case KindJSONRecord:
    case KindJSONObject:
    case KindBytes: {
        // n counts elements of the block's width; the bytes are what grow.
        std::vector<std::uint8_t> values;
        fill([&](std::size_t at_least) {
            const std::size_t want = std::min(at_least, size);
            if (want > values.size()) {
                values.reserve(want);
                AdviseHugePages(values.data(), want);
                values.resize(want);
            }
            return std::span<std::uint8_t>(values);
        });
        values.resize(size);
        return values;
    }
    default: throw UnrecognizedFormatError("Unrecognized Kind: " + std::to_string(block.Kind));
    }
}

/// A value of `count` elements of `block`'s kind, its storage filled by
/// `fill` (called once with a span of exactly `bytes` = count * width bytes
/// of storage, little-endian), as DecodeGrowing.
template <class Fill_>
BlockValue DecodeInto(const PeltaBlock& block, std::int64_t count, std::int64_t bytes, Fill_&& fill) {
    const auto size = static_cast<std::size_t>(bytes);
    return DecodeGrowing(block, count, bytes, [&](const auto& grow) { fill(grow(size).first(size)); });
}

/// The conversions after decoding: kind 24 with "ArrayWidth" above 0 becomes
/// a string list, kind 27 a JSON object.
/// @throws PeltaFormatError when a kind 27 block is not a JSON object.
BlockValue ApplyKindConversions(const PeltaBlock& block, BlockValue value);

} // namespace peltakit::peltaio::detail
