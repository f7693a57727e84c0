/*
 * Opens a file, follows its chain of section headers, checks the signature of the first section
 * and decodes data blocks whole, by element range or as raw bytes. The constructor does the
 * opening and checking, so a finished reader has at least one header and either a fresh or a
 * remembered verdict. A block read first tests the sizes its descriptor claims against the file,
 * then fetches and decodes, and the public entry points apply the kind conversions last. Reads
 * share my_input and move my_current_offset; after Close the headers stay readable, but block
 * reads fail.
 */
#include "peltakit/peltaio/pelta_reader.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/gzip.h"
#include "peltakit/peltaio/block_decoding.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/verified_readers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace peltakit::peltaio {

namespace {

/// Header texts are read through a buffer of one slot.
constexpr std::size_t kHeaderReadSize = static_cast<std::size_t>(kHeaderSpace);
/// RawCopyRange moves this much per read.
constexpr std::size_t kCopyBufferSize = std::size_t{1} << 20;

std::string Offset(std::int64_t offset) { return "offset " + std::to_string(offset); }

// Shared by the three section getters, which do nothing but throw in this class; [[noreturn]] lets
// them go without a return statement.
[[noreturn]] void NotImplemented() { throw PeltaError("not implemented -- subclass must impl"); }

} // namespace

PeltaReader::PeltaReader(const std::string& path, bool must_verify)
    : PeltaReader(path, must_verify, SectionSigningKey()) {}

PeltaReader::PeltaReader(const std::string& path, bool must_verify, const SigningKey& key)
    : my_path(path), my_key(key) {
    // If Open throws, construction ends and the destructor of my_input closes the descriptor.
    Open(must_verify);
}

PeltaReader::~PeltaReader() = default;

void PeltaReader::Open(bool must_verify) {
    // Identity from the open handle, so the verdict belongs to the file
    // actually read even if the path is replaced meanwhile.
    my_input = PeltaFile::OpenRead(my_path);
    my_hinput = HFile(&my_input);
    my_identity = my_input.Identity();

    // Offset 0 counts as visited from the start, so a header that points back to the beginning
    // ends the walk instead of looping. With headers at 0 and 6000, where the second names 0 as
    // next, the reader ends up with two sections.
    std::set<std::int64_t> visited{0};
    std::int64_t offset = 0;
    while (true) {
        std::string text = ReadHeaderText(offset);
        PeltaHeader header = PeltaHeader::Parse(text);
        // Copied out before the header is moved into the list.
        const std::int64_t next = header.NextHeaderOffset;
        my_headers.push_back(std::move(header));
        my_header_texts.push_back(std::move(text));
        my_header_offsets.push_back(offset);
        // An offset at or past the end of the file ends the chain quietly, just like -1 or a
        // repeated offset. Other negative values, such as -5, fall through to the EINVAL error
        // below.
        if (next == -1 || next >= my_identity.Size || visited.count(next) != 0) {
            break;
        }
        if (next < 0) {
            throw PeltaIoError("seek", my_path, EINVAL);
        }
        visited.insert(next);
        offset = next;
    }
    my_current_offset = 0;

    // must_verify skips the lookup and digests again. Otherwise a remembered good verdict for the
    // same path, size and modification time saves the digest.
    if (must_verify || !checkVerified(my_identity)) {
        const VerifyResult result = HVerify();
        // Stored before the test below, so a failed verdict is recorded as well.
        setVerified(my_identity, result.Verified);
        if (!result.Verified) {
            Close();
            throw FileSequenceError(result.Mode);
        }
    }
}

