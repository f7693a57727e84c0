#include "vantu/pelta/pelta_raw_reader.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/gzip_stream.h"
#include "vantu/pelta/utf8.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/codec_error.h"
#include "peltakit/codec/gzip.h"
#include "peltakit/codec/little_endian.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace vantu::pelta {

namespace {

namespace codec = peltakit::codec;

// Arrays from compressed streams larger than this are grown as their bytes
// arrive instead of being allocated up front, so that a descriptor promising
// more than the stream holds costs no more memory than the stream's content.
constexpr std::uint64_t kEagerBytes = std::uint64_t{64} << 20;

// Upper bound of a BGZF stride: a member holds at most this many bytes.
constexpr std::int64_t kMaxBgzfStride = 65536;

std::string decimal(std::int64_t v) { return std::to_string(v); }

/// a * b, or nothing when the product leaves the 64-bit unsigned range.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        return std::nullopt;
    }
    return r;
}

// A decoded byte stream of a block, from its start (or from a range's first
// byte). `max_remaining` bounds the bytes it can still yield, so impossible
// sizes are refused before anything is allocated for them.
class BlockStream {
public:
    virtual ~BlockStream() = default;
    /// Up to out.size() bytes; fewer only at the end of the stream.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
    virtual std::uint64_t max_remaining() const = 0;
    /// Whether max_remaining is exact (plain file bytes) rather than a bound.
    virtual bool exact() const = 0;

    void read_exact(std::span<std::uint8_t> out) {
        const std::size_t got = read(out);
        if (got < out.size()) {
            throw UnexpectedEofError("the block's stream ended after " + std::to_string(got) + " of " +
                                     std::to_string(out.size()) + " wanted bytes");
        }
    }

    void skip(std::uint64_t n) {
        std::uint8_t scratch[8192];
        while (n > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
            read_exact(std::span<std::uint8_t>(scratch, want));
            n -= want;
        }
    }
};

class PlainStream final : public BlockStream {
public:
    PlainStream(const DatasetFile& file, std::uint64_t offset) : my_file(file), my_offset(offset) {}
    std::size_t read(std::span<std::uint8_t> out) override {
        const std::size_t n = my_file.read_at(my_offset, out);
        my_offset += n;
        return n;
    }
    std::uint64_t max_remaining() const override { return my_offset < my_file.size() ? my_file.size() - my_offset : 0; }
    bool exact() const override { return true; }

private:
    const DatasetFile& my_file;
    std::uint64_t my_offset;
};

class GzipBlockStream final : public BlockStream {
public:
    GzipBlockStream(const DatasetFile& file, std::uint64_t offset)
        : my_stream(file, offset),
          my_bound(codec::GzipMaxDecodedSize(offset < file.size() ? file.size() - offset : 0)) {}
    std::size_t read(std::span<std::uint8_t> out) override { return my_stream.read(out); }
    std::uint64_t max_remaining() const override { return my_bound; }
    bool exact() const override { return false; }

private:
    detail::GzipStream my_stream;
    std::uint64_t my_bound;
};

// Turns the codec's exceptions into this reader's kinds, keeping their texts.
template <class Fn_>
auto translate_codec_errors(Fn_&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const codec::TruncatedDataError& e) {
        std::string_view text = e.what();
        constexpr std::string_view kPrefix = "unexpected end of data: ";
        if (text.starts_with(kPrefix)) {
            text.remove_prefix(kPrefix.size());
        }
        throw UnexpectedEofError(std::string(text));
    } catch (const codec::CodecError& e) {
        throw DecodeError(e.what());
    }
}

class BgzfBlockStream final : public BlockStream {
public:
    BgzfBlockStream(const DatasetFile& file, std::uint64_t start, std::uint64_t member_offset)
        : my_reader(translate_codec_errors([&] {
              return codec::BgzfReader([&file](std::uint64_t offset,
                                               std::span<std::uint8_t> buffer) { return file.read_at(offset, buffer); },
                                       start, file.size());
          })),
          my_bound(
              codec::GzipMaxDecodedSize(start + member_offset < file.size() ? file.size() - start - member_offset : 0)),
          my_member_offset(member_offset) {}

    void seek(std::uint32_t in_member) {
        translate_codec_errors([&] { my_reader.Seek(my_member_offset, in_member); });
    }
    std::size_t read(std::span<std::uint8_t> out) override {
        return translate_codec_errors([&] { return my_reader.Read(out); });
    }
    std::uint64_t max_remaining() const override { return my_bound; }
    bool exact() const override { return false; }

private:
    codec::BgzfReader my_reader;
    std::uint64_t my_bound;
    std::uint64_t my_member_offset;
};

