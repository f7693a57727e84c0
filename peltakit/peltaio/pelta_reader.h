#pragma once

#include "peltakit/peltaio/block_value.h"
#include "peltakit/peltaio/h_file.h"
#include "peltakit/peltaio/pelta_block.h"
#include "peltakit/peltaio/pelta_block_reader.h"
#include "peltakit/peltaio/pelta_file.h"
#include "peltakit/peltaio/pelta_header.h"
#include "peltakit/peltaio/pelta_section.h"
#include "peltakit/peltaio/semantic_version.h"
#include "peltakit/peltaio/signing_key.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace peltakit::peltaio {

/// Where RawCopyRange delivers bytes; it may throw to stop the copy.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

/// Outcome of HVerify: whether section 0's signature matched, and header
/// 0's "mode" (carried into FileSequenceError).
struct VerifyResult {
    bool Verified = false;
    std::int64_t Mode = 0;
};

/// The byte range [Begin, End) of a block's uncompressed data.
struct ByteRange {
    std::int64_t Begin = 0;
    std::int64_t End = 0;
};

/// Elements [Offset, Offset + Length) of a block, one of several read at
/// once by PeltaReader::ReadBlockDataRanges.
struct BlockRange {
    const PeltaBlock* Block = nullptr;
    std::int64_t Offset = 0;
    std::int64_t Length = 0;
};

/// An open Pelta container: a chain of sections, each a 4096-byte header slot
/// holding a JSON header (ended by a NUL), then the section's data blocks,
/// then its index block (the section object as gzip JSON):
///
///     [h, h + 4096)                   header slot of the section at h
///     [h + 4096, indexBlock.Start)    data blocks ("blockOffset" = h + 4096)
///     [indexBlock.Start, .End)        index block, written last
///     nextHeaderOffset                next section's header, or the end
///
/// Opening walks the header chain from byte 0 and checks section 0's
/// signature, through the process-wide verdict cache unless verification is
/// forced. Every read positions the file itself (pread), so operations may
/// come in any order. A reader is used by one task at a time; block streams
/// have their own handles.
///
/// Dataset readers derive from it and declare their own GetSection,
/// GetImmutableSection and GetMutableSections returning their section types;
/// the base versions (not virtual) fail with "not implemented -- subclass
/// must impl".
///
/// Everything read from the file is untrusted: descriptors, sizes, offsets
/// and index entries are checked, and no allocation is sized by a field that
/// was not checked against the file.
class PeltaReader {
public:
    /// Opens `path` with the process's section signing key
    /// (SectionSigningKey()).
    /// @throws PeltaIoError when the file cannot be opened or stat'ed, or a
    /// chain offset cannot be positioned; EndOfFileError when a header text
    /// has no NUL before the end of the file; PeltaFormatError or
    /// SemanticVersionError for a header that is not valid; FileSequenceError
    /// with header 0's mode when section 0 does not verify.
    PeltaReader(const std::string& path, bool must_verify);
    /// As above with an explicit key (tests, tools).
    PeltaReader(const std::string& path, bool must_verify, const SigningKey& key);
    virtual ~PeltaReader();
    PeltaReader(const PeltaReader&) = delete;
    PeltaReader& operator=(const PeltaReader&) = delete;

    /// Closes the file; safe to call twice. Every later file operation fails.
    void Close();
    bool IsOpen() const noexcept { return my_input.IsOpen(); }

    /// The number of sections (headers), at least 1.
    std::int64_t NumSections() const noexcept { return static_cast<std::int64_t>(my_headers.size()); }
    /// Header i.
    /// @throws PeltaError when i lies outside [0, NumSections()).
    const PeltaHeader& GetHeader(std::int64_t i) const;
    /// The highest "version" of all headers (0.0.0 to start with).
    SemanticVersion GetLatestVersion() const;
    /// Header 0's "version"; 0.0.0 when there is no header.
    SemanticVersion GetPipelineFileVersion() const;
    /// Byte length of section 0: header 0's "nextHeaderOffset", or the file
    /// size when that is -1.
    std::int64_t GetImmutableBytesLength();
    /// The decoded index block of section i: the section object's JSON text.
    /// @throws PeltaError for an index outside the chain or a header without
    /// an index block; PeltaFormatError when the block is not a byte list;
    /// the read's own failures.
    std::vector<std::uint8_t> GetSectionBytes(std::int64_t i);

    /// Base versions: fail with "not implemented -- subclass must impl".
    PeltaSection GetSection(std::int64_t i);
    PeltaSection GetImmutableSection();
    std::vector<PeltaSection> GetMutableSections();

