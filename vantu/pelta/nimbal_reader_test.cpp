/*
 * Builds small dataset files and checks how the reader walks their chain of headers and how a
 * header's JSON is parsed. Most tests assemble a file in memory with the builder, put a header at
 * offset 0, write it to a temporary directory and open it, then look at the number of headers or
 * at the error. Tests of the JSON rules alone call PeltaHeader::parse and need no file. Where a
 * header must point at a later one, the later one is usually appended first, because the append
 * returns the offset that the header at 0 has to carry. The block descriptors here are only parsed
 * and compared; no test reads the data they point to.
 */
#include "vantu/pelta/nimbal_reader.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/testing/nimbal_fixture.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vantu::pelta {
namespace {

using testing::PeltaFileBuilder;

// Built afresh on each call because the owning Index pointer makes a block move-only. Index stays
// null, and the range is consistent with the size: 4100 - 4096 = 4.
PeltaBlock some_block() {
    PeltaBlock b;
    b.Start = 4096;
    b.End = 4100;
    b.Kind = 25;
    b.ArraySize = 4;
    b.ArrayWidth = 0;
    b.CompressionType = 1;
    return b;
}

// The text carries no NUL of its own, and its length varies with the digits of `next`, which
// matters when offsets are worked out in advance.
std::string header_text(std::int64_t next) { return testing::header_json(some_block(), next).dump(); }

class HeaderChain : public ::testing::Test {
protected:
    // The default name suits tests with one live file; a second call with the same name targets
    // the same path.
    std::string write(const PeltaFileBuilder& file, const std::string& name = "ds.nimbal") {
        const std::string path = (dir / name).string();
        file.WriteTo(path);
        return path;
    }
    testsupport::TempDir dir;
};

TEST_F(HeaderChain, OneHeader) {
    PeltaFileBuilder file{testing::kReaderFile};
    file.WriteHeaderText(0, header_text(-1));
    const std::string path = write(file);
    const NimbalReader reader = NimbalReader::open(path);
    EXPECT_EQ(reader.path(), path);
    ASSERT_EQ(reader.headers().size(), 1u);
    const PeltaHeader& h = reader.headers()[0];
    EXPECT_EQ(h.version, "1.0.0");
    EXPECT_EQ(h.nextHeaderOffset, -1);
    EXPECT_EQ(h.indexBlock, some_block());
    EXPECT_EQ(h.indexBlock.Index, nullptr);
}

TEST_F(HeaderChain, ArrayFormEqualsObjectForm) {
    // Array elements are matched by position, so this follows the order Start, End, Kind,
    // ArraySize, ArrayWidth, CompressionType, Index.
    const std::string block = R"([4096, 4100, 25, 4, 0, 1, null])";
    const std::string array = R"(["1.0.0", 4096, 4096, )" + block + R"(, -1, "2024-01-01T00:00:00Z", 0, 0, 0])";
    EXPECT_EQ(PeltaHeader::parse(array), PeltaHeader::parse(header_text(-1)));
    testsupport::expect_error<JsonError>(
        [&] { PeltaHeader::parse(R"(["1.0.0", 4096, 4096, )" + block + R"(, -1, "t", 0, 0])"); },
        "invalid length 8, expected struct PeltaHeader with 9 elements at line 1 column");
    // The array form needs Index spelled out as null, since six elements are an error, whereas the
    // object form may leave the key out.
    testsupport::expect_error<JsonError>(
        [&] { PeltaHeader::parse(R"(["1.0.0", 4096, 4096, [4096, 4100, 25, 4, 0, 1], -1, "t", 0, 0, 0])"); },
        "invalid length 6, expected struct PeltaBlock with 7 elements at line 1 column");
    testsupport::expect_error<JsonError>(
        [&] { PeltaHeader::parse(R"(["1.0.0", 4096, 4096, )" + block + R"(, -1, "t", 0, 0, 0, 0])"); },
        "trailing characters");
    testsupport::expect_error<JsonError>([&] { PeltaHeader::parse("17"); },
                                         "invalid type: integer `17`, expected struct PeltaHeader");
}

TEST_F(HeaderChain, KeysOfTheHeader) {
    nlohmann::ordered_json j = testing::header_json(some_block(), -1);
    // Unknown keys are skipped together with their nested values, so a file with extra header
    // fields still opens.
    j["futureField"] = {{"nested", {1, 2, 3}}};
    EXPECT_NO_THROW(PeltaHeader::parse(j.dump()));
    for (const char* key :
         {"version", "headerSize", "blockOffset", "indexBlock", "nextHeaderOffset", "timestamp", "p1", "p2", "mode"}) {
        SCOPED_TRACE(key);
        nlohmann::ordered_json missing = testing::header_json(some_block(), -1);
        missing.erase(key);
        testsupport::expect_error<JsonError>([&] { PeltaHeader::parse(missing.dump()); },
                                             std::string("missing field `") + key + "` at line 1 column");
    }
    // The second key's closing quote is column 16 and its colon column 17, so the duplicate is
    // reported before its value is read and ahead of the other, missing fields.
    testsupport::expect_error<JsonError>([&] { PeltaHeader::parse(R"({"mode":0,"mode":1})"); },
                                         "duplicate field `mode` at line 1 column 17");
    nlohmann::ordered_json wide = testing::header_json(some_block(), -1);
    // This is 2^31, one above the largest i32, 2147483647.
    wide["headerSize"] = 2147483648LL;
    testsupport::expect_error<JsonError>([&] { PeltaHeader::parse(wide.dump()); },
                                         "invalid value: integer `2147483648`, expected i32");
}

TEST_F(HeaderChain, IndexOfABlockDescriptor) {
    nlohmann::ordered_json j = testing::header_json(some_block(), -1);
    j["indexBlock"].erase("Index");
    EXPECT_EQ(PeltaHeader::parse(j.dump()).indexBlock.Index, nullptr);
    PeltaBlock with_index = some_block();
    with_index.Index = std::make_unique<PeltaBlock>(some_block());
    with_index.Index->Index = std::make_unique<PeltaBlock>(some_block());
    with_index.Index->Index->Start = 77;
    const PeltaHeader h = PeltaHeader::parse(testing::header_json(with_index, -1).dump());
    ASSERT_NE(h.indexBlock.Index, nullptr);
    ASSERT_NE(h.indexBlock.Index->Index, nullptr);
    EXPECT_EQ(h.indexBlock.Index->Index->Start, 77);
    // Equality has to compare the nested blocks by value: the parsed chain lives in different
    // allocations from with_index.
    EXPECT_EQ(h.indexBlock, with_index);
    for (const char* key : {"Start", "End", "Kind", "ArraySize", "ArrayWidth", "CompressionType"}) {
        SCOPED_TRACE(key);
        nlohmann::ordered_json missing = testing::header_json(some_block(), -1);
        missing["indexBlock"].erase(key);
        testsupport::expect_error<JsonError>([&] { PeltaHeader::parse(missing.dump()); },
                                             std::string("missing field `") + key + "`");
    }
}

TEST_F(HeaderChain, EndsAtMinusOneAtOrPastTheFileEndAndAtNegativeOffsets) {
    PeltaFileBuilder probe{testing::kReaderFile};
    const std::size_t size = probe.bytes().size(); // the slot only
    // Each value must stop the walk before a second read. A `next` equal to the size would
    // otherwise give an empty text and a JsonError, and -5 taken as unsigned is 2^64 - 5, far past
    // any file end.
    for (const std::int64_t next : {std::int64_t(-1), std::int64_t(size), std::int64_t(size) + 100, std::int64_t(-5)}) {
        SCOPED_TRACE(next);
        PeltaFileBuilder file{testing::kReaderFile};
        file.WriteHeaderText(0, header_text(next));
        EXPECT_EQ(NimbalReader::open(write(file)).headers().size(), 1u);
    }
}

TEST_F(HeaderChain, FollowsTheChainAndStopsWhereItPointsBack) {
    // A(0) -> B -> C -> B: C points back to B, which is not read again.
    PeltaFileBuilder file{testing::kReaderFile};
    const std::int64_t b = file.size();
    // B's text contains c, so c must be fixed before B is written. header_text(0) spends one digit
    // on the offset; the 1 is for the NUL and the 10 leaves room for an offset of up to 11 digits.
    // With a four-digit c, B grows by 3 bytes and 7 remain to be filled.
    const std::int64_t c =
        b + static_cast<std::int64_t>(header_text(0).size()) + 1 + 10; // B is as long as header_text(c) below
    const std::string b_text = header_text(static_cast<std::int64_t>(c));
    ASSERT_EQ(file.AppendHeaderText(b_text), b);
    // Zero bytes fill what is left of that room, so that C lands exactly at c, as the next
    // assertion confirms.
    file.AppendBytes(std::vector<std::uint8_t>(static_cast<std::size_t>(c - file.size()), 0));
    ASSERT_EQ(file.AppendHeaderText(header_text(static_cast<std::int64_t>(b))), c);
    file.WriteHeaderText(0, header_text(static_cast<std::int64_t>(b)));
    const NimbalReader reader = NimbalReader::open(write(file));
    ASSERT_EQ(reader.headers().size(), 3u);
    EXPECT_EQ(reader.headers()[1].nextHeaderOffset, static_cast<std::int64_t>(c));
    EXPECT_EQ(reader.headers()[2].nextHeaderOffset, static_cast<std::int64_t>(b));

    // A(0) -> B -> A.
    PeltaFileBuilder two{testing::kReaderFile};
    // Offset 0 counts as read from the start, so B's pointer to it ends the chain at two headers.
    const std::int64_t b2 = two.AppendHeaderText(header_text(0));
    two.WriteHeaderText(0, header_text(static_cast<std::int64_t>(b2)));
    EXPECT_EQ(NimbalReader::open(write(two, "two.nimbal")).headers().size(), 2u);
}

TEST_F(HeaderChain, TextAroundTheHeader) {
    PeltaFileBuilder spaces{testing::kReaderFile};
    // The parser receives everything before the NUL, so whitespace after the object must be
    // accepted, while a second value, as below, is not.
    spaces.WriteHeaderText(0, header_text(-1) + " \t\r\n ");
    EXPECT_EQ(NimbalReader::open(write(spaces, "spaces.nimbal")).headers().size(), 1u);

    PeltaFileBuilder second{testing::kReaderFile};
    second.WriteHeaderText(0, header_text(-1) + " {}");
    testsupport::expect_error<JsonError>([&] { NimbalReader::open(write(second, "second.nimbal")); },
                                         "trailing characters at line 1 column");
}

TEST_F(HeaderChain, LongHeaderSpansChunks) {
    PeltaFileBuilder file{testing::kReaderFile};
    nlohmann::ordered_json big = testing::header_json(some_block(), -1);
    // Over 20000 bytes of text exceed two chunks of 8192 (16384), so the NUL is found in a third
    // read at the earliest and the pieces must be joined in order.
    big["padding"] = std::string(20000, 'x');
    const std::int64_t at = file.AppendHeaderText(big.dump());
    file.WriteHeaderText(0, header_text(static_cast<std::int64_t>(at)));
    const NimbalReader reader = NimbalReader::open(write(file));
    EXPECT_EQ(reader.headers().size(), 2u);
}

// Opening parses the whole chain before it returns, so a bad second header fails it even though
// get_section uses only the first.
TEST_F(HeaderChain, MalformedLaterHeaderFailsTheOpen) {
    PeltaFileBuilder file{testing::kReaderFile};
    nlohmann::ordered_json later = testing::header_json(some_block(), -1);
    later.erase("p2");
    const std::int64_t at = file.AppendHeaderText(later.dump());
    file.WriteHeaderText(0, header_text(static_cast<std::int64_t>(at)));
    testsupport::expect_error<JsonError>([&] { NimbalReader::open(write(file)); }, "missing field `p2`");
}

TEST_F(HeaderChain, FilesThatHoldNoHeader) {
    { std::ofstream(dir / "empty.nimbal"); }
    testsupport::expect_error_exact<JsonError>([&] { NimbalReader::open((dir / "empty.nimbal").string()); },
                                               "EOF while parsing a value at line 1 column 0");
    // Here the NUL is found at once with zero bytes before it, while the empty file ends at its
    // first read; both give an empty text and so the same JSON error.
    PeltaFileBuilder nul_only{testing::kReaderFile}; // the slot is all NUL bytes
    testsupport::expect_error_exact<JsonError>([&] { NimbalReader::open(write(nul_only, "nul.nimbal")); },
                                               "EOF while parsing a value at line 1 column 0");
    {
        // The enclosing block closes the stream, so the bytes are on file before the reader opens
        // it.
        std::ofstream out(dir / "no_nul.nimbal", std::ios::binary);
        out << header_text(-1);
    }
    // Without its NUL the last byte would be dropped; the reader names the fault.
    testsupport::expect_error_exact<Error>([&] { NimbalReader::open((dir / "no_nul.nimbal").string()); },
                                           "Pelta header at offset 0 is not ended by a NUL byte before the end of "
                                           "the file");
    {
        // A header that never ends is read no further than the bound.
        std::ofstream out(dir / "endless.nimbal", std::ios::binary);
        const std::string spaces(1 << 20, ' ');
        // The bound is 16 blocks of 1 MiB and `<=` writes a 17th. With exactly 16 the text would
        // just fit, and the reader would report the end of the file instead of the bound.
        for (std::size_t i = 0; i <= NimbalReader::kMaxHeaderBytes / spaces.size(); ++i) {
            out << spaces;
        }
    }
    testsupport::expect_error_exact<Error>([&] { NimbalReader::open((dir / "endless.nimbal").string()); },
                                           "Pelta header at offset 0 has no NUL byte within 16777216 bytes");
    // Opening the file fails before any header is read, hence an IoError and not a JsonError as
    // for the empty file.
    testsupport::expect_error<IoError>([&] { NimbalReader::open((dir / "missing.nimbal").string()); },
                                       "No such file or directory");
}

} // namespace
} // namespace vantu::pelta