// Collects bytes from `offset` up to the first NUL, which is not part of the result. The text may
// run past one slot; the loop then reads on in further pieces of the same size.
std::string PeltaReader::ReadHeaderText(std::int64_t offset) {
    std::string text;
    std::vector<std::uint8_t> buffer(kHeaderReadSize);
    std::int64_t position = offset;
    while (true) {
        const std::size_t n = my_input.ReadAt(position, buffer);
        // The buffer is never empty, so zero bytes can only mean that the file ended before a NUL
        // turned up.
        if (n == 0) {
            throw EndOfFileError("the header at " + Offset(offset) + " of " + my_path + " has no terminating NUL byte",
                                 static_cast<std::int64_t>(text.size()));
        }
        const auto* begin = reinterpret_cast<const char*>(buffer.data());
        const void* nul = std::memchr(begin, 0, n);
        // With a NUL at index 300 of the piece, 300 bytes are taken; without one the whole piece
        // is.
        const std::size_t take = nul == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nul) - begin);
        // Tested before the append, so the text never grows beyond kMaxHeaderText, however far
        // away the NUL is.
        if (text.size() + take > kMaxHeaderText) {
            throw PeltaFormatError("the header at " + Offset(offset) + " of " + my_path + " is longer than " +
                                   std::to_string(kMaxHeaderText) + " bytes");
        }
        text.append(begin, take);
        if (nul != nullptr) {
            return text;
        }
        position += static_cast<std::int64_t>(n);
    }
}

// Lets methods fail early on a closed reader, with EBADF and the name of the operation they were
// about to do.
void PeltaReader::RequireOpen(const char* operation) const {
    if (!my_input.IsOpen()) {
        throw PeltaIoError(operation, my_path, EBADF);
    }
}

void PeltaReader::Close() { my_input.Close(); }

const PeltaHeader& PeltaReader::GetHeader(std::int64_t i) const {
    // The comparison is signed and comes before the cast, so -1 is refused instead of becoming a
    // huge index.
    if (i < 0 || i >= NumSections()) {
        throw PeltaError("section " + std::to_string(i) + " outside [0, " + std::to_string(NumSections()) + ")");
    }
    return my_headers[static_cast<std::size_t>(i)];
}

// Takes the highest version, not that of the last section: 6.1.0, 6.3.0, 6.2.0 gives 6.3.0. The
// starting value is 0.0.0.
SemanticVersion PeltaReader::GetLatestVersion() const {
    SemanticVersion latest;
    for (const PeltaHeader& h : my_headers) {
        if (h.Version > latest) {
            latest = h.Version;
        }
    }
    return latest;
}

SemanticVersion PeltaReader::GetPipelineFileVersion() const {
    return my_headers.empty() ? SemanticVersion() : my_headers[0].Version;
}

// The length is where the first section ends: the start of the next header, or the current file
// size when the header says -1. Only the second case needs an open file.
std::int64_t PeltaReader::GetImmutableBytesLength() {
    const PeltaHeader& h0 = GetHeader(0);
    if (h0.NextHeaderOffset != -1) {
        return h0.NextHeaderOffset;
    }
    RequireOpen("stat");
    return my_input.Size();
}

std::vector<std::uint8_t> PeltaReader::GetSectionBytes(std::int64_t i) {
    const PeltaHeader& header = GetHeader(i);
    if (!header.IndexBlock) {
        throw PeltaError("section " + std::to_string(i) + " has no index block");
    }
    // The index block is read like any other block, compression and kind conversions included, so
    // the type test below looks at the converted value.
    BlockValue value = ReadBlockData(*header.IndexBlock);
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value);
    if (bytes == nullptr) {
        throw PeltaFormatError("the index block of section " + std::to_string(i) + " does not decode to bytes");
    }
    return std::move(*bytes);
}

PeltaSection PeltaReader::GetSection(std::int64_t) { NotImplemented(); }
PeltaSection PeltaReader::GetImmutableSection() { NotImplemented(); }
std::vector<PeltaSection> PeltaReader::GetMutableSections() { NotImplemented(); }

BlockValue PeltaReader::ReadBlockData(const PeltaBlock& block) {
    return detail::ApplyKindConversions(block, ReadUnconvertedBlockData(block));
}