    /// The whole block, decoded by "CompressionType" and typed by "Kind".
    /// @throws UnrecognizedFormatError "Unrecognized compression type: %d" or
    /// "Unrecognized Kind: %d"; UnexpectedEndOfDataError when the data is
    /// shorter than ArraySize elements; codec::CodecError for corrupt data;
    /// InvalidBlockError for impossible descriptors; PeltaFormatError when a
    /// kind 27 block is not a JSON object.
    BlockValue ReadBlockData(const PeltaBlock& block);
    /// ReadBlockData without the kind conversions: kind 24 and 27 blocks
    /// come back as their bytes.
    BlockValue ReadUnconvertedBlockData(const PeltaBlock& block);
    /// Elements [offset, offset + length) of a raw or BGZF block.
    /// @throws PeltaError "Cannot do range reads on gzip-compressed blocks";
    /// UnrecognizedFormatError for unknown compressions and for kinds
    /// without a range width (2, 7, 25, 27); InvalidBlockError for a negative
    /// offset or length, a range beyond ArraySize or a broken BGZF index; as
    /// ReadBlockData otherwise.
    BlockValue ReadBlockDataRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length);
    /// ReadBlockDataRange of each range in order, the values in that order:
    /// the same values and the same first failure, but the long BGZF ranges
    /// among them have their compressed bytes read first and their members
    /// decoded together, so the workers share all of them at once.
    std::vector<BlockValue> ReadBlockDataRanges(std::span<const BlockRange> ranges);
    /// Copies file bytes [start, end) into `target` and returns the count.
    /// @throws PeltaError "raw copy start after end"; EndOfFileError (its
    /// count() the bytes copied) when the file ends first; PeltaIoError for a
    /// negative start; whatever `target` throws.
    std::int64_t RawCopyRange(const ByteSink& target, std::int64_t start, std::int64_t end);
    /// A stream over one block on its own handle of this reader's path.
    /// @throws PeltaError "cannot generate block reader for block's
    /// compression type" for gzip and unknown compressions;
    /// UnrecognizedFormatError for BGZF blocks of a kind without a range width.
    std::unique_ptr<PeltaBlockReader> GetPeltaBlockReader(const PeltaBlock& block);
    /// A zero-filled value of `count` elements of the block's kind (-1: its
    /// ArraySize); kind 24 gives count * ArrayWidth bytes.
    /// @throws UnrecognizedFormatError for kinds outside the table;
    /// InvalidBlockError when the block could not hold that many elements.
    BlockValue AllocateBinaryDataBlock(const PeltaBlock& block, std::int64_t count = -1) const;
    /// Checks section 0's signature with the reader's key.
    VerifyResult HVerify();

    /// The decoders behind ReadBlockData and ReadBlockDataRange, without the
    /// kind conversions (kind 24 and 27 blocks come back as bytes).
    BlockValue ReadBinaryBlockData(const PeltaBlock& block);
    BlockValue ReadGZipCompressedBlockData(const PeltaBlock& block);
    BlockValue ReadBGZFCompressedBlockData(const PeltaBlock& block);
    BlockValue ReadBinaryBlockDataRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length);
    BlockValue ReadBGZFCompressedBlockDataRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length);
    /// The uncompressed byte range of elements [offset, offset + length).
    /// @throws as ReadBlockDataRange for the kind and the range.
    ByteRange getBlockByteRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length) const;

    /// The file position after the last block operation (0 after opening).
    std::int64_t CurrentOffset() const noexcept { return my_current_offset; }
    /// Section headers in chain order; section 0 is the immutable section.
    const std::vector<PeltaHeader>& Headers() const noexcept { return my_headers; }
    /// The header texts as stored (before the NUL), in chain order.
    const std::vector<std::string>& HeaderTexts() const noexcept { return my_header_texts; }
    /// Offset of each section's header slot.
    const std::vector<std::int64_t>& HeaderOffsets() const noexcept { return my_header_offsets; }
    /// The path the reader was opened with.
    const std::string& Path() const noexcept { return my_path; }
    /// Path, size and modification time of the file when it was opened.
    const FileIdentity& Identity() const noexcept { return my_identity; }
    /// The open file (Input) and its digest wrapper (HInput).
    const PeltaFile& Input() const noexcept { return my_input; }
    const HFile& HInput() const noexcept { return my_hinput; }

    /// A header text longer than this (1 MiB) is refused; real ones fit
    /// their 4096-byte slot.
    static constexpr std::size_t kMaxHeaderText = std::size_t{1} << 20;

private:
    void Open(bool must_verify);
    std::string ReadHeaderText(std::int64_t offset);
    void RequireOpen(const char* operation) const;
    PeltaBGZFIndex ReadIndexEntries(const PeltaBlock& block, bool strict);
    /// A BGZF range read once its descriptors are checked: where its first
    /// byte lies and, for a long range, the compressed members it needs.
    struct BgzfRangeStart {
        const PeltaBlock* Block = nullptr;
        std::int64_t Length = 0; // elements
        std::int64_t Bytes = 0;  // uncompressed bytes
        std::int64_t Present = 0;
        std::int64_t FileOffset = 0; // the member holding the first byte
        std::uint32_t InMember = 0;  // and the first byte's offset in it
        /// A long range reads all its members in one read and decodes them
        /// on several threads; a short one reads member by member.
        bool Long = false;
        std::vector<std::uint8_t> Compressed;
    };
    BgzfRangeStart StartBgzfRange(const PeltaBlock& block, std::int64_t offset, std::int64_t length);
    BlockValue ReadShortBgzfRange(const BgzfRangeStart& start);
    /// Decodes the long ranges `starts` together, each into its value.
    void DecodeLongBgzfRanges(std::span<const BgzfRangeStart* const> starts, std::span<BlockValue* const> values);

    std::string my_path;
    SigningKey my_key;
    PeltaFile my_input;
    HFile my_hinput;
    FileIdentity my_identity;
    std::int64_t my_current_offset = 0;
    std::vector<PeltaHeader> my_headers;
    std::vector<std::string> my_header_texts;
    std::vector<std::int64_t> my_header_offsets;
};

/// Opens a container (the factory form of the constructor).
std::unique_ptr<PeltaReader> NewPeltaReader(const std::string& path, bool must_verify);
std::unique_ptr<PeltaReader> NewPeltaReader(const std::string& path, bool must_verify, const SigningKey& key);

} // namespace peltakit::peltaio