std::uint64_t checked_start(std::int64_t start) {
    if (start < 0) {
        throw IoError("cannot seek to the negative block offset " + decimal(start));
    }
    return static_cast<std::uint64_t>(start);
}

[[noreturn]] void punt_int8() { throw Error("Punting on signed int8 for now"); }

/// Fills `out` with the stream's next `count` values of T_, decoded from
/// little-endian. Storage `out` already has is reused.
template <class T_>
void read_values_into(BlockStream& stream, std::uint64_t count, std::vector<T_>& out) {
    const std::optional<std::uint64_t> bytes = checked_mul(count, sizeof(T_));
    if (!bytes || *bytes > stream.max_remaining()) {
        throw UnexpectedEofError("the block cannot hold " + std::to_string(count) + " elements of " +
                                 std::to_string(sizeof(T_)) + " bytes");
    }
    const std::size_t total = static_cast<std::size_t>(count);
    // Plain bytes are known to be there, and small arrays are cheap: one
    // allocation, one read. Larger compressed ones grow as their bytes arrive.
    const bool at_once = stream.exact() || *bytes <= kEagerBytes;
    std::size_t have = 0;
    if (!at_once) {
        out.clear();
    }
    while (have < total) {
        const std::size_t next =
            at_once ? total : std::min<std::size_t>(total, std::max<std::size_t>(have * 2, kEagerBytes / sizeof(T_)));
        out.resize(next);
        stream.read_exact(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data() + have), (next - have) * sizeof(T_)));
        have = next;
    }
    out.resize(total);
    if constexpr (std::endian::native != std::endian::little && sizeof(T_) > 1) {
        for (T_& v : out) {
            v = codec::LoadLittleEndian<T_>(reinterpret_cast<const std::uint8_t*>(&v));
        }
    }
}

template <class T_>
std::vector<T_> read_values(BlockStream& stream, std::uint64_t count) {
    std::vector<T_> out;
    read_values_into(stream, count, out);
    return out;
}

/// A block of tag T_ holding the stream's next `count` values, built in the
/// storage of `reuse` when that holds the same tag.
template <PeltaDataBlock::Tag T_>
PeltaDataBlock decode_values(BlockStream& stream, std::uint64_t count, PeltaDataBlock* reuse) {
    PeltaDataBlock::Array<T_> values;
    if (reuse != nullptr) {
        if (auto* old = reuse->get_if<T_>()) {
            values = std::move(*old);
        }
    }
    read_values_into(stream, count, values);
    return PeltaDataBlock::make<T_>(std::move(values));
}

/// Up to `limit` bytes of the stream: fewer when it ends first.
std::vector<std::uint8_t> read_up_to(BlockStream& stream, std::uint64_t limit) {
    std::vector<std::uint8_t> out;
    const std::uint64_t cap = std::min(limit, stream.max_remaining());
    std::size_t have = 0;
    while (have < cap) {
        const std::size_t next =
            stream.exact()
                ? static_cast<std::size_t>(cap)
                : static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(have * 2, 64 << 10)));
        out.resize(next);
        const std::size_t got = stream.read(std::span<std::uint8_t>(out).subspan(have, next - have));
        have += got;
        if (have < next) {
            break; // the stream ended
        }
    }
    out.resize(have);
    return out;
}

std::uint64_t checked_count(std::int64_t n) {
    if (n < 0) {
        throw Error("Invalid ArraySize " + decimal(n) + " in a block descriptor");
    }
    return static_cast<std::uint64_t>(n);
}

/// Bytes per field of a string block. An empty block has no field to size:
/// writers store width 0 for it, and any width reads it as an empty list.
std::uint64_t string_width(const PeltaBlock& block) {
    if (block.ArraySize == 0 && block.ArrayWidth <= 0) {
        return 1;
    }
    if (block.ArrayWidth <= 0) {
        throw Error("Invalid ArrayWidth " + decimal(block.ArrayWidth) + " of a string block");
    }
    return static_cast<std::uint64_t>(block.ArrayWidth);
}

