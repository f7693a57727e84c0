#include "peltakit/nimbal/formats/fragments_index.h"

#include "peltakit/codec/gzip.h"

#include <algorithm>
#include <array>
#include <limits>

namespace peltakit::nimbal::formats {
namespace {

/// Reads little-endian values from the index bytes, checking every length
/// against what is left before using it.
class IndexCursor {
public:
    explicit IndexCursor(std::span<const std::uint8_t> bytes) : my_bytes(bytes) {}

    std::size_t Remaining() const noexcept { return my_bytes.size() - my_pos; }
    bool AtEnd() const noexcept { return my_pos == my_bytes.size(); }

    std::uint64_t Unsigned(std::size_t width, const char* what) {
        Require(width, what);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v |= static_cast<std::uint64_t>(my_bytes[my_pos + i]) << (8 * i);
        }
        my_pos += width;
        return v;
    }
    std::int32_t Int32(const char* what) { return static_cast<std::int32_t>(Unsigned(4, what)); }
    std::uint32_t UInt32(const char* what) { return static_cast<std::uint32_t>(Unsigned(4, what)); }
    std::uint64_t UInt64(const char* what) { return Unsigned(8, what); }

    /// A count that must be non-negative and leave room for `count` items of
    /// `item_size` bytes.
    std::size_t Count(std::size_t item_size, const char* what) {
        const std::int32_t n = Int32(what);
        if (n < 0) {
            throw TabixIndexError("tabix index: negative " + std::string(what) + " " + std::to_string(n));
        }
        if (static_cast<std::size_t>(n) > Remaining() / item_size) {
            throw TabixIndexError("tabix index: " + std::string(what) + " " + std::to_string(n) +
                                  " runs past the end of the index");
        }
        return static_cast<std::size_t>(n);
    }

    std::span<const std::uint8_t> Take(std::size_t n, const char* what) {
        Require(n, what);
        const auto out = my_bytes.subspan(my_pos, n);
        my_pos += n;
        return out;
    }

private:
    void Require(std::size_t n, const char* what) const {
        if (n > Remaining()) {
            throw TabixIndexError("tabix index: truncated in " + std::string(what));
        }
    }

    std::span<const std::uint8_t> my_bytes;
    std::size_t my_pos = 0;
};

// Level offsets of the binning scheme: bins of level l are numbered from
// kLevelStart[l]; level 0 is one bin over everything, each level below cuts
// its parent into 8.
constexpr std::array<std::uint32_t, 7> kLevelStart = {0, 1, 9, 73, 585, 4681, 37449};
constexpr int kLevels = 6;

/// True when bin `bin` covers part of [start, end).
bool BinOverlaps(std::uint32_t bin, std::int64_t start, std::int64_t end) {
    for (int level = kLevels - 1; level >= 0; --level) {
        if (bin >= kLevelStart[level]) {
            if (bin >= kLevelStart[level + 1]) {
                return false; // beyond the deepest level (the statistics bin and garbage)
            }
            const int shift = TabixIndex::kMinShift + 3 * (kLevels - 1 - level);
            const auto i = static_cast<std::int64_t>(bin - kLevelStart[level]);
            return (i << shift) < end && ((i + 1) << shift) > start;
        }
    }
    return false;
}

} // namespace

