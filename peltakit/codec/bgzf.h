#pragma once

/// BGZF: the blocked gzip format of the SAM/BAM file formats. A stream is a
/// series of gzip members, each holding at most 65536 uncompressed bytes and
/// naming its own compressed size in a "BC" extra field, so that a reader can
/// jump to any member and decode it alone.
///
/// Member layout (integers little-endian):
///
///     offset  size  field
///     0       1     ID1 = 0x1f
///     1       1     ID2 = 0x8b
///     2       1     CM = 8 (deflate)
///     3       1     FLG = 4 (FEXTRA)
///     4       4     MTIME = 0
///     8       1     XFL = 0
///     9       1     OS = 0xff (unknown)
///     10      2     XLEN: length of the extra field (6 as written here)
///     12      XLEN  extra subfields; one is SI1 'B', SI2 'C', SLEN 2, BSIZE (2 bytes)
///     12+XLEN       raw deflate data
///     size-8  4     CRC-32 of the uncompressed data
///     size-4  4     ISIZE: uncompressed length
///
/// where size = BSIZE + 1 is the whole member's length in bytes. A stream
/// written here ends with one empty member and the standard 28-byte
/// end-of-file block (itself an empty member).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct libdeflate_decompressor;

namespace peltakit::codec {

/// Writers cut members at this many uncompressed bytes; every member of a
/// stream but the last holds exactly this much, which keeps the worst-case
/// compressed member (stored blocks) within kBgzfMaxMemberSize.
constexpr std::size_t kBgzfMemberDataSize = 65280;

/// Upper bound of both a member's length (BSIZE + 1) and its ISIZE.
constexpr std::size_t kBgzfMaxMemberSize = 65536;

/// Header length of a member with only the BC subfield (XLEN = 6).
constexpr std::size_t kBgzfHeaderSize = 18;

/// CRC-32 and ISIZE after the deflate data.
constexpr std::size_t kBgzfFooterSize = 8;

/// The standard end-of-file block: an empty member.
constexpr std::array<std::uint8_t, 28> kBgzfEofBlock = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                                        0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

/// What a member header and footer say.
struct BgzfMemberInfo {
    /// Whole member length in bytes (BSIZE + 1), at most kBgzfMaxMemberSize.
    std::uint32_t size = 0;
    /// Offset of the deflate data inside the member (12 + XLEN).
    std::uint32_t header_size = 0;
    /// CRC-32 of the uncompressed data, from the footer.
    std::uint32_t crc32 = 0;
    /// Uncompressed length (ISIZE), at most kBgzfMaxMemberSize.
    std::uint32_t data_size = 0;
};

/// Checks and reads the member at the start of `bytes`, which may hold
/// further members after it. `offset` is used in messages only.
/// @throws TruncatedDataError when `bytes` ends inside the member,
/// CodecError when the header is not a BGZF member header or its sizes are
/// impossible.
BgzfMemberInfo ParseBgzfMember(std::span<const std::uint8_t> bytes, std::uint64_t offset);

/// The uncompressed bytes the members at the start of `in` declare (their
/// ISIZE), summed member by member until the sum reaches `wanted` or `in`
/// ends. Reads headers and footers only, so a caller can check a promised
/// size against the stream before allocating for it.
/// @throws CodecError for a malformed member, TruncatedDataError for one cut
/// off by the end of `in`.
std::uint64_t BgzfDeclaredSize(std::span<const std::uint8_t> in, std::uint64_t wanted);

struct BgzfCompressOptions {
    /// Compression level 0-12 (zlib-like scale; 6 is zlib's default).
    int level = 6;
    /// Workers compressing members at once; 0 takes one per processor. The
    /// bytes produced do not depend on it.
    unsigned threads = 0;
};

/// The BGZF stream of `data`: members of kBgzfMemberDataSize bytes (the last
/// one shorter), then an empty member and the end-of-file block. Empty data
/// gives just the empty member and the end-of-file block.
std::vector<std::uint8_t> BgzfCompress(std::span<const std::uint8_t> data, const BgzfCompressOptions& options = {});

struct BgzfDecodeOptions {
    /// Workers decoding members at once; 0 takes one per processor. Results,
    /// failures included, do not depend on it: on corrupt input the failure of
    /// the first bad member is reported.
    unsigned threads = 0;
};

/// Fills `out` with the first out.size() uncompressed bytes of the BGZF
/// stream `in`. Only the members needed are decoded; anything after them is
/// ignored. Every decoded member has its ISIZE and CRC-32 checked.
/// @throws TruncatedDataError when the stream holds fewer bytes than out.size(),
/// CodecError when a needed member is corrupt.
void BgzfDecompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    const BgzfDecodeOptions& options = {});
/// As above for the out.size() uncompressed bytes that follow the first
/// `skip` ones: those are decoded (and checked) only as far as the member
/// holding the first byte kept needs, and never stored.
void BgzfDecompress(std::span<const std::uint8_t> in, std::size_t skip, std::span<std::uint8_t> out,
                    const BgzfDecodeOptions& options = {});

