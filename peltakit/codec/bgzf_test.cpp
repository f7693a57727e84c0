/*
 * Checks the BGZF compressor, the one-shot and multi-range decoders and the seeking reader against
 * each other and against plain zlib. Generated bytes are compressed, and the resulting stream is
 * either compared after decoding or damaged at a known place to pin down the error type and
 * message. SplitWithZlib supplies the member offsets and sizes that the damage, the seeks and the
 * expected messages are built from, so it has to run on the intact stream first. The decoding
 * cases repeat with several worker counts because neither output nor reported failure may depend
 * on them. The reader cases go through a source that records how far it was read.
 */
#include "peltakit/codec/bgzf.h"

#include "peltakit/codec/codec_error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace peltakit::codec {
namespace {

// The fixed seed makes each call reproducible, since the standard defines the sequence mt19937
// yields. `spread` bounds the byte values and so sets how well they compress: 16 leaves about four
// bits of content per byte, 256 gives full-range noise. It must not be 0, as it is the divisor.
std::vector<std::uint8_t> Sample(std::size_t n, std::uint32_t seed = 11, unsigned spread = 16) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(rng() % spread);
    }
    return v;
}

// `offset` and `size` measure the compressed stream, header and footer included, while `data` is
// the decoded content. A footer field is therefore reached as offset + size - 8 (CRC-32) or offset
// + size - 4 (ISIZE).
struct Member {
    std::size_t offset;
    std::size_t size;
    std::vector<std::uint8_t> data;
};

/// Splits a stream into members by hand, decoding each with zlib: a reader
/// independent of the code under test.
std::vector<Member> SplitWithZlib(const std::vector<std::uint8_t>& stream) {
    std::vector<Member> members;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void. The loop therefore goes on after a mismatch.
        EXPECT_GE(stream.size() - pos, 18u);
        EXPECT_EQ(stream[pos], 0x1f);
        EXPECT_EQ(stream[pos + 1], 0x8b);
        EXPECT_EQ(stream[pos + 3], 4);
        // An XLEN of 6 means that BC is the sole subfield, which is what lets the code below use
        // fixed offsets: BSIZE at 16 and deflate data at 18.
        EXPECT_EQ(stream[pos + 10] | (stream[pos + 11] << 8), 6) << "XLEN";
        EXPECT_EQ(stream[pos + 12], 'B');
        EXPECT_EQ(stream[pos + 13], 'C');
        // BSIZE stores the length minus one, so that 65536 still fits 16 bits.
        const std::size_t size = (stream[pos + 16] | (stream[pos + 17] << 8)) + 1;
        std::uint32_t isize = 0;
        // Copying the footer bytes straight into an integer relies on a little-endian host, as
        // does the CRC below.
        std::memcpy(&isize, stream.data() + pos + size - 4, 4);
        z_stream zs{};
        // Negative window bits select raw deflate without a zlib or gzip wrapper. The member's
        // header and footer are handled by hand here.
        EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
        // The spare byte gives inflate a valid output pointer even for an empty member, and lets
        // data longer than ISIZE show up in the size comparison instead of being cut to fit.
        std::vector<std::uint8_t> data(isize + 1);
        zs.next_in = const_cast<Bytef*>(stream.data() + pos + 18);
        // 26 is the 18-byte header plus the 8-byte footer; what remains is the deflate data.
        zs.avail_in = static_cast<uInt>(size - 26);
        zs.next_out = data.data();
        zs.avail_out = static_cast<uInt>(data.size());
        // With Z_FINISH the whole member must decode in this single call, so a deflate stream that
        // runs on past its declared size does not reach Z_STREAM_END.
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        data.resize(zs.total_out);
        inflateEnd(&zs);
        EXPECT_EQ(data.size(), isize);
        std::uint32_t crc = 0;
        std::memcpy(&crc, stream.data() + pos + size - 8, 4);
        EXPECT_EQ(crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
        members.push_back(Member{pos, size, std::move(data)});
        pos += size;
    }
    return members;
}

