/*
 * Appends sections to a container file and keeps the headers that describe them. A value is turned
 * into bytes by EncodeBlockValue, optionally compressed and stored by WriteEncoded at
 * my_current_offset, and comes back as a descriptor of where it lies. A section is built in a
 * fixed order: AllocateNewSection reserves its header slot, the block writers add data behind it,
 * and WriteSectionIndex stores the index, digests the data and fills the slot. The entries of
 * my_headers and my_header_offsets run in parallel, with my_section_index naming the current one.
 */
#include "peltakit/peltaio/pelta_base_writer.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/gzip.h"
#include "peltakit/codec/little_endian.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/list_utils.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/pelta_reader.h"

#include <cerrno>
#include <random>

namespace peltakit::peltaio {

namespace {

/// A new non-negative signing "mode" from a non-cryptographic generator.
std::int64_t RandomMode() {
    // Each thread seeds its own engine, so no lock is needed. The shift leaves 63 random bits,
    // which keeps the cast from giving a negative number.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<std::int64_t>(generator() >> 1);
}

// Gives the wording for error messages. The last branch takes whatever the earlier ones do not
// name, so a new non-numeric alternative of BlockValue needs a branch of its own.
template <class T_>
const char* AlternativeName() {
    if constexpr (std::is_same_v<T_, std::vector<bool>>) {
        return "boolean list";
    } else if constexpr (std::is_same_v<T_, std::vector<std::string>>) {
        return "string list";
    } else if constexpr (std::is_same_v<T_, JsonObject> || std::is_same_v<T_, JsonRecord>) {
        return "JSON value";
    } else if constexpr (std::is_same_v<T_, std::vector<std::uint8_t>>) {
        return "byte list";
    } else {
        return "numeric list";
    }
}

std::string ValueName(const BlockValue& value) {
    return std::visit([](const auto& v) { return std::string(AlternativeName<std::decay_t<decltype(v)>>()); }, value);
}

[[noreturn]] void WrongValue(const BlockValue& value, std::int64_t kind) {
    throw PeltaError("a " + ValueName(value) + " cannot be written as kind " + std::to_string(kind));
}

void CheckCount(std::int64_t array_size, std::size_t count) {
    // The sign is tested first because the cast would turn -1 into 18446744073709551615, and the
    // message should show the size as it was given.
    if (array_size < 0 || static_cast<std::uint64_t>(array_size) != count) {
        throw PeltaError("array size " + std::to_string(array_size) + " does not match the " + std::to_string(count) +
                         " values given");
    }
}

template <class T_>
std::vector<std::uint8_t> EncodeTyped(const BlockValue& value, std::int64_t kind, std::int64_t array_size) {
    // Only the exact element type matches; nothing is widened or narrowed, so a list of 32-bit
    // integers is refused for KindInt64.
    const auto* values = std::get_if<std::vector<T_>>(&value);
    if (values == nullptr) {
        WrongValue(value, kind);
    }
    CheckCount(array_size, values->size());
    return codec::EncodeLittleEndian<T_>(*values);
}

} // namespace

// Checks the kind first, then picks the encoding by both the value's type and the kind. For lists,
// array_size is an input that must agree with the data; for JSON values it is an output, and
// whatever the caller passed is replaced.
std::vector<std::uint8_t> EncodeBlockValue(const BlockValue& value, std::int64_t kind, std::int64_t& array_size,
                                           std::int64_t array_width) {
    if (!IsKnownKind(kind)) {
        throw UnrecognizedFormatError("Unrecognized Kind: " + std::to_string(kind));
    }
    if (kind == KindInt || kind == KindUint) {
        throw UnrecognizedFormatError("Kind " + std::to_string(kind) +
                                      " (platform-width integer) has no portable form and cannot be written");
    }
    const auto* object = std::get_if<JsonObject>(&value);
    const auto* record = std::get_if<JsonRecord>(&value);
    if (object != nullptr || record != nullptr) {
        if (kind != KindJSONRecord && kind != KindJSONObject) {
            WrongValue(value, kind);
        }
        std::string text;
        // The strict handler makes dump throw on text that is not valid UTF-8 instead of replacing
        // bytes, and the catch turns that into the container's own error type.
        try {
            text = object != nullptr
                       ? object->Value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)
                       : record->Value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        } catch (const nlohmann::json::exception& e) {
            throw PeltaFormatError(std::string("cannot encode a JSON block: ") + e.what());
        }
        // The size is counted in bytes of encoded text, not in JSON members: {"a":1} gives 7.
        array_size = static_cast<std::int64_t>(text.size());
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    switch (kind) {
    case KindBool: {
        const auto* values = std::get_if<std::vector<bool>>(&value);
        if (values == nullptr) {
            WrongValue(value, kind);
        }
        CheckCount(array_size, values->size());
        // std::vector<bool> packs its elements and offers no plain array to copy from, so each
        // flag is expanded to one byte holding 0 or 1.
        std::vector<std::uint8_t> out(values->size());
        for (std::size_t i = 0; i < values->size(); ++i) {
            out[i] = (*values)[i] ? 1 : 0;
        }
        return out;
    }
    case KindInt8: return EncodeTyped<std::int8_t>(value, kind, array_size);
    case KindInt16: return EncodeTyped<std::int16_t>(value, kind, array_size);
    case KindInt32: return EncodeTyped<std::int32_t>(value, kind, array_size);
    case KindInt64: return EncodeTyped<std::int64_t>(value, kind, array_size);
    case KindUint16: return EncodeTyped<std::uint16_t>(value, kind, array_size);
    case KindUint32: return EncodeTyped<std::uint32_t>(value, kind, array_size);
    case KindUint64: return EncodeTyped<std::uint64_t>(value, kind, array_size);
    case KindFloat32: return EncodeTyped<float>(value, kind, array_size);
    case KindFloat64: return EncodeTyped<double>(value, kind, array_size);
    // The JSON kinds get here only when the value is not a JSON value, so text that is already
    // encoded can be passed as a byte list whose length equals array_size.
    case KindUint8:
    case KindJSONRecord:
    case KindJSONObject:
    case KindBytes: return EncodeTyped<std::uint8_t>(value, kind, array_size);
    case KindFixedWidthString: {
        // Tested before either form is handled, because with array_size 0 a negative width would
        // still multiply to 0 and match an empty byte list.
        if (array_width < 0) {
            throw PeltaError("negative ArrayWidth " + std::to_string(array_width) + " of a string block");
        }
        if (const auto* strings = std::get_if<std::vector<std::string>>(&value)) {
            CheckCount(array_size, strings->size());
            return StringArrayToFixedWidthByteArray(*strings, array_width);
        }
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) {
            // Already in fixed-width form: array_size slots of array_width bytes.
            std::int64_t expected = 0;
            // Both factors are non-negative by the time they are multiplied, so the cast of the
            // product is exact. For example, 3 slots of width 4 require 12 bytes, and a product
            // beyond 64 bits is refused rather than wrapped.
            if (array_size < 0 || __builtin_mul_overflow(array_size, array_width, &expected) ||
                static_cast<std::uint64_t>(expected) != bytes->size()) {
                throw PeltaError("array size " + std::to_string(array_size) + " of width " +
                                 std::to_string(array_width) + " does not match the " + std::to_string(bytes->size()) +
                                 " bytes given");
            }
            return *bytes;
        }
        WrongValue(value, kind);
    }
    default: throw UnrecognizedFormatError("Unrecognized Kind: " + std::to_string(kind));
    }
}