// Picks the decoder by compression type and leaves the result as decoded; ReadBlockData adds the
// kind conversions on top.
BlockValue PeltaReader::ReadUnconvertedBlockData(const PeltaBlock& block) {
    switch (block.CompressionType) {
    case CompressionNone: return ReadBinaryBlockData(block);
    case CompressionGZip: return ReadGZipCompressedBlockData(block);
    case CompressionBGZF: return ReadBGZFCompressedBlockData(block);
    default: throw UnrecognizedFormatError("Unrecognized compression type: " + std::to_string(block.CompressionType));
    }
}

BlockValue PeltaReader::ReadBlockDataRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length) {
    BlockValue value;
    switch (block.CompressionType) {
    case CompressionNone: value = ReadBinaryBlockDataRange(block, offset, length); break;
    // A gzip stream can only be decoded from its beginning, so there is no way to start at an
    // element.
    case CompressionGZip: throw PeltaError("Cannot do range reads on gzip-compressed blocks");
    case CompressionBGZF: value = ReadBGZFCompressedBlockDataRange(block, offset, length); break;
    default: throw UnrecognizedFormatError("Unrecognized compression type: " + std::to_string(block.CompressionType));
    }
    return detail::ApplyKindConversions(block, std::move(value));
}

// Checks the claimed size twice before storage is made: against the block's own extent, then
// against the file. With 50 elements of 8 bytes, 400 bytes are needed. An extent of 300 is an
// InvalidBlockError; an extent of 400 with 350 bytes present is an UnexpectedEndOfDataError.
BlockValue PeltaReader::ReadBinaryBlockData(const PeltaBlock& block) {
    RequireOpen("read");
    const std::int64_t width = detail::RequireElementWidth(block);
    const std::int64_t bytes = detail::CheckedBytes(block.ArraySize, width, "ArraySize");
    const std::int64_t present = detail::PresentBytes(block, my_input.Size());
    if (bytes > block.End - block.Start) {
        throw InvalidBlockError("the raw block at " + Offset(block.Start) + " has " +
                                std::to_string(block.End - block.Start) + " bytes, its " +
                                std::to_string(block.ArraySize) + " elements need " + std::to_string(bytes));
    }
    if (bytes > present) {
        throw UnexpectedEndOfDataError("the raw block at " + Offset(block.Start) + " needs " + std::to_string(bytes) +
                                       " bytes, the file holds " + std::to_string(present));
    }
    BlockValue value = detail::DecodeInto(block, block.ArraySize, bytes, [&](std::span<std::uint8_t> out) {
        // The size was asked for earlier, and the file may have become shorter since, so the count
        // is checked again.
        if (my_input.ReadAt(block.Start, out) != out.size()) {
            throw UnexpectedEndOfDataError("the raw block at " + Offset(block.Start) + " is cut short");
        }
    });
    // Points behind the bytes the elements used, which may lie before block.End.
    my_current_offset = block.Start + bytes;
    return value;
}

BlockValue PeltaReader::ReadGZipCompressedBlockData(const PeltaBlock& block) {
    RequireOpen("read");
    const std::int64_t width = detail::RequireElementWidth(block);
    const std::int64_t bytes = detail::CheckedBytes(block.ArraySize, width, "ArraySize");
    const std::int64_t present = detail::PresentBytes(block, my_input.Size());
    // Bounds the claim by what that many compressed bytes could expand to, so an absurd ArraySize
    // fails before anything is read or allocated for it.
    if (bytes > detail::MaxDecodedBytes(CompressionGZip, present)) {
        throw UnexpectedEndOfDataError("the gzip block at " + Offset(block.Start) + " has " + std::to_string(present) +
                                       " compressed bytes, which cannot hold " + std::to_string(bytes));
    }
    std::vector<std::uint8_t> compressed;
    // A block without elements causes no read; the decoder then gets empty input and a target size
    // of zero.
    if (bytes > 0) {
        compressed = detail::LargeVector<std::uint8_t>(static_cast<std::size_t>(present));
        // Shrinks to the bytes that really arrived, so a file that got shorter does not feed
        // trailing zeros to the decoder.
        compressed.resize(my_input.ReadAt(block.Start, compressed));
    }
    // The claimed size may be up to the deflate limit of the compressed
    // bytes; storage grows with what the stream really decodes to.
    BlockValue value = detail::DecodeGrowing(block, block.ArraySize, bytes, [&](const codec::GrowOutput& grow) {
        codec::GzipDecompressGrowing(compressed, static_cast<std::size_t>(bytes), grow);
    });
    my_current_offset = block.Start + static_cast<std::int64_t>(compressed.size());
    return value;
}

