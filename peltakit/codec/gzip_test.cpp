/*
 * Checks the gzip functions against zlib used directly, so that an error shared by both directions
 * of the codec cannot hide. Sample makes repeatable input, ZlibGzip and ZlibGunzip stand on the
 * other side of each round trip, and the tests then push decoding through its two routes: whole
 * members through libdeflate, and prefixes or refused members through zlib. Failures are told
 * apart by exception type and message text. The tests share no state.
 */
#include "peltakit/codec/gzip.h"

#include "peltakit/codec/codec_error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace peltakit::codec {
namespace {

// Each byte carries about four random bits, so the compressed form stays near half of n, which the
// growth test relies on. The standard fixes the output of std::mt19937, so a seed gives the same
// bytes everywhere.
std::vector<std::uint8_t> Sample(std::size_t n, std::uint32_t seed = 7) {
    // Compressible but not trivial: small random values.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(rng() % 16);
    }
    return v;
}

/// gzip through zlib itself, an encoder independent of the one under test.
std::vector<std::uint8_t> ZlibGzip(const std::vector<std::uint8_t>& data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The output must hold the whole stream, because a single deflate call with Z_FINISH has to
    // reach Z_STREAM_END. The checks are EXPECT, since gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    std::vector<std::uint8_t> out(deflateBound(&zs, data.size()) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/// Inflate through zlib itself.
std::vector<std::uint8_t> ZlibGunzip(const std::vector<std::uint8_t>& gz, std::size_t size) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // The spare byte keeps the buffer non-empty for size 0 and lets a stream that decodes to one
    // byte too many show up as a longer result.
    std::vector<std::uint8_t> out(size + 1);
    zs.next_in = const_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST(Gzip, RoundTripsThroughAnIndependentCodec) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(n);
        const auto data = Sample(n);
        const auto ours = GzipCompress(data);
        // Default header: no name, no time.
        ASSERT_GE(ours.size(), 18u);
        EXPECT_EQ(ours[3], 0) << "FLG";
        // The OR is zero only if all four bytes are zero.
        EXPECT_EQ(ours[4] | ours[5] | ours[6] | ours[7], 0) << "MTIME";
        EXPECT_EQ(ZlibGunzip(ours, n), data);

        const auto theirs = ZlibGzip(data);
        std::vector<std::uint8_t> out(n);
        // For n = 0 this returns before looking at the input; the GzipDecompressAll call below is
        // what really decodes the empty member, as its limit is max_output + 1 = 1.
        GzipDecompress(theirs, out);
        EXPECT_EQ(out, data);
        EXPECT_EQ(GzipDecompressAll(theirs, n), data);
    }
}

