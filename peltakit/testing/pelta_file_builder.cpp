/*
 * Builds Pelta containers by appending blocks to one byte vector and returning a JSON descriptor
 * for each, with offsets counted from the start of the container. A section opens with an empty
 * header slot, takes its blocks, and closes by appending the index block, hashing the signed range
 * and only then filling in the slot. Blocks added from a file take up container offsets but no
 * memory, so a container offset and a position in the vector can differ; Held and ForEachPiece
 * translate between them. The compression helpers above the class work on plain byte spans and
 * know nothing of container offsets.
 */
#include "peltakit/testing/pelta_file_builder.h"

#include "peltakit/util/sys/io_error.h"

#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <system_error>

namespace peltakit::testing {

namespace {

// Low byte first, and bits above the sixteenth are dropped: 0x1234 becomes 34 12.
void Put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

/// Raw deflate of `data` with zlib at the default level.
Bytes Deflate(std::span<const std::uint8_t> data, int window_bits) {
    // The window size also picks the wrapper: -15 gives the bare deflate data a BGZF member needs,
    // 15 + 16 adds the gzip header and trailer.
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The single Z_FINISH call below has to hold the whole result, so the buffer starts at zlib's
    // upper bound and is cut to total_out afterwards.
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // Released before the result is checked, so that the throw below leaks no zlib state.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

// Appends one BGZF member: 18 header bytes, the raw deflate data and an 8-byte trailer. Empty data
// deflates to 2 bytes, which makes 18 + 2 + 8 = 28.
void AppendMember(Bytes& out, std::span<const std::uint8_t> data) {
    const Bytes deflated = Deflate(data, -15);
    const std::size_t size = 18 + deflated.size() + 8;
    const std::uint8_t head[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
    out.insert(out.end(), std::begin(head), std::end(head));
    // The member's size less one, completing the 18 header bytes. The field has 16 bits, so a
    // member can't exceed 65536 bytes; the 65280-byte limit on its data leaves 256 for header,
    // trailer and what deflate adds to incompressible data.
    Put16(out, static_cast<std::uint32_t>(size - 1));
    out.insert(out.end(), deflated.begin(), deflated.end());
    // Checksum and length both describe the uncompressed bytes. For an empty span the pointer is
    // null, and crc32 then returns 0, the checksum of no bytes.
    Put32(out, static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    Put32(out, static_cast<std::uint32_t>(data.size()));
}

// Text without added whitespace, keys in insertion order. dump() throws on strings that are not
// valid UTF-8, so such text has to go in through AddText or EndSectionText.
std::string Compact(const nlohmann::ordered_json& j) { return j.dump(); }

/// The members of `data` cut at `stride`, each compressed on its own; large
/// blocks (the benchmarks' matrices) on every processor.
std::vector<Bytes> CompressMembers(std::span<const std::uint8_t> data, std::size_t stride) {
    // Rounded up, so a remainder gets its own member: 200000 bytes at stride 65280 make 4 members,
    // the last of 4160 bytes. Empty data makes none. A zero stride would divide by zero; BgzfBytes
    // rejects it first.
    std::vector<Bytes> members((data.size() + stride - 1) / stride);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic counter hands each index to exactly one thread, and the vector is not resized
        // while they run, so the members need no lock. The result does not depend on which thread
        // took which index.
        for (std::size_t m = next++; m < members.size(); m = next++) {
            const std::size_t from = m * stride;
            AppendMember(members[m], data.subspan(from, std::min(stride, data.size() - from)));
        }
    };
    constexpr std::size_t kMembersPerThread = 64;
    // Counts the calling thread too. 300 members on 8 processors give 300 / 64 = 4, so three
    // threads are started; below 128 members none is. The max covers hardware_concurrency()
    // returning 0 for unknown.
    const std::size_t threads =
        std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()), members.size() / kMembersPerThread);
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) {
            pool.emplace_back(work);
        }
        work();
    } // every member written once the pool has joined
    return members;
}