// Works like the gzip case with one more step: BGZF members state their decoded sizes, so their
// sum is compared with the claim first. The output can then be allocated in full at once instead
// of growing with the stream.
BlockValue PeltaReader::ReadBGZFCompressedBlockData(const PeltaBlock& block) {
    RequireOpen("read");
    const std::int64_t width = detail::RequireElementWidth(block);
    const std::int64_t bytes = detail::CheckedBytes(block.ArraySize, width, "ArraySize");
    const std::int64_t present = detail::PresentBytes(block, my_input.Size());
    if (bytes > detail::MaxDecodedBytes(CompressionBGZF, present)) {
        throw UnexpectedEndOfDataError("the BGZF block at " + Offset(block.Start) + " has " + std::to_string(present) +
                                       " compressed bytes, which cannot hold " + std::to_string(bytes));
    }
    std::vector<std::uint8_t> compressed;
    if (bytes > 0) {
        compressed = detail::LargeVector<std::uint8_t>(static_cast<std::size_t>(present));
        compressed.resize(my_input.ReadAt(block.Start, compressed));
        // The members must declare enough data before the array is allocated.
        const std::uint64_t declared = codec::BgzfDeclaredSize(compressed, static_cast<std::uint64_t>(bytes));
        if (declared < static_cast<std::uint64_t>(bytes)) {
            throw UnexpectedEndOfDataError("the BGZF block at " + Offset(block.Start) + " holds " +
                                           std::to_string(declared) + " bytes, " + std::to_string(bytes) + " needed");
        }
    }
    BlockValue value = detail::DecodeInto(block, block.ArraySize, bytes,
                                          [&](std::span<std::uint8_t> out) { codec::BgzfDecompress(compressed, out); });
    my_current_offset = block.Start + static_cast<std::int64_t>(compressed.size());
    return value;
}

// Turns an element range into a half-open range of decoded bytes, relative to the start of the
// block's data. With a width of 4, offset 10 and length 5 become [40, 60).
ByteRange PeltaReader::getBlockByteRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length) const {
    const std::int64_t width = detail::RequireRangeWidth(block);
    if (offset < 0 || length < 0) {
        throw InvalidBlockError("range of " + std::to_string(length) + " elements at " + std::to_string(offset) +
                                ": offset and length must not be negative");
    }
    // Written as a subtraction because offset + length could overflow. The order matters: offset
    // <= ArraySize is known by the time of the subtraction, and passing this test makes the
    // addition below fit.
    if (block.ArraySize < 0 || offset > block.ArraySize || length > block.ArraySize - offset) {
        throw InvalidBlockError("range [" + std::to_string(offset) + ", " + std::to_string(offset) + " + " +
                                std::to_string(length) + ") lies outside the block's " +
                                std::to_string(block.ArraySize) + " elements");
    }
    return ByteRange{detail::CheckedBytes(offset, width, "range offset"),
                     detail::CheckedBytes(offset + length, width, "range end")};
}

