/*
 * Turns a position in a block's uncompressed data into the place to start decompressing. The
 * stride picks a member by division, the entry after it gives that member's file position, and the
 * remainder becomes the offset inside the member. Entries are checked before they are used, and a
 * bad one ends in InvalidBlockError.
 */
#include "peltakit/peltaio/pelta_bgzf_index.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/peltaio/pelta_errors.h"

#include <limits>
#include <string>

namespace peltakit::peltaio {

VirtualOffset PeltaBGZFIndex::VirtualOffsetAt(std::int64_t block_start, std::int64_t uncompressed_offset) const {
    if (my_entries.empty()) {
        throw InvalidBlockError("BGZF index is empty");
    }
    if (uncompressed_offset < 0) {
        throw InvalidBlockError("negative uncompressed offset " + std::to_string(uncompressed_offset));
    }
    const std::int64_t stride = my_entries[0];
    if (stride < 0 || stride > static_cast<std::int64_t>(codec::kBgzfMaxMemberSize)) {
        throw InvalidBlockError("BGZF index stride " + std::to_string(stride) + " outside [0, 65536]");
    }
    // Must come before the division below. The offset is ignored here, so any non-negative one
    // maps to the block start.
    if (stride == 0) {
        return VirtualOffset{block_start, 0};
    }
    // With stride 65280, offset 65297 gives k = 1: entry 2 locates the member and 17 is the offset
    // inside it.
    const std::int64_t k = uncompressed_offset / stride;
    if (k + 1 >= static_cast<std::int64_t>(my_entries.size())) {
        throw InvalidBlockError("BGZF index of " + std::to_string(my_entries.size()) +
                                " entries has no member for uncompressed offset " +
                                std::to_string(uncompressed_offset));
    }
    const std::int64_t member = my_entries[static_cast<std::size_t>(k + 1)];
    // The sign test comes first so that max - member cannot overflow itself.
    if (member < 0 || block_start > std::numeric_limits<std::int64_t>::max() - member) {
        throw InvalidBlockError("BGZF index entry " + std::to_string(k + 1) + " (" + std::to_string(member) +
                                ") is not a member offset");
    }
    // offset - k * stride < stride <= 65536, so it fits 16 bits.
    return VirtualOffset{block_start + member, static_cast<std::uint16_t>(uncompressed_offset - k * stride)};
}

} // namespace peltakit::peltaio
