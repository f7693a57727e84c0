#pragma once

/// Writes small synthetic Pelta containers for tests, byte by byte: header
/// slots, raw, gzip and BGZF blocks (with their index), the section object
/// as the index block, and the section signature, plus switches for broken
/// variants. It shares no code with the container writer.
///
/// Typical use:
///
///     PeltaFileBuilder b;
///     b.BeginSection();
///     auto ids = b.AddArray<std::int32_t>(values, 5, Compression::Bgzf);
///     auto section = SectionObject();
///     section["Ids"] = ids;             // descriptors go into the records
///     b.EndSection(section);            // signed with the development key
///     b.WriteTo(dir / "data.pelta");
///
/// Dataset fixtures (Nimbal, Trevik) build their records from the returned
/// descriptors and finish each section with their own section object.
///
/// The analysis server's reader tests write a variant: section 0 begun at
/// construction (its slot at offset 0 filled in last), an unsigned "1.0.0"
/// header, per-block options (BGZF stride, index encoding, gzip members) and
/// the open BGZF index form; see FileOptions and BlockOptions.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peltakit::testing {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

/// The key fixtures sign with unless told otherwise: 00 01 02 ... 1f, the
/// PELTA_SIGNING_KEY every test runs with (set by the test harness).
const Key& TestSigningKey();

/// TestSigningKey() as the 64 hexadecimal digits of PELTA_SIGNING_KEY, for
/// the programs a test or benchmark starts.
std::string TestSigningKeyHex();

/// Sets PELTA_SIGNING_KEY of this process (and of the programs it starts) to
/// TestSigningKey() in hexadecimal, so readers accept the fixtures.
void UseTestSigningKey();

/// Block encodings, by their "CompressionType" codes.
enum class Compression : std::int64_t { Raw = 0, Gzip = 1, Bgzf = 2 };