/// Passes the `length` bytes of `source` from `offset` to `sink` in chunks
/// of at most 1 MiB.
void ReadChunks(const std::filesystem::path& source, std::int64_t offset, std::int64_t length,
                const std::function<void(std::span<const std::uint8_t>)>& sink) {
    std::ifstream in(source, std::ios::binary);
    // A source that did not open skips the loop and ends in the throw below, unless no bytes were
    // asked for.
    in.seekg(offset);
    Bytes chunk(static_cast<std::size_t>(std::min<std::int64_t>(length, std::int64_t{1} << 20)));
    while (length > 0 && in) {
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(chunk.size())));
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n));
        // A short read means the source ends before the range does. The partial chunk is not
        // passed on, but earlier chunks have already reached the sink when the throw comes.
        if (static_cast<std::size_t>(in.gcount()) != n) {
            break;
        }
        sink(std::span<const std::uint8_t>(chunk).first(n));
        length -= static_cast<std::int64_t>(n);
    }
    if (length > 0) {
        throw std::runtime_error("cannot read " + source.string());
    }
}

} // namespace

const Key& TestSigningKey() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const Key key = [] {
        Key k{};
        for (std::size_t i = 0; i < k.size(); ++i) {
            k[i] = static_cast<std::uint8_t>(i);
        }
        return k;
    }();
    return key;
}

// High half of each byte first, so that 0x1f reads "1f".
std::string TestSigningKeyHex() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t b : TestSigningKey()) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return hex;
}

// The last argument replaces a value that is already set. Call it before starting threads that may
// read the environment, since setenv must not run alongside getenv.
void UseTestSigningKey() { ::setenv("PELTA_SIGNING_KEY", TestSigningKeyHex().c_str(), 1); }

Bytes FixedWidthStrings(const std::vector<std::string>& strings, std::size_t width) {
    Bytes out;
    for (const std::string& s : strings) {
        // A string of exactly `width` bytes is accepted and gets no NUL. At width 4, "ab" becomes
        // 61 62 00 00.
        if (s.size() > width) {
            throw std::runtime_error("string longer than its width");
        }
        out.insert(out.end(), s.begin(), s.end());
        out.insert(out.end(), width - s.size(), 0);
    }
    return out;
}

Bytes GzipBytes(std::span<const std::uint8_t> data) { return Deflate(data, 15 + 16); }

// The recorded offsets count from the start of the returned stream, not of the container. They are
// appended, so the caller's vector should be empty at the start.
Bytes BgzfBytes(std::span<const std::uint8_t> data, std::vector<std::int64_t>* member_offsets, std::size_t stride) {
    if (stride == 0 || stride > kBgzfMemberData) {
        throw std::invalid_argument("BGZF stride must be in [1, 65280]");
    }
    Bytes out;
    for (const Bytes& member : CompressMembers(data, stride)) {
        if (member_offsets != nullptr) {
            // Taken before the member is appended, so it is where the member starts.
            member_offsets->push_back(static_cast<std::int64_t>(out.size()));
        }
        out.insert(out.end(), member.begin(), member.end());
    }
    // The empty member and the end block are left out of `member_offsets`. Empty data therefore
    // yields these two alone and no offsets.
    AppendMember(out, {});
    static const std::uint8_t kEof[28] = {0x1f, 0x8b, 8,    4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                                          2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0,    0, 0, 0,    0};
    out.insert(out.end(), std::begin(kEof), std::end(kEof));
    return out;
}

// For 150 bytes at stride 100 with members at 0 and 90, this gives [100, 0, 90, 90]. For 40 bytes
// in one member it gives [40, 0, 0], as the stride is capped at the data size.
std::vector<std::int64_t> BgzfIndexEntries(std::size_t data_size, const std::vector<std::int64_t>& member_offsets,
                                           std::size_t stride) {
    std::vector<std::int64_t> index;
    index.push_back(static_cast<std::int64_t>(std::min(data_size, stride)));
    index.insert(index.end(), member_offsets.begin(), member_offsets.end());
    index.push_back(member_offsets.empty() ? 0 : member_offsets.back());
    return index;
}