// Starts in section 0, whose header slot lies at offset 0. my_houtput keeps a pointer to
// my_output, so it must be given the member and not the moved-from parameter, and the writer must
// stay at one address; the deleted copy constructor also rules out moving it.
PeltaBaseWriter::PeltaBaseWriter(PeltaFile output, std::int64_t current_offset, PeltaHeader header0,
                                 SemanticVersion file_version, const SigningKey& key)
    : my_current_offset(current_offset), my_headers{std::move(header0)}, my_header_offsets{0},
      my_file_version(std::move(file_version)), my_output(std::move(output)), my_houtput(&my_output), my_key(key) {}

PeltaBaseWriter::~PeltaBaseWriter() = default;

void PeltaBaseWriter::RequireOpen() const {
    if (!my_output.IsOpen()) {
        throw PeltaIoError("write", my_output.Path(), EBADF);
    }
}

// Changes only the remembered offset; the file is touched when the next WriteAt uses it.
void PeltaBaseWriter::SeekToCurrentSectionStart() {
    my_current_offset = my_header_offsets.at(static_cast<std::size_t>(my_section_index));
}

void PeltaBaseWriter::SeekToCurrentSectionEnd() {
    RequireOpen();
    const std::int64_t next = my_headers.at(static_cast<std::size_t>(my_section_index)).NextHeaderOffset;
    // A header still holding -1 belongs to a section that has not been closed off, so its end is
    // wherever the file ends now. Other negative values cannot be offsets and are refused.
    if (next == -1) {
        my_current_offset = my_output.Size();
    } else if (next < 0) {
        throw PeltaIoError("seek", my_output.Path(), EINVAL);
    } else {
        my_current_offset = next;
    }
}