/// Decodes `count` elements of the block's kind from `stream`: the whole
/// block (`whole`) or a range. Range reads never pass the JSON kinds or the
/// kinds without a width.
PeltaDataBlock decode(BlockStream& stream, const PeltaBlock& block, std::int64_t count, bool whole,
                      PeltaDataBlock* reuse = nullptr) {
    using Tag = PeltaDataBlock::Tag;
    switch (block.Kind) {
    case kind::kBool:
    case kind::kInt8: punt_int8();
    case kind::kInt: throw Error("Cannot read arrays of kind 2 (int) yet: unsized integers have no stored width");
    case kind::kUint:
        throw Error("Cannot read arrays of kind 7 (uint) yet: unsized unsigned integers have no stored width");
    case kind::kInt16:
    case kind::kInt32:
    case kind::kInt64:
    case kind::kUint8:
    case kind::kUint16:
    case kind::kUint32:
    case kind::kUint64:
    case kind::kFloat32:
    case kind::kFloat64:
    case kind::kStrings:
    case kind::kJsonStruct:
    case kind::kJsonObject:
    case kind::kBytes: break;
    default: throw Error("Unrecognized kind: " + decimal(block.Kind));
    }
    const std::uint64_t n = checked_count(count);
    switch (block.Kind) {
    case kind::kInt16: return decode_values<Tag::Int16>(stream, n, reuse);
    case kind::kInt32: return decode_values<Tag::Int32>(stream, n, reuse);
    case kind::kInt64: return decode_values<Tag::Int64>(stream, n, reuse);
    case kind::kUint8: return decode_values<Tag::Uint8>(stream, n, reuse);
    case kind::kUint16: return decode_values<Tag::Uint16>(stream, n, reuse);
    case kind::kUint32: return decode_values<Tag::Uint32>(stream, n, reuse);
    case kind::kUint64: return decode_values<Tag::Uint64>(stream, n, reuse);
    case kind::kFloat32: return decode_values<Tag::Float32>(stream, n, reuse);
    case kind::kFloat64: return decode_values<Tag::Float64>(stream, n, reuse);
    case kind::kStrings: {
        const std::uint64_t width = string_width(block);
        const std::optional<std::uint64_t> bytes = checked_mul(n, width);
        if (!bytes) {
            throw UnexpectedEofError("the block cannot hold " + std::to_string(n) + " fields of " +
                                     std::to_string(width) + " bytes");
        }
        std::vector<std::uint8_t> raw = read_values<std::uint8_t>(stream, *bytes);
        if (!whole) {
            return PeltaDataBlock::make<Tag::Bytes>(std::move(raw));
        }
        return PeltaDataBlock::make<Tag::Strings>(
            PeltaRawReader::_read_string_array(raw, static_cast<std::int64_t>(width)));
    }
    case kind::kJsonStruct:
    case kind::kJsonObject: return PeltaDataBlock::make<Tag::Bytes>(read_up_to(stream, n));
    case kind::kBytes:
        // Whole reads take what there is; ranges need every byte.
        if (whole) {
            return PeltaDataBlock::make<Tag::Bytes>(read_up_to(stream, n));
        }
        return PeltaDataBlock::make<Tag::Bytes>(read_values<std::uint8_t>(stream, n));
    default: break;
    }
    throw Error("Unrecognized kind: " + decimal(block.Kind));
}

/// Bytes per element for range reads, or nothing for kinds without a width.
std::optional<std::uint64_t> element_width(const PeltaBlock& block) {
    switch (block.Kind) {
    case kind::kBool:
    case kind::kInt8:
    case kind::kUint8:
    case kind::kBytes: return 1;
    case kind::kInt16:
    case kind::kUint16: return 2;
    case kind::kInt32:
    case kind::kUint32:
    case kind::kFloat32: return 4;
    case kind::kInt64:
    case kind::kUint64:
    case kind::kFloat64: return 8;
    case kind::kStrings: return string_width(block);
    default: return std::nullopt;
    }
}

} // namespace

PeltaDataBlock PeltaRawReader::_read_entire_block(const PeltaBlock& block) const {
    const std::uint64_t start = checked_start(block.Start);
    std::unique_ptr<BlockStream> stream;
    switch (block.CompressionType) {
    case compression::kNone: stream = std::make_unique<PlainStream>(my_file, start); break;
    case compression::kGzip:
    case compression::kBgzf:
        // A BGZF block is a run of gzip members: both decode as one stream.
        stream = std::make_unique<GzipBlockStream>(my_file, start);
        break;
    default: throw Error("Unhandled compression type: " + decimal(block.CompressionType));
    }
    return decode(*stream, block, block.ArraySize, true);
}