BlockValue PeltaReader::ReadBinaryBlockDataRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length) {
    RequireOpen("read");
    const ByteRange range = getBlockByteRange(block, offset, length);
    const std::int64_t width = detail::RequireRangeWidth(block);
    const std::int64_t total = detail::CheckedBytes(block.ArraySize, width, "ArraySize");
    const std::int64_t present = detail::PresentBytes(block, my_input.Size());
    // The descriptor has to be consistent for the whole block, even if only a few elements are
    // wanted.
    if (total > block.End - block.Start) {
        throw InvalidBlockError("the raw block at " + Offset(block.Start) + " has " +
                                std::to_string(block.End - block.Start) + " bytes, its " +
                                std::to_string(block.ArraySize) + " elements need " + std::to_string(total));
    }
    // Only the end of the range must be present, so the front of a truncated block stays readable.
    // If 500 of 800 bytes exist, a range ending at byte 400 is served and one ending at 600 is
    // refused.
    if (range.End > present) {
        throw UnexpectedEndOfDataError("the raw block at " + Offset(block.Start) + " is cut short at byte " +
                                       std::to_string(present));
    }
    const std::int64_t bytes = range.End - range.Begin;
    BlockValue value = detail::DecodeInto(block, length, bytes, [&](std::span<std::uint8_t> out) {
        if (my_input.ReadAt(block.Start + range.Begin, out) != out.size()) {
            throw UnexpectedEndOfDataError("the raw block at " + Offset(block.Start) + " is cut short");
        }
    });
    my_current_offset = block.Start + range.End;
    return value;
}

// Loads the member index of a BGZF block. With `strict`, a missing, empty or wrongly typed index
// is an error, as range reads cannot do without it; otherwise an empty index is returned. Errors
// while reading the index block itself pass through in both modes.
PeltaBGZFIndex PeltaReader::ReadIndexEntries(const PeltaBlock& block, bool strict) {
    if (!block.Index) {
        if (strict) {
            throw InvalidBlockError("the BGZF block at " + Offset(block.Start) + " has no index block");
        }
        return PeltaBGZFIndex();
    }
    BlockValue value = ReadBinaryBlockData(*block.Index);
    auto* entries = std::get_if<std::vector<std::int64_t>>(&value);
    if (entries == nullptr || entries->empty()) {
        if (strict) {
            throw InvalidBlockError("the index block of the BGZF block at " + Offset(block.Start) +
                                    " is not a non-empty list of 64-bit integers");
        }
        return PeltaBGZFIndex();
    }
    return PeltaBGZFIndex(std::move(*entries));
}

namespace {
/// Range reads of at least this many bytes decode their BGZF members in
/// parallel.
constexpr std::int64_t kParallelRangeBytes = std::int64_t{1} << 20;
/// The largest BGZF member, header and trailer included.
constexpr std::int64_t kMaxBgzfMemberBytes = 65536;
} // namespace

// First half of a BGZF range read: checks the range, finds its first member through the index and,
// for a long range, already loads the compressed bytes. Decoding is left to ReadShortBgzfRange or
// DecodeLongBgzfRanges, depending on Long.
PeltaReader::BgzfRangeStart PeltaReader::StartBgzfRange(const PeltaBlock& block, std::int64_t offset,
                                                        std::int64_t length) {
    RequireOpen("read");
    const ByteRange range = getBlockByteRange(block, offset, length);
    BgzfRangeStart start;
    // Only the address is kept, so the block must outlive the returned value.
    start.Block = &block;
    start.Length = length;
    start.Present = detail::PresentBytes(block, my_input.Size());
    start.Bytes = range.End - range.Begin;
    if (start.Bytes > detail::MaxDecodedBytes(CompressionBGZF, start.Present)) {
        throw UnexpectedEndOfDataError("the BGZF block at " + Offset(block.Start) + " has " +
                                       std::to_string(start.Present) + " compressed bytes, which cannot hold " +
                                       std::to_string(start.Bytes));
    }
    const PeltaBGZFIndex index = ReadIndexEntries(block, true);
    // Gives the file position of the member that holds the first wanted byte, and how far into
    // that member's decoded data the byte lies.
    const VirtualOffset vo = index.VirtualOffsetAt(block.Start, range.Begin);
    start.FileOffset = vo.FileOffset;
    start.InMember = vo.InMemberOffset;
    // The limit applies to decoded bytes: 131072 elements of 8 bytes are exactly 1 MiB and count
    // as long, one element fewer does not. It also guarantees that range.End - 1 below is not
    // negative.
    if (start.Bytes >= kParallelRangeBytes) {
        // The member holding the last byte starts at `last` and is at most
        // one maximal member long.
        const VirtualOffset last = index.VirtualOffsetAt(block.Start, range.End - 1);
        // With the last member at 500000 and the present data ending at 540000, reading stops at
        // 540000 rather than 565536.
        const std::int64_t stop = std::min(block.Start + start.Present, last.FileOffset + kMaxBgzfMemberBytes);
        // Keeps the difference below positive; a negative one would turn into an enormous size in
        // the cast.
        if (stop <= vo.FileOffset) {
            throw UnexpectedEndOfDataError("the BGZF block at " + Offset(block.Start) + " ends before its range");
        }
        start.Long = true;
        start.Compressed = detail::LargeVector<std::uint8_t>(static_cast<std::size_t>(stop - vo.FileOffset));
        start.Compressed.resize(my_input.ReadAt(vo.FileOffset, start.Compressed));
    }
    // Set last, because reading the index block has moved the position too.
    my_current_offset = vo.FileOffset;
    return start;
}

