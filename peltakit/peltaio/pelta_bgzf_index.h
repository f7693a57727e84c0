#pragma once

#include <cstdint>
#include <vector>

namespace peltakit::peltaio {

/// A BGZF virtual offset: the file offset of a member plus an offset inside
/// that member's uncompressed data.
struct VirtualOffset {
    std::int64_t FileOffset = 0;
    std::uint16_t InMemberOffset = 0;
    friend bool operator==(const VirtualOffset&, const VirtualOffset&) = default;
};

/// The index that makes a BGZF block randomly accessible, stored as a raw
/// kind-6 block right after it:
///
///     entry 0       the stride S: uncompressed size of the first member
///                   (65280 when the data is longer, the data length when
///                   shorter, 0 when empty); every member but the last holds S
///     entry 1..m    offset of each member holding data, relative to the
///                   block's "Start" (entry 1 is 0)
///     entry m+1     entry m again
///
/// An empty array has the index [0, 0]. The entries come from a file, so
/// every lookup checks them.
class PeltaBGZFIndex {
public:
    PeltaBGZFIndex() = default;
    explicit PeltaBGZFIndex(std::vector<std::int64_t> entries) : my_entries(std::move(entries)) {}

    /// Entry 0, the stride (0 for an empty index).
    std::int64_t IndexStride() const noexcept { return my_entries.empty() ? 0 : my_entries[0]; }
    /// The number of entries after entry 0.
    std::int64_t NumBlocks() const noexcept {
        return my_entries.empty() ? 0 : static_cast<std::int64_t>(my_entries.size()) - 1;
    }
    const std::vector<std::int64_t>& Entries() const noexcept { return my_entries; }
    bool Empty() const noexcept { return my_entries.empty(); }

    /// The virtual offset of uncompressed byte `uncompressed_offset` of a block
    /// starting at file offset `block_start`: with S = 0, (block_start, 0);
    /// else k = offset / S and (block_start + entry[k + 1], offset - k * S).
    /// @throws InvalidBlockError when the index is empty, the offset is
    /// negative, the stride is negative or above 65536 (in-member offsets are
    /// 16-bit), entry k + 1 is missing or negative, or the sum overflows.
    VirtualOffset VirtualOffsetAt(std::int64_t block_start, std::int64_t uncompressed_offset) const;

private:
    std::vector<std::int64_t> my_entries;
};

} // namespace peltakit::peltaio