// The new slot begins where the current section ends, so this must run while my_section_index
// still names the old section. With a slot of 4096 bytes placed at 10000, blocks start at 14096.
void PeltaBaseWriter::AllocateNewSection() {
    SeekToCurrentSectionEnd();
    const std::int64_t slot = my_current_offset;
    // The slot stays NUL until WriteHeaderBytes fills it, so an unfinished
    // section makes the file fail to open rather than look complete.
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(my_header_space), 0);
    my_output.WriteAt(slot, zeros);
    my_current_offset = slot + my_header_space;

    PeltaHeader header;
    header.Version = my_file_version;
    header.HeaderSize = my_header_space;
    header.BlockOffset = slot + my_header_space;
    // Marks the section as open; WriteHeaderBytes replaces this with the real end once the blocks
    // are in place.
    header.NextHeaderOffset = -1;
    my_headers.push_back(std::move(header));
    // Both lists grow before the index moves on, so the new index is valid in each of them.
    my_header_offsets.push_back(slot);
    ++my_section_index;
}

// Every block with encoded values passes through here. The descriptor's range covers the stored,
// possibly compressed bytes, while array_size and array_width still describe the values before
// compression.
PeltaBlock PeltaBaseWriter::WriteEncoded(const std::vector<std::uint8_t>& bytes, std::int64_t kind,
                                         std::int64_t array_size, std::int64_t array_width, std::int64_t compression) {
    RequireOpen();
    const std::int64_t start = my_current_offset;
    std::vector<std::uint8_t> encoded;
    // Points at the caller's bytes unless compression produces new ones, so a raw block is written
    // without another copy.
    const std::vector<std::uint8_t>* payload = &bytes;
    if (compression == CompressionGZip) {
        encoded = codec::GzipCompress(bytes);
        payload = &encoded;
    } else if (compression == CompressionBGZF) {
        encoded = codec::BgzfCompress(bytes);
        payload = &encoded;
    }
    my_output.WriteAt(start, *payload);
    const std::int64_t end = start + static_cast<std::int64_t>(payload->size());
    my_current_offset = end;
    PeltaBlock block(start, end, kind, array_size, array_width, compression);
    if (compression == CompressionBGZF) {
        // The index is made by reading the block back, so the data must be on file and its end
        // known first. It lands directly behind the block, and since it is stored raw, this does
        // not recurse further.
        block.Index = std::make_unique<PeltaBlock>(WriteBGZFCompressedBlockIndex(block));
    }
    return block;
}