// Decodes a range in one sequential pass, fetching compressed bytes through my_input as needed.
BlockValue PeltaReader::ReadShortBgzfRange(const BgzfRangeStart& start) {
    const PeltaBlock& block = *start.Block;
    // An empty range yields an empty value of the block's element type without setting up a
    // reader.
    if (start.Bytes == 0) {
        return detail::DecodeInto(block, 0, 0, [](std::span<std::uint8_t>) {});
    }
    codec::BgzfReader reader(
        [this](std::uint64_t at, std::span<std::uint8_t> buffer) {
            return my_input.ReadAt(static_cast<std::int64_t>(at), buffer);
        },
        static_cast<std::uint64_t>(block.Start), static_cast<std::uint64_t>(block.Start + start.Present));
    // Seek takes a position relative to the block, while the bounds above are file offsets: member
    // 9500 of a block at 9000 becomes 500.
    reader.Seek(static_cast<std::uint64_t>(start.FileOffset - block.Start), start.InMember);
    return detail::DecodeInto(block, start.Length, start.Bytes,
                              [&](std::span<std::uint8_t> out) { reader.ReadFull(out); });
}

void PeltaReader::DecodeLongBgzfRanges(std::span<const BgzfRangeStart* const> starts,
                                       std::span<BlockValue* const> values) {
    // The values are made in turn, each inside the storage fill of the one
    // before, so that every output exists when the innermost fill decodes
    // them all at once; each is fixed for the machine's byte order as its
    // fill returns.
    std::vector<codec::BgzfRange> ranges;
    ranges.reserve(starts.size());
    // The lambda receives itself as an argument because it has no name to call inside its own
    // body. With two ranges, the first fill adds range 0 and recurses, the second adds range 1 and
    // recurses, and the third call finds the list complete and decodes both. The depth grows with
    // the number of ranges.
    const auto nest = [&](const auto& self) -> void {
        if (ranges.size() == starts.size()) {
            codec::BgzfDecompress(ranges);
            return;
        }
        // ranges.size() doubles as the index of the next range; both entries are picked before the
        // fill adds to the list and changes it.
        const BgzfRangeStart& start = *starts[ranges.size()];
        BlockValue* const value = values[ranges.size()];
        *value = detail::DecodeInto(*start.Block, start.Length, start.Bytes, [&](std::span<std::uint8_t> out) {
            // The range's first member is decoded aside; every other one
            // straight into the value.
            ranges.push_back(codec::BgzfRange{start.Compressed, start.InMember, out});
            self(self);
        });
    };
    nest(nest);
}

// Serves a single range by the same two paths as the batch version; a long one goes in as a batch
// of one. Kind conversions are left to ReadBlockDataRange.
BlockValue PeltaReader::ReadBGZFCompressedBlockDataRange(const PeltaBlock& block, std::int64_t offset,
                                                         std::int64_t length) {
    const BgzfRangeStart start = StartBgzfRange(block, offset, length);
    if (!start.Long) {
        return ReadShortBgzfRange(start);
    }
    BlockValue value;
    const BgzfRangeStart* const starts[] = {&start};
    BlockValue* const values[] = {&value};
    DecodeLongBgzfRanges(starts, values);
    return value;
}