std::string HmacSha256Hex(const Key& key, std::span<const std::uint8_t> data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const std::uint8_t kNothing = 0;
    // An empty span may carry a null pointer, so HMAC gets the address of a dummy byte with length
    // 0 instead.
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.empty() ? &kNothing : data.data(),
             data.size(), digest, &length) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

nlohmann::ordered_json SectionObject(const std::string& uuid, const std::string& format_version) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["Uuid"] = uuid;
    j["FormatVersion"] = format_version;
    return j;
}

PeltaFileBuilder::PeltaFileBuilder(const FileOptions& options) : my_options(options) {
    if (options.begin_section) {
        BeginSection();
    }
}

void PeltaFileBuilder::BeginSection() {
    // A start of -1 means that no section is open; EndSectionText sets it back.
    if (my_section_start >= 0) {
        throw std::runtime_error("BeginSection: the previous section is not finished");
    }
    my_section_start = size();
    // Reserving the whole slot now makes the offsets of later blocks final, although the header
    // text is known only when the section ends.
    my_bytes.insert(my_bytes.end(), static_cast<std::size_t>(kHeaderSpace), 0);
}

nlohmann::ordered_json PeltaFileBuilder::AddBlock(std::span<const std::uint8_t> data, std::int64_t kind,
                                                  std::int64_t array_size, std::int64_t array_width,
                                                  const BlockOptions& options) {
    // A container offset, file blocks included, so it may be larger than the position in my_bytes.
    const std::int64_t start = size();
    nlohmann::ordered_json index = nullptr;
    switch (options.compression) {
    case Compression::Raw: my_bytes.insert(my_bytes.end(), data.begin(), data.end()); break;
    case Compression::Gzip: {
        const std::size_t members = std::max<std::size_t>(1, options.gzip_members);
        // Rounded up, so the last members may be short or empty: 5 bytes in 4 members give 2, 2, 1
        // and 0. Zero members count as one.
        const std::size_t per = (data.size() + members - 1) / members;
        for (std::size_t m = 0; m < members; ++m) {
            // Clamped because m * per can pass the end (3 * 2 = 6 of 5 bytes), where subspan would
            // be undefined. The empty member is still written.
            const std::size_t from = std::min(data.size(), m * per);
            const Bytes gz = GzipBytes(data.subspan(from, std::min(data.size() - from, per)));
            my_bytes.insert(my_bytes.end(), gz.begin(), gz.end());
        }
        break;
    }
    case Compression::Bgzf: {
        std::vector<std::int64_t> offsets;
        const Bytes bgzf = BgzfBytes(data, &offsets, options.bgzf_stride);
        my_bytes.insert(my_bytes.end(), bgzf.begin(), bgzf.end());
        std::vector<std::int64_t> entries;
        std::int64_t width = 1;
        if (my_options.bgzf_index == BgzfIndexForm::Closed) {
            entries = BgzfIndexEntries(data.size(), offsets, options.bgzf_stride);
        } else {
            entries.push_back(static_cast<std::int64_t>(options.bgzf_stride));
            entries.insert(entries.end(), offsets.begin(), offsets.end());
            width = 0;
        }
        const Bytes entry_bytes = LittleEndianBytes<std::int64_t>(entries);
        // Stored directly behind the data by calling AddBlock again. These options leave the
        // nested index compression at Raw, so even a BGZF index gets only one further index, and
        // the recursion ends.
        index = AddBlock(entry_bytes, 6, static_cast<std::int64_t>(entries.size()), width,
                         BlockOptions{.compression = options.index_compression});
        break;
    }
    }
    // With an index, size() already lies past it, so the data ends where the index starts. Data at
    // 4096 to 4200 followed by a raw index of 3 entries (24 bytes) has "End" 4200, not 4224.
    const std::int64_t end = index.is_null() ? size() : index["Start"].get<std::int64_t>();
    nlohmann::ordered_json block = nlohmann::ordered_json::object();
    block["Start"] = start;
    block["End"] = end;
    block["Kind"] = kind;
    block["ArraySize"] = array_size;
    block["ArrayWidth"] = array_width;
    block["CompressionType"] = static_cast<std::int64_t>(options.compression);
    block["Index"] = index;
    return block;
}