PeltaBlock PeltaBaseWriter::WriteBinaryBlock(const BlockValue& value, std::int64_t kind, std::int64_t array_size,
                                             std::int64_t array_width) {
    const std::vector<std::uint8_t> bytes = EncodeBlockValue(value, kind, array_size, array_width);
    return WriteEncoded(bytes, kind, array_size, array_width, CompressionNone);
}

PeltaBlock PeltaBaseWriter::WriteGZipCompressedBlock(const BlockValue& value, std::int64_t kind,
                                                     std::int64_t array_size, std::int64_t array_width) {
    const std::vector<std::uint8_t> bytes = EncodeBlockValue(value, kind, array_size, array_width);
    return WriteEncoded(bytes, kind, array_size, array_width, CompressionGZip);
}

PeltaBlock PeltaBaseWriter::WriteBGZFCompressedBlock(const BlockValue& value, std::int64_t kind,
                                                     std::int64_t array_size, std::int64_t array_width) {
    const std::vector<std::uint8_t> bytes = EncodeBlockValue(value, kind, array_size, array_width);
    return WriteEncoded(bytes, kind, array_size, array_width, CompressionBGZF);
}

// The list starts with the uncompressed size of the first member that has data, followed by the
// offset of each such member, with the last offset repeated as the end mark. If the first of two
// members holds 65000 bytes and their offsets are p and q, the result is 65000, p, q, q; a block
// without data gives 0, 0.
PeltaBlock PeltaBaseWriter::WriteBGZFCompressedBlockIndex(const PeltaBlock& block) {
    RequireOpen();
    const std::int64_t remembered = my_current_offset;
    // Read the block back member by member; offsets relative to Start.
    const PeltaFile* output = &my_output;
    codec::BgzfReader reader(
        [output](std::uint64_t at, std::span<std::uint8_t> buffer) {
            return output->ReadAt(static_cast<std::int64_t>(at), buffer);
        },
        static_cast<std::uint64_t>(block.Start), static_cast<std::uint64_t>(block.End));
    std::vector<std::int64_t> index{0};
    bool first = true;
    std::int64_t last_offset = 0;
    while (true) {
        std::size_t n = 0;
        std::int64_t offset = 0;
        // Members without data, such as the empty one that ends a BGZF stream, are passed over. If
        // the loop runs out of members, n stays 0 and ends the outer loop.
        while (auto member = reader.NextMember()) {
            if (!member->data.empty()) {
                n = member->data.size();
                offset = static_cast<std::int64_t>(member->offset);
                break;
            }
        }
        if (first) {
            index[0] = static_cast<std::int64_t>(n);
            first = false;
        }
        if (n == 0) {
            index.push_back(last_offset);
            break;
        }
        index.push_back(offset);
        last_offset = offset;
    }
    // The index is written at the position held on entry, whatever range was read in between.
    my_current_offset = remembered;
    return WriteEncoded(codec::EncodeLittleEndian<std::int64_t>(index), KindInt64,
                        static_cast<std::int64_t>(index.size()), 1, CompressionNone);
}