/// Packed little-endian bytes of `values`, written with shifts.
template <class T_>
Bytes LittleEndianBytes(std::span<const T_> values) {
    Bytes out;
    out.reserve(values.size() * sizeof(T_));
    for (const T_& v : values) {
        std::uint64_t bits = 0;
        if constexpr (std::is_same_v<T_, bool>) {
            bits = v ? 1 : 0;
        } else if constexpr (std::is_floating_point_v<T_>) {
            if constexpr (sizeof(T_) == 4) {
                std::uint32_t b32 = 0;
                std::memcpy(&b32, &v, 4);
                bits = b32;
            } else {
                std::memcpy(&bits, &v, 8);
            }
        } else {
            bits = static_cast<std::uint64_t>(v);
        }
        for (std::size_t i = 0; i < sizeof(T_); ++i) {
            out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
    }
    return out;
}

/// Each string's bytes padded with NULs to `width`.
Bytes FixedWidthStrings(const std::vector<std::string>& strings, std::size_t width);

/// One gzip member of `data` (zlib, default level, no name, no time).
Bytes GzipBytes(std::span<const std::uint8_t> data);

/// Most uncompressed bytes of one BGZF member.
inline constexpr std::size_t kBgzfMemberData = 65280;

/// A BGZF stream of `data`: members of `stride` bytes (1 to 65280), then an
/// empty member and the 28-byte end-of-file block. `member_offsets` receives
/// the offset of each member holding data.
Bytes BgzfBytes(std::span<const std::uint8_t> data, std::vector<std::int64_t>* member_offsets = nullptr,
                std::size_t stride = kBgzfMemberData);

/// The BGZF index of `data_size` bytes with these member offsets:
/// [stride, offsets..., last offset again], the stride capped at the data
/// size; [0, 0] when empty.
std::vector<std::int64_t> BgzfIndexEntries(std::size_t data_size, const std::vector<std::int64_t>& member_offsets,
                                           std::size_t stride = kBgzfMemberData);

/// HMAC-SHA256 of `data` under `key`, as 64 lower-case hexadecimal digits.
std::string HmacSha256Hex(const Key& key, std::span<const std::uint8_t> data);

/// A minimal section object {"Uuid": ..., "FormatVersion": ...}.
nlohmann::ordered_json SectionObject(const std::string& uuid = "8a1c9e0e-3d4f-4a51-9b1e-2f6c7d8e9f01",
                                     const std::string& format_version = "6.3.0");

/// How AddBlock stores one block.
struct BlockOptions {
    Compression compression = Compression::Raw;
    /// BGZF: uncompressed bytes per member, 1 to 65280.
    std::size_t bgzf_stride = kBgzfMemberData;
    /// BGZF: how the index block itself is stored.
    Compression index_compression = Compression::Raw;
    /// Gzip: the data cut into this many members of equal size (the last
    /// ones shorter or empty), one after the other.
    std::size_t gzip_members = 1;
};

/// The entries and "ArrayWidth" of a BGZF block's index block.
enum class BgzfIndexForm {
    /// [stride, member offsets..., last offset again], the stride capped at
    /// the data size, "ArrayWidth" 1: the form the container writer stores.
    Closed,
    /// [stride, member offsets...], the stride as given, "ArrayWidth" 0.
    Open,
};

/// How a builder lays out the whole file.
struct FileOptions {
    /// Begin section 0 at construction, so that blocks follow its slot at
    /// once and EndSection (or WriteHeaderText) fills the slot in later.
    bool begin_section = false;
    BgzfIndexForm bgzf_index = BgzfIndexForm::Closed;
};

/// How EndSection writes a section's header.
struct SectionOptions {
    /// "version", written as given (so malformed versions can be tested).
    std::string version = "6.3.0";
    /// "nextHeaderOffset": the end of the section (where the next one would
    /// start: the file size for the last section), -1, or `next_offset`.
    enum class Next { End, None, Explicit };
    Next next = Next::End;
    std::int64_t next_offset = 0;
    /// Sign the section; without it "timestamp" is empty.
    bool sign = true;
    /// The signing key; TestSigningKey() when unset.
    std::optional<Key> key;
    /// "mode".
    std::int64_t mode = 4242;
    /// Overrides of the signed range (defaults: blockOffset, and blockOffset
    /// plus the data length capped at 32 MiB).
    std::optional<std::int64_t> p1;
    std::optional<std::int64_t> p2;
    /// Written as "timestamp" in place of the computed signature.
    std::optional<std::string> timestamp;
    /// Members appended to the header object after the nine keys.
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    /// Write the section object as the index block; without it the header
    /// has "indexBlock": null and the data blocks end the section.
    bool index_block = true;
};

/// Where a finished section lies.
struct SectionLayout {
    std::int64_t header_offset = 0;
    std::int64_t block_offset = 0;
    std::int64_t index_start = 0;
    std::int64_t index_end = 0;
    std::int64_t end = 0;
    std::int64_t p1 = 0;
    std::int64_t p2 = 0;
    std::int64_t next_header_offset = 0;
    /// Descriptor of the index block; null without one.
    nlohmann::ordered_json index_block;
    std::string header_text;
    std::string timestamp;
};

/// Builds a container in memory, one section after the other.
class PeltaFileBuilder {
public:
    /// Size of a header slot.
    static constexpr std::int64_t kHeaderSpace = 4096;
    /// Most data bytes a signature covers.
    static constexpr std::int64_t kMaxSignedBytes = 33554432;

    PeltaFileBuilder() = default;
    explicit PeltaFileBuilder(const FileOptions& options);

    /// Starts a section at the current end of the file: a header slot, filled
    /// in by EndSection. Section 0 starts at byte 0.
    void BeginSection();

    /// Appends a block holding `data` (the uncompressed element bytes) and
    /// returns its descriptor. A BGZF block is followed by its kind-6 index
    /// block, which "Index" names. Kind and sizes are written as given.
    /// @throws std::invalid_argument for a BGZF stride outside 1 to 65280.
    nlohmann::ordered_json AddBlock(std::span<const std::uint8_t> data, std::int64_t kind, std::int64_t array_size,
                                    std::int64_t array_width, const BlockOptions& options);
    nlohmann::ordered_json AddBlock(std::span<const std::uint8_t> data, std::int64_t kind, std::int64_t array_size,
                                    std::int64_t array_width, Compression compression) {
        return AddBlock(data, kind, array_size, array_width, BlockOptions{.compression = compression});
    }

    /// AddBlock of the little-endian bytes of `values`.
    template <class T_>
    nlohmann::ordered_json AddArray(std::span<const T_> values, std::int64_t kind, Compression compression) {
        const Bytes bytes = LittleEndianBytes<T_>(values);
        return AddBlock(bytes, kind, static_cast<std::int64_t>(values.size()), 0, compression);
    }
    template <class T_>
    nlohmann::ordered_json AddArray(const std::vector<T_>& values, std::int64_t kind, Compression compression) {
        return AddArray<T_>(std::span<const T_>(values), kind, compression);
    }

    /// Appends a raw block holding the contents of the file `source`, read
    /// only when the bytes are needed (the signed range, WriteTo), so a block
    /// of gigabytes takes no memory. `source` must stay unchanged until
    /// WriteTo; bytes() and mutable_bytes() then hold the container without
    /// the contents of such blocks.
    /// @throws std::runtime_error when `source` cannot be read.
    nlohmann::ordered_json AddFileBlock(const std::filesystem::path& source, std::int64_t kind, std::int64_t array_size,
                                        std::int64_t array_width = 0);

    /// A kind-24 block of `strings` at `width` bytes each.
    nlohmann::ordered_json AddStrings(const std::vector<std::string>& strings, std::int64_t width,
                                      Compression compression);

    /// A JSON block (kind 25 or 27) of `value`'s compact text.
    nlohmann::ordered_json AddJson(const nlohmann::ordered_json& value, std::int64_t kind, Compression compression);

    /// A block of `text` as given (valid JSON or not); "ArraySize" is its
    /// length in bytes.
    nlohmann::ordered_json AddText(std::string_view text, std::int64_t kind, const BlockOptions& options);

    /// Appends bytes that belong to no block; returns their offset.
    std::int64_t AppendBytes(std::span<const std::uint8_t> bytes);

    /// Appends `text` and its NUL byte, a header outside any slot (for
    /// header chains); returns its offset.
    std::int64_t AppendHeaderText(std::string_view text);

    /// Fills the header slot at `offset` with NUL bytes and places `text`
    /// at its start, as given.
    /// @throws std::runtime_error when the text and its NUL do not fit the
    /// slot or the slot lies past the end.
    void WriteHeaderText(std::int64_t offset, std::string_view text);

    /// Writes `section_object` as the gzip kind-25 index block, then fills in
    /// the header slot as `options` say.
    /// @throws std::runtime_error when the header text does not fit its slot.
    SectionLayout EndSection(const nlohmann::ordered_json& section_object, const SectionOptions& options = {});

    /// EndSection with the index block holding `section_text` as given.
    SectionLayout EndSectionText(std::string_view section_text, const SectionOptions& options = {});

    /// Appends a header slot of NUL bytes: a section that was allocated and
    /// never finished.
    void AppendNulSlot();

    const Bytes& bytes() const noexcept { return my_bytes; }
    Bytes& mutable_bytes() noexcept { return my_bytes; }
    /// The container's size, file blocks included.
    std::int64_t size() const noexcept { return static_cast<std::int64_t>(my_bytes.size()) + my_file_bytes; }
    const std::vector<SectionLayout>& sections() const noexcept { return my_sections; }

    /// Writes the bytes to `path`, replacing it.
    void WriteTo(const std::filesystem::path& path) const;

private:
    FileOptions my_options;
    /// A block whose contents stay in `source`, at `start` of the container.
    struct FileBlock {
        std::int64_t start = 0;
        std::filesystem::path source;
        std::int64_t size = 0;
    };
    /// Offset in my_bytes of container offset `offset` (outside file blocks).
    std::size_t Held(std::int64_t offset) const;
    /// Calls `memory` with the held spans and `file` with (source, offset,
    /// length) of the file-block pieces of the container range [from, to),
    /// in order.
    void ForEachPiece(std::int64_t from, std::int64_t to,
                      const std::function<void(std::span<const std::uint8_t>)>& memory,
                      const std::function<void(const std::filesystem::path&, std::int64_t, std::int64_t)>& file) const;
    /// The container bytes of [from, to).
    Bytes Range(std::int64_t from, std::int64_t to) const;

    Bytes my_bytes;
    std::vector<FileBlock> my_file_blocks;
    std::int64_t my_file_bytes = 0;
    std::int64_t my_section_start = -1;
    std::vector<SectionLayout> my_sections;
};

/// Inverts every bit of the byte at `offset`.
void FlipByte(Bytes& bytes, std::int64_t offset);

/// Writes `bytes` to `path`, replacing it.
void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

/// Reads the whole file.
Bytes ReadFile(const std::filesystem::path& path);

} // namespace peltakit::testing