nlohmann::ordered_json PeltaFileBuilder::AddFileBlock(const std::filesystem::path& source, std::int64_t kind,
                                                      std::int64_t array_size, std::int64_t array_width) {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(source, error);
    if (error) {
        throw std::runtime_error("cannot read " + source.string() + ": " + error.message());
    }
    const std::int64_t start = size();
    // `start` has to be read before my_file_bytes grows, since size() includes it. The length is
    // fixed here; if the source is shorter when it is read later, ReadChunks throws.
    my_file_blocks.push_back({start, source, static_cast<std::int64_t>(bytes)});
    my_file_bytes += static_cast<std::int64_t>(bytes);
    nlohmann::ordered_json block = nlohmann::ordered_json::object();
    block["Start"] = start;
    block["End"] = size();
    block["Kind"] = kind;
    block["ArraySize"] = array_size;
    block["ArrayWidth"] = array_width;
    block["CompressionType"] = static_cast<std::int64_t>(Compression::Raw);
    block["Index"] = nullptr;
    return block;
}

// Subtracts the file blocks that start before `offset`. With 5000 held bytes followed by a
// 1000-byte file block, container offset 6000 maps to 5000.
std::size_t PeltaFileBuilder::Held(std::int64_t offset) const {
    std::int64_t before = 0;
    for (const FileBlock& f : my_file_blocks) {
        if (f.start < offset) {
            before += f.size;
        }
    }
    return static_cast<std::size_t>(offset - before);
}

void PeltaFileBuilder::ForEachPiece(
    std::int64_t from, std::int64_t to, const std::function<void(std::span<const std::uint8_t>)>& memory,
    const std::function<void(const std::filesystem::path&, std::int64_t, std::int64_t)>& file) const {
    // Walks the container as alternating held and file pieces.
    std::int64_t at = 0;
    // `at` is the position in the container and `held` the matching one in my_bytes; they drift
    // apart by the size of each file block passed.
    std::size_t held = 0;
    auto held_piece = [&](std::int64_t end) {
        const std::int64_t a = std::max(at, from);
        const std::int64_t b = std::min(end, to);
        if (a < b) {
            memory(std::span<const std::uint8_t>(my_bytes).subspan(held + static_cast<std::size_t>(a - at),
                                                                   static_cast<std::size_t>(b - a)));
        }
        // Both positions advance even when the piece lies outside the range, or later pieces would
        // be cut from the wrong place.
        held += static_cast<std::size_t>(end - at);
        at = end;
    };
    // The blocks are in ascending order because AddFileBlock only appends. With held bytes to
    // 5000, a file block to 6000 and held bytes to 6100, the range [4096, 6050) yields 904 held
    // bytes, the 1000 of the file, then 50 from position 5000 of my_bytes.
    for (const FileBlock& f : my_file_blocks) {
        held_piece(f.start);
        const std::int64_t a = std::max(f.start, from);
        const std::int64_t b = std::min(f.start + f.size, to);
        if (a < b) {
            file(f.source, a - f.start, b - a);
        }
        // Only `at` moves past the file block; my_bytes holds nothing for it.
        at = f.start + f.size;
    }
    held_piece(size());
}