TEST(BgzfCompress, CutsMembersAt65280BytesAndEndsWithEmptyAndEofMembers) {
    const auto data = Sample(200000);
    const auto stream = BgzfCompress(data);
    const auto members = SplitWithZlib(stream);
    ASSERT_EQ(members.size(), 6u);
    // 200000 = 3 * 65280 + 4160, giving three full members and a short one. The two zeros are the
    // empty member and the end-of-file block.
    const std::vector<std::size_t> sizes = {65280, 65280, 65280, 4160, 0, 0};
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].data.size(), sizes[i]) << "member " << i;
        joined.insert(joined.end(), members[i].data.begin(), members[i].data.end());
    }
    EXPECT_EQ(joined, data);
    ASSERT_GE(stream.size(), kBgzfEofBlock.size());
    EXPECT_TRUE(std::equal(kBgzfEofBlock.begin(), kBgzfEofBlock.end(), stream.end() - 28));
}

TEST(BgzfCompress, HandlesEmptyAndIncompressibleData) {
    const auto empty = SplitWithZlib(BgzfCompress({}));
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_TRUE(empty[0].data.empty());

    // Random bytes do not compress: members fall back to stored blocks and
    // still fit their 16-bit BSIZE.
    const auto noise = Sample(3 * 65280 + 7, 3, 256);
    const auto stream = BgzfCompress(noise, {.level = 12, .threads = 1});
    const auto members = SplitWithZlib(stream);
    // Three full members, one of 7 bytes, and the two empty ones that close the stream.
    ASSERT_EQ(members.size(), 6u);
    for (const auto& m : members) {
        EXPECT_LE(m.size, kBgzfMaxMemberSize);
    }
    std::vector<std::uint8_t> out(noise.size());
    BgzfDecompress(stream, out);
    EXPECT_EQ(out, noise);
}

TEST(BgzfCompress, BytesDoNotDependOnWorkers) {
    // 41 data members, more than the 8 workers, so finished members have to be put back in order.
    const auto data = Sample(40 * 65280 + 99);
    EXPECT_EQ(BgzfCompress(data, {.threads = 1}), BgzfCompress(data, {.threads = 8}));
}

TEST(BgzfDecompress, DecodesWholeAndPrefixWithAnyWorkerCount) {
    const auto data = Sample(50 * 65280 + 123);
    const auto stream = BgzfCompress(data);
    for (unsigned threads : {1u, 3u, 0u}) {
        SCOPED_TRACE(threads);
        std::vector<std::uint8_t> out(data.size());
        BgzfDecompress(stream, out, {.threads = threads});
        EXPECT_EQ(out, data);
        // The prefix ends 5 bytes into the member at index 20, so that member is decoded whole but
        // only partly copied out.
        std::vector<std::uint8_t> prefix(20 * 65280 + 5);
        BgzfDecompress(stream, prefix, {.threads = threads});
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), data.begin()));
        // The limit equals the data size exactly, which must be accepted: the closing empty
        // members add nothing to the total.
        EXPECT_EQ(BgzfDecompressAll(stream, data.size(), {.threads = threads}), data);
    }
    std::vector<std::uint8_t> nothing;
    BgzfDecompress({}, nothing); // nothing needed, nothing read
}

TEST(BgzfDecompress, SkippedBytesAreLeftOut) {
    // Skips inside the first member, on a member boundary, deep inside a
    // later member; kept ranges inside one member, across many, to the end.
    const auto data = Sample(30 * 65280 + 77);
    const auto stream = BgzfCompress(data);
    // Pairs of skip and kept length. {65279, 2} takes the last byte of member 0 and the first of
    // member 1; {3 * 65280 + 11, 20 * 65280 + 9} starts 11 bytes into member 3 and ends 20 bytes
    // into member 23; {12345, 0} keeps nothing.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {1, 10},
        {100, 65280},
        {65280, 65280},
        {65279, 2},
        {3 * 65280 + 11, 20 * 65280 + 9},
        {29 * 65280 + 76, 1},
        {7, data.size() - 7},
        {0, data.size()},
        {12345, 0},
    };
    for (unsigned threads : {1u, 4u}) {
        for (const auto& [skip, length] : cases) {
            SCOPED_TRACE(std::to_string(threads) + " threads, skip " + std::to_string(skip) + ", " +
                         std::to_string(length) + " kept");
            // Sample's default values stay below 16, so a byte the decoder failed to write remains
            // 0xAA and cannot pass for data.
            std::vector<std::uint8_t> out(length, 0xAA);
            BgzfDecompress(stream, skip, out, {.threads = threads});
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + static_cast<std::ptrdiff_t>(skip)));
        }
    }
    std::vector<std::uint8_t> past(2);
    // One byte is left after the skip and two are wanted.
    EXPECT_THROW(BgzfDecompress(stream, data.size() - 1, past), TruncatedDataError);
}