/// One range of a BGZF stream for the decode of several at once: the
/// out.size() uncompressed bytes of `in` after its first `skip` ones.
struct BgzfRange {
    std::span<const std::uint8_t> in;
    std::size_t skip = 0;
    std::span<std::uint8_t> out;
};

/// As the decode of each range above one after the other, with the members
/// of all ranges shared out among the workers at once: results and the
/// failure reported (the first a serial run meets) are the same.
void BgzfDecompress(std::span<const BgzfRange> ranges, const BgzfDecodeOptions& options = {});

/// All uncompressed bytes of the BGZF stream `in`, which must consist of
/// whole members.
/// @throws CodecError when a member is corrupt or the total exceeds
/// `max_output`; TruncatedDataError when the last member is cut short.
std::vector<std::uint8_t> BgzfDecompressAll(std::span<const std::uint8_t> in, std::size_t max_output,
                                            const BgzfDecodeOptions& options = {});

/// A forward reader of a BGZF stream lying at [begin, end) of some random
/// access source (a file, a buffer). It reads the source through `ReadAt`
/// and never asks for a byte at or after `end`. Seeking takes a member offset
/// (relative to begin) plus an offset inside that member's data, the two
/// halves of a BGZF virtual offset.
class BgzfReader {
public:
    /// Places into `buffer` the source bytes starting at absolute `offset` and
    /// returns how many it placed: fewer than buffer.size() only at the end of
    /// the source. Throws on a read failure.
    using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

    /// The reader starts at the first member. The source is stored; it must
    /// stay usable while the reader is.
    BgzfReader(ReadAt source, std::uint64_t begin, std::uint64_t end);
    ~BgzfReader();
    BgzfReader(BgzfReader&&) noexcept;
    BgzfReader& operator=(BgzfReader&&) noexcept;
    BgzfReader(const BgzfReader&) = delete;
    BgzfReader& operator=(const BgzfReader&) = delete;

    /// Moves to the member that starts `member_offset` bytes after begin and
    /// skips `in_member` bytes of its uncompressed data.
    /// @throws CodecError when the offset lies beyond the stream or inside the
    /// member data there is less than `in_member` bytes; TruncatedDataError or
    /// CodecError when that member cannot be read.
    void Seek(std::uint64_t member_offset, std::uint32_t in_member);

    /// Copies up to out.size() uncompressed bytes into `out` and returns how
    /// many: fewer only when the stream ends (0 at its end). Crosses member
    /// boundaries as needed.
    /// @throws TruncatedDataError when a member is cut off by `end`,
    /// CodecError when one is corrupt.
    std::size_t Read(std::span<std::uint8_t> out);

    /// Fills `out` completely.
    /// @throws TruncatedDataError when the stream ends first; as Read otherwise.
    void ReadFull(std::span<std::uint8_t> out);

    /// One member in blocked reading.
    struct Member {
        /// Offset of the member's first byte relative to begin.
        std::uint64_t offset = 0;
        /// Its whole uncompressed data; valid until the next call on the reader.
        std::span<const std::uint8_t> data;
    };

    /// Blocked reading: decodes the member after the current one (dropping
    /// what is left of the current one) and returns all its data; empty
    /// members are returned too. std::nullopt at the end of the stream.
    std::optional<Member> NextMember();

private:
    bool LoadMember();
    std::span<const std::uint8_t> SourceBytes(std::uint64_t offset, std::size_t length);

    struct DecompressorFree {
        void operator()(libdeflate_decompressor* d) const noexcept;
    };

    ReadAt my_source;
    std::uint64_t my_begin = 0;
    std::uint64_t my_length = 0;
    std::uint64_t my_next = 0;          // relative offset of the member to load next
    std::uint64_t my_member_offset = 0; // relative offset of the member in my_data
    std::vector<std::uint8_t> my_data;  // uncompressed data of the current member
    std::size_t my_data_pos = 0;
    std::vector<std::uint8_t> my_window; // compressed bytes read ahead
    std::uint64_t my_window_offset = 0;  // relative offset of my_window[0]
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> my_decompressor;
};

} // namespace peltakit::codec
