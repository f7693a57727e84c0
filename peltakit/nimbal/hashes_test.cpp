/*
 * Pins the array hash, the sampled file checksum and the text quoting to fixed expected values, so
 * that a change in any of these forms shows up as a failure. The checksum tests write files into a
 * temporary directory and compare the text computed from their content. The clonotype file test
 * then drives the same checksum through a record's update and verify calls, including both ways
 * they can fail. Byte streams are turned into spaced hex text first, so a mismatch prints
 * readably.
 */
#include "peltakit/nimbal/array_hash.h"
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/quote_string.h"
#include "peltakit/nimbal/sampled_checksum.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace peltakit::nimbal {
namespace {

// The separator goes in before every byte except the first, so the text has no trailing blank and
// compares directly with a literal: {12, 255} gives "0C FF".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string WriteBytes(const testsupport::TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = (dir / name).string();
    // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
    // closed before a caller gets the path. Binary mode keeps newline bytes unchanged.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Bytes (7i + 3) mod 256, the pattern the expected checksums below were
// computed on with an independent script of the published algorithm.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // The mask keeps the low eight bits: i = 36 gives 255, and i = 37 gives 262, stored as 6.
        s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    }
    return s;
}

TEST(SHA1ArraySum, Int16StreamAndDigestAreExact) {
    const std::vector<std::int16_t> values{1, -1, 0};
    // The last three bytes are the values themselves: v >= 0 is written as 2v and v < 0 as -2v -
    // 1, so 1, -1, 0 end the stream as 02 01 00.
    EXPECT_EQ(Hex(ArraySumStream(values)), "0C FF 81 02 01 02 FF 82 00 01 04 00 00 07 FF 82 00 03 02 01 00");
    EXPECT_EQ(SHA1ArraySum(values), "6f9c28a74a1d6e8eaec6daaea0f070126bc057d2");
}

TEST(SHA1ArraySum, TypeNumbersDoNotDependOnHashingOrder) {
    // A 64-bit list hashed first must not move the 16-bit list off type 65.
    const std::vector<std::int64_t> members{1, -1, 0};
    // Kept from before the 16-bit list is hashed, so the later comparison shows that hashing
    // another element type in between changes nothing.
    const std::string wide = SHA1ArraySum(members);
    EXPECT_EQ(SHA1ArraySum(std::vector<std::int16_t>{1, -1, 0}), "6f9c28a74a1d6e8eaec6daaea0f070126bc057d2");
    EXPECT_EQ(Hex(ArraySumStream(members)), "0C FF 83 02 01 02 FF 84 00 01 04 00 00 07 FF 84 00 03 02 01 00");
    EXPECT_EQ(SHA1ArraySum(members), wide);
    // Equal numbers of different widths hash differently, because the element type is part of the
    // hashed stream: FF 83 and FF 84 here against FF 81 and FF 82 for 16 bits.
    EXPECT_NE(wide, SHA1ArraySum(std::vector<std::int16_t>{1, -1, 0}));
}

TEST(SHA1ArraySum, NumberFormsCoverLargeAndExtremeValues) {
    // 200 -> signed 400 = 0x190: FE 01 90. -32768 -> 65535: FE FF FF.
    EXPECT_EQ(Hex(ArraySumStream(std::vector<std::int16_t>{200, -32768})),
              "0C FF 81 02 01 02 FF 82 00 01 04 00 00 0A FF 82 00 02 FE 01 90 FE FF FF");
    // The most negative 64-bit value encodes as 2^64 - 1 without overflow.
    const auto stream = ArraySumStream(std::vector<std::int64_t>{INT64_MIN});
    // The number takes nine bytes, one marker and eight for the value, so only the end of the
    // stream is compared.
    const std::vector<std::uint8_t> tail(stream.end() - 9, stream.end());
    EXPECT_EQ(Hex(tail), "F8 FF FF FF FF FF FF FF FF");
}