TEST(Gzip, ReadsAPrefixAndIgnoresTheRest) {
    const auto data = Sample(200000);
    const auto gz = GzipCompress(data);
    // The member's 200000 bytes cannot fit in 1234, and the room is already all that is wanted, so
    // libdeflate's refusal leads to zlib, which can stop inside the member.
    std::vector<std::uint8_t> out(1234);
    GzipDecompress(gz, out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

TEST(Gzip, ReadsConcatenatedMembers) {
    // Different seeds and lengths make a repeated, swapped or dropped member visible. The members
    // also come from different encoders.
    const auto a = Sample(70000, 1);
    const auto b = Sample(5000, 2);
    auto gz = GzipCompress(a);
    const auto gz_b = ZlibGzip(b);
    gz.insert(gz.end(), gz_b.begin(), gz_b.end());
    std::vector<std::uint8_t> out(a.size() + b.size());
    GzipDecompress(gz, out);
    std::vector<std::uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(out, expected);
    // The cap equals the decoded size exactly, which must still be accepted.
    EXPECT_EQ(GzipDecompressAll(gz, expected.size()), expected);
}

TEST(Gzip, TellsTruncationFromCorruption) {
    const auto data = Sample(100000);
    const auto gz = GzipCompress(data);
    std::vector<std::uint8_t> out(data.size());

    // Cut short: truncation.
    const std::vector<std::uint8_t> cut(gz.begin(), gz.begin() + static_cast<std::ptrdiff_t>(gz.size() / 2));
    testsupport::expect_error<TruncatedDataError>([&] { GzipDecompress(cut, out); }, "unexpected end of data");
    testsupport::expect_error<TruncatedDataError>([&] { GzipDecompressAll(cut, data.size()); },
                                                  "unexpected end of data");
    // Empty input is refused up front, before an inflate stream is set up.
    testsupport::expect_error<TruncatedDataError>([&] { GzipDecompressAll({}, 10); }, "unexpected end of data");

    // Asking for more than the stream holds: truncation too.
    std::vector<std::uint8_t> bigger(data.size() + 1);
    // The one member decodes whole to 100000 bytes; the loop then finds the input used up with one
    // byte still wanted.
    testsupport::expect_error<TruncatedDataError>([&] { GzipDecompress(gz, bigger); }, "100000 bytes, 100001 needed");

    // A flipped CRC byte, with the output ending exactly at the member's end.
    auto bad_crc = gz;
    // The last eight bytes are the CRC-32 followed by the length, so size - 6 is the third CRC
    // byte.
    bad_crc[bad_crc.size() - 6] ^= 0xff;
    // TruncatedDataError derives from CodecError, so its handler has to come first or truncation
    // would pass as corruption.
    try {
        GzipDecompress(bad_crc, out);
        ADD_FAILURE() << "no failure";
    } catch (const TruncatedDataError& e) {
        ADD_FAILURE() << "reported as truncation: " << e.what();
    } catch (const CodecError& e) {
        EXPECT_NE(std::string(e.what()).find("gzip: "), std::string::npos) << e.what();
    }

    // A bad header.
    auto bad_magic = gz;
    bad_magic[0] = 0;
    testsupport::expect_error<CodecError>([&] { GzipDecompress(bad_magic, out); }, "gzip: ");

    // A cap below the data.
    testsupport::expect_error<CodecError>([&] { GzipDecompressAll(gz, 99999); }, "more than 99999 bytes");
}

TEST(Gzip, GrowsTheOutputAsItDecodes) {
    // Streams whose decoded size is far above any guess from their size, one
    // member or several, whole or asked for a prefix: the output grows to
    // exactly the bytes wanted and holds them.
    const std::vector<std::uint8_t> zeros(3 << 20, 0);
    const auto mixed = Sample(300000, 4);
    auto two = GzipCompress(zeros);
    const auto second = ZlibGzip(mixed);
    two.insert(two.end(), second.begin(), second.end());
    std::vector<std::uint8_t> both = zeros;
    both.insert(both.end(), mixed.begin(), mixed.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> gz;
        std::vector<std::uint8_t> expected;
    };
    // The third case stops 1000 bytes short of the second member's end: libdeflate decodes the
    // first member and zlib delivers the partial second one.
    const std::vector<Case> cases = {
        {"zeros", GzipCompress(zeros), zeros},
        {"two members", two, both},
        {"prefix inside the second member", two, std::vector<std::uint8_t>(both.begin(), both.end() - 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out;
        std::size_t grows = 0;
        GzipDecompressGrowing(c.gz, c.expected.size(), [&](std::size_t size) {
            EXPECT_LE(size, c.expected.size());
            // Every request must be a real enlargement, otherwise decoding could ask again without
            // gaining room.
            EXPECT_GT(size, out.size());
            ++grows;
            out.resize(size);
            // Resizing may move the storage, so the span is made afresh; resize keeps the bytes
            // decoded so far.
            return std::span<std::uint8_t>(out);
        });
        EXPECT_GT(grows, 1u);
        EXPECT_EQ(out, c.expected);
    }
    // A stream holding less than wanted fails once its real bytes are in.
    std::size_t largest = 0;
    std::vector<std::uint8_t> out;
    const auto gz = GzipCompress(mixed);
    // The compressed size is at least about 150000 bytes, so the first request of eight times that
    // plus 65536 already holds all 300000 bytes. The input then runs out, and the 300000000 wanted
    // are never asked for.
    testsupport::expect_error<TruncatedDataError>(
        [&] {
            GzipDecompressGrowing(gz, 1000 * mixed.size(), [&](std::size_t size) {
                largest = std::max(largest, size);
                out.resize(size);
                return std::span<std::uint8_t>(out);
            });
        },
        "300000 bytes, 300000000 needed");
    EXPECT_LE(largest, std::max(2 * mixed.size(), 8 * gz.size() + 65536));
}

TEST(Gzip, DecodedSizeBoundSaturates) {
    // Zero input leaves only the slack of 1024; UINT64_MAX would overflow the product and gives
    // the limit instead.
    EXPECT_EQ(GzipMaxDecodedSize(0), 1024u);
    EXPECT_EQ(GzipMaxDecodedSize(1000), 1000u * kMaxDeflateRatio + 1024);
    EXPECT_EQ(GzipMaxDecodedSize(UINT64_MAX), UINT64_MAX);
    // A real stream of zeros stays inside the bound.
    const std::vector<std::uint8_t> zeros(4 << 20, 0);
    EXPECT_LE(zeros.size(), GzipMaxDecodedSize(GzipCompress(zeros).size()));
}

} // namespace
} // namespace peltakit::codec