PeltaDataBlock PeltaRawReader::read_block_range(const PeltaBlock& block, std::int64_t start, std::int64_t count) const {
    PeltaDataBlock out;
    read_block_range(block, start, count, out);
    return out;
}

void PeltaRawReader::read_block_range(const PeltaBlock& block, std::int64_t start, std::int64_t count,
                                      PeltaDataBlock& out) const {
    const std::optional<std::uint64_t> width = element_width(block);
    if (!width) {
        throw Error("Byte width not known for kind: " + decimal(block.Kind));
    }
    if (start < 0 || count < 0) {
        throw Error("Invalid element range of a block: start " + decimal(start) + ", count " + decimal(count));
    }
    const std::optional<std::uint64_t> offset = checked_mul(static_cast<std::uint64_t>(start), *width);
    if (!offset) {
        throw UnexpectedEofError("element " + decimal(start) + " lies beyond any block");
    }
    std::unique_ptr<BlockStream> stream;
    switch (block.CompressionType) {
    case compression::kNone: {
        const std::uint64_t block_start = checked_start(block.Start);
        std::uint64_t at;
        if (__builtin_add_overflow(block_start, *offset, &at)) {
            throw UnexpectedEofError("element " + decimal(start) + " lies beyond any block");
        }
        stream = std::make_unique<PlainStream>(my_file, at);
        break;
    }
    case compression::kBgzf: {
        if (!block.Index) {
            throw Error("Block expected to have corresponding index");
        }
        PeltaDataBlock index_block = _read_entire_block(*block.Index);
        const auto* index = index_block.get_if<PeltaDataBlock::Tag::Int64>();
        if (index == nullptr) {
            throw Error("Expected byte struct for block index");
        }
        if (count == 0) {
            // Nothing to decode, so nothing of the index is used: the member
            // of an offset at the very end of the block need not be listed,
            // and the index of an empty block may have no valid stride.
            break;
        }
        if (index->empty()) {
            throw Error("BGZF block index is empty");
        }
        const std::int64_t stride = (*index)[0];
        if (stride < 1 || stride > kMaxBgzfStride) {
            throw Error("BGZF block index has stride " + decimal(stride) + ", outside [1, 65536]");
        }
        const std::uint64_t member = *offset / static_cast<std::uint64_t>(stride);
        if (member >= index->size() - 1) {
            throw Error("BGZF block index of " + std::to_string(index->size()) + " entries has no member " +
                        std::to_string(member));
        }
        const std::int64_t member_offset = (*index)[member + 1];
        if (member_offset < 0) {
            throw Error("BGZF block index gives member " + std::to_string(member) + " the negative offset " +
                        decimal(member_offset));
        }
        // Below the stride, so below 65536.
        const auto in_member = static_cast<std::uint32_t>(*offset - member * static_cast<std::uint64_t>(stride));
        auto bgzf = std::make_unique<BgzfBlockStream>(my_file, checked_start(block.Start),
                                                      static_cast<std::uint64_t>(member_offset));
        bgzf->seek(in_member);
        stream = std::move(bgzf);
        break;
    }
    default: throw Error("Cannot currently seek reader with compression type: " + decimal(block.CompressionType));
    }
    if (block.Kind == kind::kBool || block.Kind == kind::kInt8) {
        punt_int8();
    }
    if (!stream) {
        stream = std::make_unique<PlainStream>(my_file, my_file.size()); // count == 0: reads nothing
    }
    out = decode(*stream, block, count, false, &out);
}

std::vector<std::string> PeltaRawReader::_read_string_array(std::span<const std::uint8_t> bytes, std::int64_t width) {
    if (width <= 0) {
        throw Error("Invalid ArrayWidth " + decimal(width) + " of a string block");
    }
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t n = bytes.size() / w;
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char* field = reinterpret_cast<const char*>(bytes.data() + i * w);
        const void* nul = std::memchr(field, 0, w);
        const std::size_t len = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : w;
        const std::string_view text(field, len);
        const std::size_t valid = detail::valid_utf8_prefix(text);
        if (valid != len) {
            throw DecodeError("invalid utf-8 sequence at byte " + std::to_string(valid) + " of string field " +
                              std::to_string(i));
        }
        out.emplace_back(text);
    }
    return out;
}

} // namespace vantu::pelta