TEST(BgzfDecompress, RefusesBrokenStreams) {
    const auto data = Sample(3 * 65280);
    const auto stream = BgzfCompress(data);
    const auto members = SplitWithZlib(stream);
    // Damage goes to the second member, so the decoder has to get through a sound one first and
    // the offset in the messages is not zero.
    const std::size_t second = members[1].offset;
    std::vector<std::uint8_t> out(data.size());

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::string message;
        bool truncation;
    };
    // Footer edits count back from the member's end. A full member's ISIZE is 65280, or 0xFF00:
    // setting the byte at size - 2 to 2 makes it 0x2FF00 = 196352, above the limit, while flipping
    // the low bit at size - 3 makes it 0xFE00 = 65024, within the limit but less than the data
    // decodes to.
    const std::vector<Case> cases = {
        {"cut inside a member", [](auto& s) { s.resize(s.size() / 2); }, "unexpected end of data", true},
        {"no gzip magic", [&](auto& s) { s[second] = 0; }, "bgzf: no gzip member at offset " + std::to_string(second),
         false},
        {"other header flags", [&](auto& s) { s[second + 3] = 0x0c; }, "has header flags 12", false},
        {"no BC field", [&](auto& s) { s[second + 12] = 'X'; }, "has no BC field", false},
        {"BSIZE too small",
         [&](auto& s) {
             // BSIZE 3 declares a member of 4 bytes, shorter than the 18-byte header it stands in.
             s[second + 16] = 3;
             s[second + 17] = 0;
         },
         "too small for its own header", false},
        {"ISIZE above 65536", [&](auto& s) { s[second + members[1].size - 2] = 2; }, "has ISIZE", false},
        {"ISIZE below the data", [&](auto& s) { s[second + members[1].size - 3] ^= 1; }, "ISIZE", false},
        {"CRC mismatch", [&](auto& s) { s[second + members[1].size - 8] ^= 1; },
         "CRC-32 mismatch in the member at offset " + std::to_string(second), false},
        {"corrupt deflate data",
         [&](auto& s) { std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(second) + 18, 40, 0xff); },
         "corrupt deflate data", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto broken = stream;
        c.damage(broken);
        if (c.truncation) {
            testsupport::expect_error<TruncatedDataError>([&] { BgzfDecompress(broken, out); }, c.message);
        } else {
            // Through the second member only, and through the whole stream.
            std::vector<std::uint8_t> two(2 * 65280);
            testsupport::expect_error<CodecError>([&] { BgzfDecompress(broken, two); }, c.message);
            testsupport::expect_error<CodecError>([&] { BgzfDecompressAll(broken, data.size()); }, c.message);
        }
    }
    // Both size limits are missed by a single byte: one more than the 195840 available here, and
    // one less allowed in the call below.
    std::vector<std::uint8_t> more(data.size() + 1);
    testsupport::expect_error<TruncatedDataError>([&] { BgzfDecompress(stream, more); },
                                                  "holds 195840 bytes, 195841 needed");
    testsupport::expect_error<CodecError>([&] { BgzfDecompressAll(stream, data.size() - 1); }, "more than");
}

TEST(BgzfDecompress, ReportsTheFirstBadMemberWhateverTheWorkers) {
    const auto data = Sample(100 * 65280);
    auto stream = BgzfCompress(data);
    const auto members = SplitWithZlib(stream);
    // Flipping a CRC bit leaves all lengths as they were, so the offsets taken before the damage
    // still hold. With several workers member 70 may be found bad before member 30, yet 30 must be
    // the one reported.
    for (std::size_t bad : {70u, 30u}) {
        stream[members[bad].offset + members[bad].size - 8] ^= 1; // CRC
    }
    std::vector<std::uint8_t> out(data.size());
    const std::string expected = "CRC-32 mismatch in the member at offset " + std::to_string(members[30].offset);
    for (unsigned threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        testsupport::expect_error_exact<CodecError>([&] { BgzfDecompress(stream, out, {.threads = threads}); },
                                                    "bgzf: " + expected);
    }
}