TEST(SampledFileChecksum, KnownValues) {
    testsupport::TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::string checksum;
    };
    const std::string hundred = [] {
        std::string s(100, '\0');
        for (int i = 0; i < 100; ++i) {
            s[static_cast<std::size_t>(i)] = static_cast<char>(i);
        }
        return s;
    }();
    // 131071 and 131072 bytes sit on either side of the size from which a file is sampled, so both
    // ways of hashing have a known value.
    for (const Case& c : {
             Case{"abc", "abc", "03963f3f3fad78673ba2744126ca2d52"},
             Case{"empty", "", "00000000000000000000000000000000"},
             Case{"hundred", hundred, "646f9999c14051ca0fbd6d93c8340799"},
             Case{"below-limit", Pattern(131071), "ffff07af9d7f72b4cca38bfa60a81a4e"},
             Case{"at-limit", Pattern(131072), "8080084896bc113ea7030c8b755211ff"},
             Case{"large", Pattern(200000), "c09a0c4ccac34e72a0cbb6a994a33cab"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SampledFileChecksum(WriteBytes(dir, c.name, c.bytes)), c.checksum);
    }
}

TEST(SampledFileChecksum, SamplesOnlyFromTheLimitOn) {
    testsupport::TempDir dir;
    // A change at byte 20000 lies outside all three samples of a sampled file.
    for (std::size_t size : {std::size_t{131071}, std::size_t{131072}}) {
        SCOPED_TRACE(size);
        std::string bytes = Pattern(size);
        const std::string before = SampledFileChecksum(WriteBytes(dir, "a", bytes));
        // XOR with a nonzero mask always changes the byte, so both files have the same size and
        // differ in exactly this place.
        bytes[20000] = static_cast<char>(bytes[20000] ^ 0x55);
        const std::string after = SampledFileChecksum(WriteBytes(dir, "b", bytes));
        // At 131071 bytes the whole content counts and the checksums must differ; at 131072 the
        // changed byte is not sampled and they must be equal.
        EXPECT_EQ(before == after, size == 131072);
    }
}

TEST(SampledFileChecksum, MissingFileFailsWithTheOpenError) {
    testsupport::expect_error<ChecksumIoError>([] { SampledFileChecksum("/nonexistent/file.db"); },
                                               "open /nonexistent/file.db: No such file or directory");
}

TEST(ClonotypeFile, UpdateAndVerifyChecksum) {
    testsupport::TempDir dir;
    const std::string path = WriteBytes(dir, "clones.trv", "abc");
    NimbalClonotypeFile file = NewNimbalClonotypeFile("clones", path);
    EXPECT_EQ(file.Checksum, "");
    file.UpdateChecksum();
    EXPECT_EQ(file.Checksum, "03963f3f3fad78673ba2744126ca2d52");
    // Passes by returning; a mismatch would throw and fail the test.
    file.VerifyChecksumAtPath(path);

    const std::string other = WriteBytes(dir, "other.trv", "");
    testsupport::expect_error_exact<FileChecksumMismatch>(
        [&] { file.VerifyChecksumAtPath(other); },
        "checksum mismatch for file \"" + other +
            "\": expected \"03963f3f3fad78673ba2744126ca2d52\", got \"00000000000000000000000000000000\"");

    // Creating a record for a path that does not exist succeeds with no error; the file is first
    // needed when the checksum is updated. The preset text shows whether a failed update touches
    // the field.
    NimbalClonotypeFile missing = NewNimbalClonotypeFile("gone", "/nonexistent/gone.trv");
    missing.Checksum = "keep";
    // Caught by hand because the path and the nested cause are checked as well as the message.
    try {
        missing.UpdateChecksum();
        ADD_FAILURE() << "no exception";
    } catch (const FileChecksumIncalculable& e) {
        EXPECT_STREQ(e.what(), "could not calculate checksum for file \"/nonexistent/gone.trv\": open "
                               "/nonexistent/gone.trv: No such file or directory");
        EXPECT_EQ(e.Path(), "/nonexistent/gone.trv");
        EXPECT_THROW(std::rethrow_exception(e.Err()), ChecksumIoError);
    }
    EXPECT_EQ(missing.Checksum, "keep");
}

TEST(QuoteString, EscapesLikeTheMessagesNeed) {
    EXPECT_EQ(QuoteString("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
    // Control bytes without a short escape are written as two hex digits.
    EXPECT_EQ(QuoteString(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
    EXPECT_EQ(QuoteString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    // A byte that is not valid UTF-8 is escaped by its value, while the valid two-byte letter
    // above stays as it is.
    EXPECT_EQ(QuoteString("\xff"), "\"\\xff\"");
    // Valid UTF-8 for the control character U+0085, so the code point is escaped and not its two
    // bytes.
    EXPECT_EQ(QuoteString("\xc2\x85"), "\"\\u0085\"");
}

} // namespace
} // namespace peltakit::nimbal