// Returns the values in the order of the requests. Long BGZF ranges that follow each other are
// gathered and decoded together; a range of another sort ends the group.
std::vector<BlockValue> PeltaReader::ReadBlockDataRanges(std::span<const BlockRange> ranges) {
    // Sized once and never resized, so the addresses taken in decode_pending stay valid.
    std::vector<BlockValue> values(ranges.size());
    // The long BGZF ranges not yet decoded, and where their values go. They
    // are decoded before any other range is read and before a failure goes
    // on, so that what fails first is what fails first one range after the
    // other.
    std::vector<BgzfRangeStart> pending;
    std::vector<std::size_t> pending_at;
    const auto decode_pending = [&] {
        if (pending.empty()) {
            return;
        }
        // Taken out first, so that a failure leaves nothing to decode again.
        const std::vector<BgzfRangeStart> taken = std::exchange(pending, {});
        const std::vector<std::size_t> taken_at = std::exchange(pending_at, {});
        std::vector<const BgzfRangeStart*> starts;
        std::vector<BlockValue*> targets;
        for (std::size_t k = 0; k < taken.size(); ++k) {
            starts.push_back(&taken[k]);
            targets.push_back(&values[taken_at[k]]);
        }
        DecodeLongBgzfRanges(starts, targets);
        // Conversions wait until the whole group is decoded, since the nested fills need their
        // storage unchanged until then.
        for (const std::size_t i : taken_at) {
            values[i] = detail::ApplyKindConversions(*ranges[i].Block, std::move(values[i]));
        }
    };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const BlockRange& range = ranges[i];
        try {
            if (range.Block->CompressionType == CompressionBGZF) {
                BgzfRangeStart start = StartBgzfRange(*range.Block, range.Offset, range.Length);
                if (start.Long) {
                    pending.push_back(std::move(start));
                    pending_at.push_back(i);
                    continue;
                }
                // This range is already checked and its start looked up, but its data is read only
                // after the group before it has been decoded.
                decode_pending();
                values[i] = detail::ApplyKindConversions(*range.Block, ReadShortBgzfRange(start));
            } else {
                decode_pending();
                values[i] = ReadBlockDataRange(*range.Block, range.Offset, range.Length);
            }
        } catch (...) {
            // If the group fails here, its error replaces the current one, as it belongs to an
            // earlier range. Say range 0 is long and corrupt and range 1 has a negative offset:
            // the caller sees the error of range 0. If the group's own decoding brought us here,
            // the list is already empty and the original error goes on.
            decode_pending();
            throw;
        }
    }
    // Needed when the last request was itself a long range.
    decode_pending();
    return values;
}

// Copies the bytes [start, end) to `target` undecoded, in pieces, and returns the count. Equal
// bounds copy nothing and return 0.
std::int64_t PeltaReader::RawCopyRange(const ByteSink& target, std::int64_t start, std::int64_t end) {
    if (end < start) {
        throw PeltaError("raw copy start after end");
    }
    RequireOpen("read");
    if (start < 0) {
        throw PeltaIoError("seek", my_path, EINVAL);
    }
    std::int64_t copied = 0;
    struct Position {
        PeltaReader& reader;
        std::int64_t start;
        std::int64_t& copied;
        // Running in a destructor, this sets the position on each way out, including an exception
        // from the target. After 40 bytes from offset 100 it is 140.
        ~Position() { reader.my_current_offset = start + copied; }
    } position{*this, start, copied};
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(end - start, kCopyBufferSize)));
    while (copied < end - start) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - start - copied, kCopyBufferSize));
        const std::size_t n = my_input.ReadAt(start + copied, std::span<std::uint8_t>(buffer).subspan(0, want));
        // What was read before the end of the file is still delivered; the error then carries the
        // number of bytes copied.
        if (n > 0) {
            target(std::span<const std::uint8_t>(buffer).subspan(0, n));
            // Counted after the target returns, so a piece during which it threw is not included.
            copied += static_cast<std::int64_t>(n);
        }
        // ReadAt comes back short only at the end of the file, so there is no point in asking
        // again.
        if (n < want) {
            throw EndOfFileError("copying [" + std::to_string(start) + ", " + std::to_string(end) + ") of " + my_path +
                                     ": the file ends at " + Offset(start + copied),
                                 copied);
        }
    }
    return copied;
}