TEST(BgzfDecompress, SeveralRangesDecodeAsOneAfterTheOther) {
    const auto a = Sample(40 * 65280 + 5, 3);
    const auto b = Sample(25 * 65280 + 901, 4, 200);
    const auto stream_a = BgzfCompress(a);
    const auto stream_b = BgzfCompress(b);
    // A skip inside a member, an empty range, one from the start to the end.
    std::vector<std::uint8_t> out_a(30 * 65280), out_b(b.size()), none;
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        std::fill(out_a.begin(), out_a.end(), 0xAA);
        std::fill(out_b.begin(), out_b.end(), 0xAA);
        // Skipping 70001 bytes starts 4721 bytes into member 1 (70001 - 65280), and the 30 * 65280
        // bytes kept end 4721 bytes into member 31. Both edge members are thus copied in part.
        const BgzfRange ranges[] = {{stream_a, 70001, out_a}, {stream_b, 0, none}, {stream_b, 0, out_b}};
        BgzfDecompress(ranges, {.threads = threads});
        EXPECT_TRUE(std::equal(out_a.begin(), out_a.end(), a.begin() + 70001));
        EXPECT_EQ(out_b, b);
    }

    // The failure reported is the one a range-by-range decode meets first:
    // a corrupt member of an earlier range before a later range's bad
    // member or short stream, whatever the workers.
    auto bad_a = stream_a;
    const auto members_a = SplitWithZlib(stream_a);
    // Index 20 lies within the first 30 members, which are the ones out_a needs when nothing is
    // skipped.
    bad_a[members_a[20].offset + members_a[20].size - 8] ^= 1;
    auto bad_b = stream_b;
    const auto members_b = SplitWithZlib(stream_b);
    bad_b[members_b[2].offset + members_b[2].size - 8] ^= 1;
    // The cut counts compressed bytes, leaving too little of the stream to fill out_b.
    const std::vector<std::uint8_t> short_b(stream_b.begin(), stream_b.begin() + 3 * 65280);
    // Offsets in messages are relative to the range's own stream, not to the ranges taken
    // together.
    const std::string crc_a = "bgzf: CRC-32 mismatch in the member at offset " + std::to_string(members_a[20].offset);
    const std::string crc_b = "bgzf: CRC-32 mismatch in the member at offset " + std::to_string(members_b[2].offset);
    struct Case {
        std::span<const std::uint8_t> first, second;
        std::string message;
    };
    const std::vector<Case> cases = {
        {bad_a, bad_b, crc_a},
        {bad_a, short_b, crc_a},
        {stream_a, bad_b, crc_b},
        {bad_a, stream_b, crc_a},
    };
    for (unsigned threads : {1u, 8u}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE("case " + std::to_string(i) + ", " + std::to_string(threads) + " threads");
            const BgzfRange ranges[] = {{cases[i].first, 0, out_a}, {cases[i].second, 0, out_b}};
            // The error type matters as well as the text: with short_b second, a
            // TruncatedDataError from the later range must not displace the earlier CodecError.
            testsupport::expect_error_exact<CodecError>([&] { BgzfDecompress(ranges, {.threads = threads}); },
                                                        cases[i].message);
        }
    }
    // With the earlier range sound, the later one's short stream is its own.
    const BgzfRange ranges[] = {{stream_a, 0, out_a}, {short_b, 0, out_b}};
    EXPECT_THROW(BgzfDecompress(ranges), TruncatedDataError);
}

/// A source over a buffer that records the furthest byte asked for.
struct RecordingSource {
    // Pointers, because the reader keeps its own copy of the source: the copy still updates the
    // counter the test looks at.
    const std::vector<std::uint8_t>* bytes;
    std::uint64_t* furthest;
    std::size_t operator()(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
        // This check also keeps the subtraction below from wrapping around.
        if (offset >= bytes->size()) {
            return 0;
        }
        const std::size_t n = std::min<std::size_t>(buffer.size(), bytes->size() - offset);
        *furthest = std::max<std::uint64_t>(*furthest, offset + n);
        // `furthest` is the end of the bytes delivered, one past the last, and is capped at the
        // buffer's size. Reading past a reader's `end` therefore shows only if the buffer extends
        // beyond that end.
        std::memcpy(buffer.data(), bytes->data() + offset, n);
        return n;
    }
};

