#pragma once

#include "peltakit/error/peltakit_error.h"

/// The tabix index of a BGZF-compressed, position-sorted text file (the
/// ".tbi" file), decoded from its gzip form. Decompressed layout (integers
/// little-endian):
///
///     "TBI\1"                   magic
///     int32 n_ref               contigs
///     int32 format, col_seq, col_beg, col_end, meta, skip
///     int32 l_nm, char names[l_nm]   NUL-terminated contig names
///     per contig:
///         int32 n_bin
///         per bin:  uint32 bin, int32 n_chunk, n_chunk × (uint64 begin, uint64 end)
///         int32 n_intv, n_intv × uint64 offset    linear index, 16 kb windows
///     [uint64 n_no_coor]        optional
///
/// Chunks are pairs of BGZF virtual offsets: (file offset of a member << 16)
/// | offset inside the member's uncompressed data. Bin 37450 is not a bin
/// but the contig's statistics: its first chunk spans all of the contig's
/// records, its second holds the mapped and unmapped counts.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::nimbal::formats {

/// An index that cannot be decoded or queried; the text says why.
class TabixIndexError : public peltakit::PeltakitError {
public:
    explicit TabixIndexError(const std::string& message) : peltakit::PeltakitError(message) {}
};

/// A BGZF virtual offset split into its halves.
constexpr std::uint64_t VirtualFileOffset(std::uint64_t v) noexcept { return v >> 16; }
constexpr std::uint32_t VirtualInMemberOffset(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>(v & 0xffff);
}

/// A span of the file between two virtual offsets [Begin, End).
struct TabixChunk {
    std::uint64_t Begin = 0;
    std::uint64_t End = 0;
    friend bool operator==(const TabixChunk&, const TabixChunk&) = default;
};

struct TabixBin {
    std::uint32_t Bin = 0;
    std::vector<TabixChunk> Chunks;
};

/// One contig of the index.
struct TabixReference {
    std::string Name;
    /// Bins in stored order, the statistics pseudo-bin left out.
    std::vector<TabixBin> Bins;
    /// Linear index: smallest virtual offset of a record overlapping each
    /// 16 kb window.
    std::vector<std::uint64_t> Intervals;
    /// The statistics chunk spanning all of the contig's records, when the
    /// index has one.
    std::optional<TabixChunk> Stats;
};

struct TabixIndex {
    /// Bin of the statistics pseudo-bin.
    static constexpr std::uint32_t kStatsBin = 37450;
    /// Positions are cut into 16 kb windows (2^14) and binned over 5 levels,
    /// so the index covers positions below 2^29.
    static constexpr int kMinShift = 14;
    static constexpr std::int64_t kMaxPosition = std::int64_t{1} << 29;

    std::int32_t Format = 0;
    std::int32_t ColSeq = 0;
    std::int32_t ColBeg = 0;
    std::int32_t ColEnd = 0;
    std::int32_t Meta = 0;
    std::int32_t Skip = 0;
    std::vector<TabixReference> References;
    std::optional<std::uint64_t> NoCoordinateCount;

    /// The chunks that may hold records overlapping [start, end) (0-based,
    /// end exclusive) of contig `name`, ordered by begin, merged where they
    /// touch or overlap, and starting no earlier than the linear index's
    /// smallest offset for `start`. Empty when start ≥ end after clamping to [0, 2^29).
    /// @throws TabixIndexError "unknown contig in fragments index: %s".
    std::vector<TabixChunk> Chunks(std::string_view name, std::int64_t start, std::int64_t end) const;

    /// Decodes the decompressed index bytes.
    /// @throws TabixIndexError for anything that is not a whole tabix index
    /// (bad magic, counts or lengths running past the data).
    static TabixIndex Parse(std::span<const std::uint8_t> bytes);

    /// Decompresses a gzip-compressed index (all members) and decodes it.
    /// @throws codec::CodecError for corrupt gzip data; TabixIndexError.
    static TabixIndex ParseGzip(std::span<const std::uint8_t> gzipped);
};

} // namespace peltakit::nimbal::formats