// The new reader is given the path rather than my_input. Gzip blocks end in the default case,
// since they offer no entry points for partial reading.
std::unique_ptr<PeltaBlockReader> PeltaReader::GetPeltaBlockReader(const PeltaBlock& block) {
    switch (block.CompressionType) {
    case CompressionNone: return newBinaryPeltaBlockReader(my_path, block);
    case CompressionBGZF: {
        RequireOpen("read");
        // Not strict: a missing index is passed on as an empty one instead of failing here.
        PeltaBGZFIndex index = ReadIndexEntries(block, false);
        const std::int64_t width = detail::RequireRangeWidth(block);
        // The decoded size of the block, so an exclusive end: 300 elements of 4 bytes give 1200.
        const std::int64_t last_byte = detail::CheckedBytes(block.ArraySize, width, "ArraySize");
        return newBGZFPeltaBlockReader(my_path, block, last_byte, index);
    }
    default: throw PeltaError("cannot generate block reader for block's compression type");
    }
}

// Makes storage of the block's element type without reading its data; a count of -1 stands for the
// block's full ArraySize.
BlockValue PeltaReader::AllocateBinaryDataBlock(const PeltaBlock& block, std::int64_t count) const {
    if (count == -1) {
        count = block.ArraySize;
    }
    const std::int64_t width = detail::RequireElementWidth(block);
    const std::int64_t bytes = detail::CheckedBytes(count, width, "element count");
    // A closed reader falls back on the size noted at opening, so this call works without an open
    // file.
    const std::int64_t file_size = my_input.IsOpen() ? my_input.Size() : my_identity.Size;
    const std::int64_t present = detail::PresentBytes(block, file_size);
    // Ties the allocation to what the block's bytes in the file could decode to, not to the number
    // the caller or the descriptor claims.
    if (bytes > detail::MaxDecodedBytes(block.CompressionType, present)) {
        throw InvalidBlockError("the block at " + Offset(block.Start) + " cannot hold " + std::to_string(count) +
                                " elements");
    }
    return detail::DecodeInto(block, count, bytes, [](std::span<std::uint8_t>) {});
}

// Recomputes the keyed digest over [P1, P2) of the first header and compares it with that header's
// Timestamp; later sections are not checked here. The result starts as not verified and carries
// the header's Mode, so the early returns below count as refusals.
VerifyResult PeltaReader::HVerify() {
    detail::CountSectionVerification();
    const PeltaHeader& h0 = GetHeader(0);
    VerifyResult result{false, h0.Mode};
    if (h0.P2 < h0.P1) {
        return result; // refused without digesting
    }
    Digest digest{};
    try {
        digest = my_hinput.HInterval(my_key, h0.P1, h0.P2);
    } catch (const PeltaIoError&) {
        return result; // a range that cannot be read does not verify
    }
    const std::string hex = LowerHex(digest);
    // The lengths are compared first because CRYPTO_memcmp reads hex.size() bytes from both sides.
    // Its running time does not depend on where the texts differ. The comparison is exact, so a
    // Timestamp in upper-case digits does not match.
    result.Verified =
        hex.size() == h0.Timestamp.size() && CRYPTO_memcmp(hex.data(), h0.Timestamp.data(), hex.size()) == 0;
    return result;
}

std::unique_ptr<PeltaReader> NewPeltaReader(const std::string& path, bool must_verify) {
    return std::make_unique<PeltaReader>(path, must_verify);
}

std::unique_ptr<PeltaReader> NewPeltaReader(const std::string& path, bool must_verify, const SigningKey& key) {
    return std::make_unique<PeltaReader>(path, must_verify, key);
}

} // namespace peltakit::peltaio