// Copies the whole range into memory, file contents included. An empty or reversed range gives no
// bytes.
Bytes PeltaFileBuilder::Range(std::int64_t from, std::int64_t to) const {
    Bytes out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(to - from, 0)));
    auto append = [&](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); };
    ForEachPiece(from, to, append, [&](const std::filesystem::path& source, std::int64_t offset, std::int64_t length) {
        ReadChunks(source, offset, length, append);
    });
    return out;
}

nlohmann::ordered_json PeltaFileBuilder::AddStrings(const std::vector<std::string>& strings, std::int64_t width,
                                                    Compression compression) {
    const Bytes bytes = FixedWidthStrings(strings, static_cast<std::size_t>(width));
    // The array size counts strings, not bytes, unlike in AddText.
    return AddBlock(bytes, 24, static_cast<std::int64_t>(strings.size()), width, compression);
}

nlohmann::ordered_json PeltaFileBuilder::AddJson(const nlohmann::ordered_json& value, std::int64_t kind,
                                                 Compression compression) {
    return AddText(Compact(value), kind, BlockOptions{.compression = compression});
}

nlohmann::ordered_json PeltaFileBuilder::AddText(std::string_view text, std::int64_t kind,
                                                 const BlockOptions& options) {
    const Bytes bytes(text.begin(), text.end());
    return AddBlock(bytes, kind, static_cast<std::int64_t>(bytes.size()), 0, options);
}

std::int64_t PeltaFileBuilder::AppendBytes(std::span<const std::uint8_t> bytes) {
    const std::int64_t at = size();
    my_bytes.insert(my_bytes.end(), bytes.begin(), bytes.end());
    return at;
}

std::int64_t PeltaFileBuilder::AppendHeaderText(std::string_view text) {
    const std::int64_t at = size();
    my_bytes.insert(my_bytes.end(), text.begin(), text.end());
    // Outside a slot no padding follows, so the text needs its own terminating NUL.
    my_bytes.push_back(0);
    return at;
}

void PeltaFileBuilder::WriteHeaderText(std::int64_t offset, std::string_view text) {
    // At most 4095 bytes, so that at least one NUL ends the text within the slot.
    if (static_cast<std::int64_t>(text.size()) >= kHeaderSpace) {
        throw std::runtime_error("header text does not fit its slot");
    }
    // In a container shorter than one slot the upper limit is negative, which rules out every
    // offset.
    if (offset < 0 || offset > size() - kHeaderSpace) {
        throw std::runtime_error("no header slot at " + std::to_string(offset));
    }
    const auto slot = my_bytes.begin() + static_cast<std::ptrdiff_t>(Held(offset));
    // Clears the whole slot first, so that a shorter text leaves no tail of an earlier one.
    std::fill(slot, slot + kHeaderSpace, 0);
    std::copy(text.begin(), text.end(), slot);
}

SectionLayout PeltaFileBuilder::EndSection(const nlohmann::ordered_json& section_object,
                                           const SectionOptions& options) {
    return EndSectionText(Compact(section_object), options);
}