// Copies the stored bytes without decoding them, so kind, sizes and compression carry over and
// only the range changes: a block at 5000 to 5300 copied to 9000 becomes 9000 to 9300, with its
// index, if it has one, from 9300 on.
PeltaBlock PeltaBaseWriter::CopySourceBlock(PeltaReader& source, const PeltaBlock& block, int depth) {
    RequireOpen();
    const std::int64_t start = my_current_offset;
    const std::int64_t copied = source.RawCopyRange(
        [this](std::span<const std::uint8_t> bytes) {
            // The source may deliver the range in several pieces, so the position advances with
            // each one.
            my_output.WriteAt(my_current_offset, bytes);
            my_current_offset += static_cast<std::int64_t>(bytes.size());
        },
        block.Start, block.End);
    // A short copy would leave a descriptor covering bytes that were not there, so it is an error
    // even though the pieces already written stay in the output.
    if (copied != block.End - block.Start) {
        throw PeltaWriteError("", "Could not copy block bytes");
    }
    PeltaBlock copy(start, my_current_offset, block.Kind, block.ArraySize, block.ArrayWidth, block.CompressionType);
    if (block.Index) {
        // The outermost block has depth 0 and each nested index adds one, so this limit bounds the
        // recursion for descriptors that come from another file.
        if (depth >= PeltaBlock::kMaxIndexNesting) {
            throw PeltaWriteError("", "Could not copy block bytes: index blocks nested too deeply");
        }
        // Index entries are relative to the block start, so the copy stays valid.
        copy.Index = std::make_unique<PeltaBlock>(CopySourceBlock(source, *block.Index, depth + 1));
    }
    return copy;
}

PeltaBlock PeltaBaseWriter::WritePeltaSourceBlock(PeltaReader& source, const PeltaBlock& block) {
    return CopySourceBlock(source, block, 0);
}

void PeltaBaseWriter::WriteHeaderBytes(PeltaHeader& header) {
    RequireOpen();
    // The end has to be settled before Encode, since it is part of the header text.
    // SeekToCurrentSectionEnd consults the entry in my_headers, not the argument, and with -1
    // there it yields the file size, where the next section's slot will go.
    if (header.NextHeaderOffset == -1) {
        SeekToCurrentSectionEnd();
        header.NextHeaderOffset = my_current_offset;
    }
    SeekToCurrentSectionStart();
    const std::string text = header.Encode();
    // At least one NUL must follow the text: with a 4096-byte slot, 4095 bytes fit and 4096 do
    // not. Throwing here leaves the slot as it was.
    if (static_cast<std::int64_t>(text.size()) >= my_header_space) {
        throw PeltaError("Header longer than allocated space");
    }
    // The whole slot is written, so no bytes of an earlier, longer header can remain behind the
    // text.
    std::vector<std::uint8_t> slot(static_cast<std::size_t>(my_header_space), 0);
    std::copy(text.begin(), text.end(), slot.begin());
    my_output.WriteAt(my_current_offset, slot);
    // Without this, the next block would be written at the slot's start, over the header.
    SeekToCurrentSectionEnd();
}

void PeltaBaseWriter::WriteSectionIndex(const nlohmann::ordered_json& section) {
    if (my_section_index == 0) {
        throw PeltaError("no new section was allocated: section 0 is never rewritten");
    }
    // The index goes out before signing because its start marks where the data ends. The array
    // size of 0 is only a placeholder that encoding replaces with the text length.
    PeltaBlock index = WriteGZipCompressedBlock(JsonRecord{section}, KindJSONRecord, 0, 0);
    // This must be a reference: WriteHeaderBytes sets the section's end through it, and
    // AllocateNewSection later reads that end from my_headers.
    PeltaHeader& header = my_headers[static_cast<std::size_t>(my_section_index)];
    header.IndexBlock = std::move(index);
    // Sign the data blocks: [blockOffset, indexBlock.Start), at most 32 MiB.
    header.P1 = header.BlockOffset;
    // With 10 MiB of data the range covers all of it; with 40 MiB it stops after the first 32 MiB.
    header.P2 = header.P1 + std::min(header.IndexBlock->Start - header.P1, kMaxSignedBytes);
    // The digest is taken from the file itself, so the blocks must already be written. If reading
    // fails, the exception leaves before the header is stored and the slot stays NUL.
    header.Timestamp = LowerHex(my_houtput.HInterval(my_key, header.P1, header.P2));
    header.Mode = RandomMode();
    WriteHeaderBytes(header);
}

// Writes no pending header, so WriteSectionIndex has to come first; otherwise the slot of a newly
// allocated section remains NUL.
void PeltaBaseWriter::Close() { my_output.Close(); }

} // namespace peltakit::peltaio