TabixIndex TabixIndex::Parse(std::span<const std::uint8_t> bytes) {
    IndexCursor in(bytes);
    const auto magic = in.Take(4, "magic");
    if (!(magic[0] == 'T' && magic[1] == 'B' && magic[2] == 'I' && magic[3] == 1)) {
        throw TabixIndexError("tabix index: bad magic (not a .tbi index)");
    }
    TabixIndex index;
    // Each contig needs at least its two counts and a name byte.
    const std::size_t n_ref = in.Count(9, "contig count");
    index.Format = in.Int32("header");
    index.ColSeq = in.Int32("header");
    index.ColBeg = in.Int32("header");
    index.ColEnd = in.Int32("header");
    index.Meta = in.Int32("header");
    index.Skip = in.Int32("header");
    const std::size_t names_length = in.Count(1, "name length");
    const auto names = in.Take(names_length, "names");

    index.References.resize(n_ref);
    std::size_t at = 0;
    for (std::size_t r = 0; r < n_ref; ++r) {
        const auto nul = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), std::uint8_t{0});
        if (nul == names.end()) {
            throw TabixIndexError("tabix index: names hold fewer than " + std::to_string(n_ref) + " contigs");
        }
        const auto stop = static_cast<std::size_t>(nul - names.begin());
        index.References[r].Name.assign(reinterpret_cast<const char*>(names.data()) + at, stop - at);
        at = stop + 1;
    }

    for (TabixReference& ref : index.References) {
        const std::size_t n_bin = in.Count(8, "bin count");
        ref.Bins.reserve(n_bin);
        for (std::size_t b = 0; b < n_bin; ++b) {
            const std::uint32_t bin = in.UInt32("bin");
            const std::size_t n_chunk = in.Count(16, "chunk count");
            std::vector<TabixChunk> chunks(n_chunk);
            for (TabixChunk& c : chunks) {
                c.Begin = in.UInt64("chunk");
                c.End = in.UInt64("chunk");
            }
            if (bin == kStatsBin) {
                if (!chunks.empty()) {
                    ref.Stats = chunks.front();
                }
                continue;
            }
            ref.Bins.push_back(TabixBin{bin, std::move(chunks)});
        }
        const std::size_t n_intv = in.Count(8, "interval count");
        ref.Intervals.resize(n_intv);
        for (std::uint64_t& offset : ref.Intervals) {
            offset = in.UInt64("linear index");
        }
    }
    if (in.Remaining() >= 8) {
        index.NoCoordinateCount = in.UInt64("unplaced count");
    }
    return index;
}

TabixIndex TabixIndex::ParseGzip(std::span<const std::uint8_t> gzipped) {
    // An index decodes to a few times its compressed size; the cap only
    // keeps hostile input from claiming unbounded memory.
    constexpr std::size_t kMaxIndexBytes = std::size_t{1} << 30;
    const std::size_t cap =
        static_cast<std::size_t>(std::min<std::uint64_t>(codec::GzipMaxDecodedSize(gzipped.size()), kMaxIndexBytes));
    return Parse(codec::GzipDecompressAll(gzipped, cap));
}

std::vector<TabixChunk> TabixIndex::Chunks(std::string_view name, std::int64_t start, std::int64_t end) const {
    const auto ref =
        std::find_if(References.begin(), References.end(), [&](const TabixReference& r) { return r.Name == name; });
    if (ref == References.end()) {
        throw TabixIndexError("unknown contig in fragments index: " + std::string(name));
    }
    start = std::max<std::int64_t>(start, 0);
    end = std::min(end, kMaxPosition);
    if (start >= end) {
        return {};
    }

    // No record overlapping the region begins before the smallest offset the
    // linear index gives for the region's first window.
    std::uint64_t min_offset = 0;
    if (!ref->Intervals.empty()) {
        const auto window = static_cast<std::size_t>(start >> kMinShift);
        min_offset = window < ref->Intervals.size() ? ref->Intervals[window] : ref->Intervals.back();
    }

    std::vector<TabixChunk> chunks;
    for (const TabixBin& bin : ref->Bins) {
        if (!BinOverlaps(bin.Bin, start, end)) {
            continue;
        }
        for (const TabixChunk& c : bin.Chunks) {
            if (c.End > min_offset && c.Begin < c.End) {
                // Records of the region start at min_offset or later, so a
                // chunk of a large bin is read from there on only.
                chunks.push_back(TabixChunk{std::max(c.Begin, min_offset), c.End});
            }
        }
    }
    if (chunks.empty()) {
        return chunks;
    }
    std::sort(chunks.begin(), chunks.end(), [](const TabixChunk& a, const TabixChunk& b) {
        return a.Begin < b.Begin || (a.Begin == b.Begin && a.End < b.End);
    });
    // Drop chunks that lie inside the one before them.
    std::size_t kept = 0;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        if (chunks[kept].End < chunks[i].End) {
            chunks[++kept] = chunks[i];
        }
    }
    chunks.resize(kept + 1);
    // Cut overlaps, so that no byte is decoded twice.
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        if (chunks[i - 1].End >= chunks[i].Begin) {
            chunks[i - 1].End = chunks[i].Begin;
        }
    }
    // Join chunks where one ends in the member where the next begins.
    kept = 0;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        if (VirtualFileOffset(chunks[kept].End) == VirtualFileOffset(chunks[i].Begin)) {
            chunks[kept].End = chunks[i].End;
        } else {
            chunks[++kept] = chunks[i];
        }
    }
    chunks.resize(kept + 1);
    return chunks;
}

} // namespace peltakit::nimbal::formats