SectionLayout PeltaFileBuilder::EndSectionText(std::string_view section_text, const SectionOptions& options) {
    if (my_section_start < 0) {
        throw std::runtime_error("EndSection: no section begun");
    }
    SectionLayout layout;
    layout.header_offset = my_section_start;
    layout.block_offset = my_section_start + kHeaderSpace;
    // Taken before the index block is appended, which keeps that block out of the data length and
    // out of the default signed range.
    layout.index_start = size();
    if (options.index_block) {
        layout.index_block = AddText(section_text, 25, BlockOptions{.compression = Compression::Gzip});
    }
    layout.index_end = size();
    layout.end = size();

    // Everything since the slot: blocks, their BGZF indexes, loose bytes and the contents of file
    // blocks.
    const std::int64_t data = layout.index_start - layout.block_offset;
    layout.p1 = options.p1.value_or(layout.block_offset);
    // For 40 MiB of data behind a slot at 0, p2 is 4096 + 33554432 = 33558528; the remaining data
    // is not signed.
    layout.p2 = options.p2.value_or(layout.block_offset + std::min(data, kMaxSignedBytes));
    // A given timestamp wins over signing, and with neither the field stays empty.
    if (options.timestamp) {
        layout.timestamp = *options.timestamp;
    } else if (options.sign) {
        // Only the hashed range is clamped; the header still shows p1 and p2 as given, so a p1 of
        // -5 is written as -5 but hashed from 0. A range reaching into this section's slot hashes
        // it before the header text is written there.
        const std::int64_t from = std::clamp<std::int64_t>(layout.p1, 0, size());
        const std::int64_t to = std::clamp<std::int64_t>(layout.p2, from, size());
        layout.timestamp = HmacSha256Hex(options.key.value_or(TestSigningKey()), Range(from, to));
    }
    switch (options.next) {
    // Where the next BeginSection would put its slot, provided nothing is appended in between.
    case SectionOptions::Next::End: layout.next_header_offset = layout.end; break;
    case SectionOptions::Next::None: layout.next_header_offset = -1; break;
    case SectionOptions::Next::Explicit: layout.next_header_offset = options.next_offset; break;
    }

    // The header text, key by key in the order the format fixes.
    std::string text = "{\"version\":";
    // Passed through JSON so that the version is quoted and escaped.
    text += nlohmann::ordered_json(options.version).dump();
    text += ",\"headerSize\":";
    text += std::to_string(kHeaderSpace);
    text += ",\"blockOffset\":";
    text += std::to_string(layout.block_offset);
    text += ",\"indexBlock\":";
    // Without an index block the descriptor is still a null value and prints as null.
    text += Compact(layout.index_block);
    text += ",\"nextHeaderOffset\":";
    text += std::to_string(layout.next_header_offset);
    text += ",\"timestamp\":\"";
    text += layout.timestamp;
    text += "\",\"p1\":";
    text += std::to_string(layout.p1);
    text += ",\"p2\":";
    text += std::to_string(layout.p2);
    text += ",\"mode\":";
    text += std::to_string(options.mode);
    // Appended as text, so a key equal to one of those above appears twice instead of replacing
    // it.
    for (auto it = options.extra.begin(); it != options.extra.end(); ++it) {
        text += ',';
        text += nlohmann::ordered_json(it.key()).dump();
        text += ':';
        text += it.value().dump();
    }
    text += "}";
    WriteHeaderText(my_section_start, text);
    layout.header_text = text;
    my_sections.push_back(layout);
    // Marks the section as closed, so that BeginSection accepts the next one.
    my_section_start = -1;
    return layout;
}

// Opens no section and adds nothing to sections(), so it can't be finished with EndSection.
void PeltaFileBuilder::AppendNulSlot() { my_bytes.insert(my_bytes.end(), static_cast<std::size_t>(kHeaderSpace), 0); }

void PeltaFileBuilder::WriteTo(const std::filesystem::path& path) const {
    // Without file blocks my_bytes is the entire container and needs no walk.
    if (my_file_blocks.empty()) {
        WriteFile(path, my_bytes);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto write = [&](std::span<const std::uint8_t> piece) {
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    };
    ForEachPiece(0, size(), write, [&](const std::filesystem::path& source, std::int64_t offset, std::int64_t length) {
        ReadChunks(source, offset, length, write);
    });
    // Closing flushes the buffer, and a failed flush sets the stream's error state, so the check
    // has to come after it.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// `offset` is a position in the vector, which differs from the container offset behind a file
// block. Positions outside it, negative ones included, make at() throw; a second flip restores the
// byte.
void FlipByte(Bytes& bytes, std::int64_t offset) { bytes.at(static_cast<std::size_t>(offset)) ^= 0xff; }

void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw util::sys::IoError("read", path.string(), errno);
    }
    // Stream-buffer iterators copy the raw bytes, whitespace included. An empty file gives an
    // empty vector.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace peltakit::testing
