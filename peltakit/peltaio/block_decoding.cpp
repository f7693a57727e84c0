/*
 * Does the size arithmetic around decoding a container block and the last conversions after it.
 * Widths, counts and offsets taken from a block are checked before use: inconsistent numbers raise
 * InvalidBlockError and kinds without a width raise UnrecognizedFormatError. ApplyKindConversions
 * works on a value that is already decoded, turning plain bytes into strings or a JSON object.
 */
#include "peltakit/peltaio/block_decoding.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/gzip.h"
#include "peltakit/peltaio/json_fields.h"
#include "peltakit/peltaio/list_utils.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace peltakit::peltaio::detail {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

/// The smallest possible BGZF member: header, two bytes of deflate data, footer.
constexpr std::int64_t kMinBgzfMember = codec::kBgzfHeaderSize + 2 + codec::kBgzfFooterSize;

} // namespace

// The negative width is caught first, so it is reported as a bad block and not as an unknown kind.
std::int64_t RequireElementWidth(const PeltaBlock& block) {
    if (block.Kind == KindFixedWidthString && block.ArrayWidth < 0) {
        throw InvalidBlockError("negative ArrayWidth " + std::to_string(block.ArrayWidth) + " of a string block");
    }
    const auto width = ElementWidth(block.Kind, block.ArrayWidth);
    if (!width) {
        throw UnrecognizedFormatError("Unrecognized Kind: " + std::to_string(block.Kind));
    }
    return *width;
}

// Differs from RequireElementWidth only in asking RangeWidth, which decides the kinds that can be
// read in part.
std::int64_t RequireRangeWidth(const PeltaBlock& block) {
    if (block.Kind == KindFixedWidthString && block.ArrayWidth < 0) {
        throw InvalidBlockError("negative ArrayWidth " + std::to_string(block.ArrayWidth) + " of a string block");
    }
    const auto width = RangeWidth(block.Kind, block.ArrayWidth);
    if (!width) {
        throw UnrecognizedFormatError("Unrecognized Kind: " + std::to_string(block.Kind));
    }
    return *width;
}

std::int64_t CheckedBytes(std::int64_t count, std::int64_t width, const char* what) {
    if (count < 0) {
        throw InvalidBlockError(std::string("negative ") + what + " " + std::to_string(count));
    }
    // Dividing avoids overflowing in the test itself, and width 0 is skipped to avoid dividing by
    // zero. With width 8 the largest count accepted is 2^60 - 1.
    if (width != 0 && count > kInt64Max / width) {
        throw InvalidBlockError(std::string(what) + " " + std::to_string(count) + " times width " +
                                std::to_string(width) + " overflows");
    }
    return count * width;
}

std::int64_t PresentBytes(const PeltaBlock& block, std::int64_t file_size) {
    if (block.Start < 0) {
        throw InvalidBlockError("negative Start " + std::to_string(block.Start));
    }
    if (block.End < block.Start) {
        throw InvalidBlockError("End " + std::to_string(block.End) + " before Start " + std::to_string(block.Start));
    }
    // A block starting at or past the end of the file has no bytes present; without this the
    // subtraction below would go negative. Otherwise Start 100 and End 300 in a 250-byte file give
    // 150.
    if (block.Start >= file_size) {
        return 0;
    }
    return std::min(block.End, file_size) - block.Start;
}

std::int64_t MaxDecodedBytes(std::int64_t compression, std::int64_t compressed) {
    switch (compression) {
    case CompressionNone: return compressed;
    case CompressionGZip: {
        const std::uint64_t bound = codec::GzipMaxDecodedSize(static_cast<std::uint64_t>(compressed));
        // Saturates, since a larger unsigned bound would not fit the signed result.
        return bound > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(bound);
    }
    // Every value other than none and gzip is bounded as BGZF. The + 1 makes up for the remainder
    // the division drops, so even 0 bytes count as one member.
    default: {
        const std::int64_t members = compressed / kMinBgzfMember + 1;
        constexpr auto kPerMember = static_cast<std::int64_t>(codec::kBgzfMaxMemberSize);
        return members > kInt64Max / kPerMember ? kInt64Max : members * kPerMember;
    }
    }
}

void AdviseHugePages(void* data, std::size_t bytes) noexcept {
    // 8 MiB; smaller buffers are left alone.
    constexpr std::size_t kWorthIt = std::size_t{8} << 20;
    if (data == nullptr || bytes < kWorthIt) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start. Rounding the start up and the end down keeps the advice
    // to pages wholly inside the buffer: with 4096-byte pages, address 4100 becomes 8192.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

BlockValue ApplyKindConversions(const PeltaBlock& block, BlockValue value) {
    // With ArrayWidth 0 there is no width to split by, so the value stays a byte list.
    if (block.Kind == KindFixedWidthString && block.ArrayWidth > 0) {
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
            return FixedWidthByteArrayToStringArray(*bytes, block.ArrayWidth);
        }
    }
    if (block.Kind == KindJSONObject) {
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
            JsonObject object;
            object.Value = ParseStoredJson(*bytes, "JSON object block at offset " + std::to_string(block.Start));
            // Valid JSON is not enough: an array or a bare number at the top level is refused.
            if (!object.Value.is_object()) {
                throw PeltaFormatError("JSON object block at offset " + std::to_string(block.Start) +
                                       " does not hold a JSON object");
            }
            return object;
        }
    }
    return value;
}

} // namespace peltakit::peltaio::detail