TEST(BgzfReader, SeeksByMemberAndInMemberOffsetAndStaysInsideItsRange) {
    const auto data = Sample(200000);
    const auto stream = BgzfCompress(data);
    const auto members = SplitWithZlib(stream);
    // The stream sits at offset 100 of a larger buffer with trailing bytes
    // the reader must never touch.
    std::vector<std::uint8_t> file(100 + stream.size() + 5000, 0xee);
    std::copy(stream.begin(), stream.end(), file.begin() + 100);
    std::uint64_t furthest = 0;
    // Begin and end are absolute positions in the source, whereas the offsets passed to Seek below
    // are relative to begin, so the member offsets from the bare stream can be used unchanged.
    BgzfReader reader(RecordingSource{&file, &furthest}, 100, 100 + stream.size());

    // Element 40000 of an int16 array: byte 80000 = member 1, offset 14720.
    reader.Seek(members[1].offset, 14720);
    std::vector<std::uint8_t> out(200);
    reader.ReadFull(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 80000));

    // Across a member boundary, then to the end of the stream.
    reader.Seek(members[0].offset, 65280 - 10);
    std::vector<std::uint8_t> rest(data.size() - 65270 + 50);
    // 50 bytes more than remain are asked for, so Read must return a short count: 10 bytes from
    // member 0, then members 1 to 3, then nothing from the two empty ones.
    EXPECT_EQ(reader.Read(rest), data.size() - 65270);
    EXPECT_TRUE(std::equal(data.begin() + 65270, data.end(), rest.begin()));
    EXPECT_EQ(reader.Read(rest), 0u);
    EXPECT_LE(furthest, 100 + stream.size());

    testsupport::expect_error<CodecError>([&] { reader.Seek(members[3].offset, 4161); },
                                          "offset 4161 lies beyond the 4160 bytes of the member");
    testsupport::expect_error<CodecError>([&] { reader.Seek(stream.size() + 1, 0); }, "lies beyond the stream");
    reader.Seek(members[3].offset, 4160); // the end of a member is a valid place
    // Nothing follows but the two empty members, so reading crosses them and reports the end.
    EXPECT_EQ(reader.Read(out), 0u);
}

TEST(BgzfReader, BlockedReadingYieldsEachMember) {
    const auto data = Sample(65281);
    const auto stream = BgzfCompress(data);
    std::uint64_t furthest = 0;
    BgzfReader reader(RecordingSource{&stream, &furthest}, 0, stream.size());
    std::vector<std::pair<std::uint64_t, std::size_t>> seen;
    while (auto m = reader.NextMember()) {
        // Offset and size are copied out, since the member's data is valid only until the next
        // call on the reader.
        seen.emplace_back(m->offset, m->data.size());
    }
    // 65281 bytes make a full member and one of a single byte, followed by the empty member and
    // the 28-byte end-of-file block.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], (std::pair<std::uint64_t, std::size_t>{0, 65280}));
    EXPECT_EQ(seen[1].second, 1u);
    EXPECT_EQ(seen[2].second, 0u);
    EXPECT_EQ(seen[3].first, stream.size() - 28);
}

TEST(BgzfReader, ReportsAMemberCutOffByTheEnd) {
    const auto stream = BgzfCompress(Sample(400000));
    // Ensures that the source holds bytes beyond the reader's end of 70000, so that the cut comes
    // from `end` and not from the source running out.
    ASSERT_GT(stream.size(), 70000u);
    std::uint64_t furthest = 0;
    BgzfReader reader(RecordingSource{&stream, &furthest}, 0, 70000);
    std::vector<std::uint8_t> out(400000);
    testsupport::expect_error<TruncatedDataError>([&] { reader.ReadFull(out); }, "ends inside the member");
    // The limit must hold on the failing path too: the reader may not fetch the rest of the cut
    // member to find out that it is cut.
    EXPECT_LE(furthest, 70000u);
}

} // namespace
} // namespace peltakit::codec
