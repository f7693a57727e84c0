/*
 * Checks a container writer by cutting blocks out of its output and handing them to bgzip, gzip
 * and openssl, so that the expected values do not come from the writer's own decoding. Data goes
 * in between the begin and the end of a section. Each add returns a descriptor whose Start and End
 * locate the stored bytes, and ending the section returns the layout with the signed range and
 * header text. The last test instead builds one container twice, from memory and from a file, and
 * compares the results.
 */
#include "peltakit/testing/pelta_file_builder.h"

#include "peltakit/testing/run_tool.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

namespace peltakit::testing {
namespace {

/// The fixture writer must itself be right: its BGZF and signatures are
/// checked against the standard tools, not against the code under test.
TEST(PeltaFileBuilder, WritesWhatTheStandardToolsAccept) {
    testsupport::TempDir dir;
    PeltaFileBuilder b;
    b.BeginSection();
    std::vector<std::int32_t> values(70000);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // 31 and 1000 share no factor, so the values run through all of 0 to 999 before repeating:
        // 0, 31, 62 and so on.
        values[i] = static_cast<std::int32_t>(i * 31 % 1000);
    }
    const auto block = b.AddArray(values, 5, Compression::Bgzf);
    const SectionLayout s = b.EndSection(SectionObject());

    const auto start = block["Start"].get<std::size_t>();
    const auto end = block["End"].get<std::size_t>();
    // Start and End are offsets into the whole container and End is exclusive, while subspan takes
    // a length, hence end - start.
    WriteFile(dir / "block.gz", std::span<const std::uint8_t>(b.bytes()).subspan(start, end - start));
    EXPECT_EQ(RunTool({"bgzip", "-t", (dir / "block.gz").string()}, dir.path()).exit_code, 0);
    const ToolResult decoded = RunTool({"bgzip", "-dc", (dir / "block.gz").string()}, dir.path());
    const Bytes expected = LittleEndianBytes<std::int32_t>(values);
    EXPECT_EQ(decoded.output, std::string(expected.begin(), expected.end()));
    // 280000 bytes: stride, five member offsets, the last repeated; right after the data.
    EXPECT_EQ(block["Index"]["Start"].get<std::size_t>(), end);
    EXPECT_EQ(block["Index"]["ArraySize"], 7);

    // The signature covers the bytes from p1 up to but not including p2, so exactly that slice is
    // given to openssl.
    WriteFile(dir / "signed.bin", std::span<const std::uint8_t>(b.bytes()).subspan(
                                      static_cast<std::size_t>(s.p1), static_cast<std::size_t>(s.p2 - s.p1)));
    const ToolResult mac = RunTool({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                    "hexkey:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "-r",
                                    (dir / "signed.bin").string()},
                                   dir.path());
    // With -r openssl prints the digest first and the file name after it. A SHA-256 digest is 32
    // bytes, so its hex form is the first 64 characters.
    EXPECT_EQ(mac.output.substr(0, 64), s.timestamp);
    EXPECT_EQ(s.p1, 4096);
    // The signed range stops where the index begins, so by default the data is signed and the
    // index is not.
    EXPECT_EQ(s.p2, s.index_start);
    EXPECT_EQ(s.next_header_offset, b.size());
    // rfind with position 0 can match only at the very start, so this is a prefix test that also
    // fixes the order of the header's fields.
    EXPECT_EQ(
        s.header_text.rfind("{\"version\":\"6.3.0\",\"headerSize\":4096,\"blockOffset\":4096,\"indexBlock\":{", 0), 0u);
}

/// The bytes of `block` (a descriptor) decoded by `tool` ("gzip" or "bgzip").
std::string DecodedBy(const std::string& tool, const PeltaFileBuilder& b, const nlohmann::ordered_json& block,
                      const testsupport::TempDir& dir) {
    const auto start = block["Start"].get<std::size_t>();
    const auto end = block["End"].get<std::size_t>();
    WriteFile(dir / "block.gz", std::span<const std::uint8_t>(b.bytes()).subspan(start, end - start));
    const ToolResult decoded = RunTool({tool, "-dc", (dir / "block.gz").string()}, dir.path());
    // EXPECT is needed here because gtest's ASSERT macros work only in functions returning void.
    // After a failure the output is still returned and compared by the caller.
    EXPECT_EQ(decoded.exit_code, 0) << tool;
    return decoded.output;
}

// Building from iterators keeps zero bytes, which small 64-bit integers are full of; a C string
// conversion would stop at the first one.
std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

/// The variants the analysis server's reader tests write: section 0 begun at
/// construction and its unsigned header written last, BGZF members of a
/// given stride with the open index (itself gzip), gzip cut into members.
TEST(PeltaFileBuilder, WritesTheReaderFixtureVariants) {
    testsupport::TempDir dir;
    PeltaFileBuilder b(FileOptions{.begin_section = true, .bgzf_index = BgzfIndexForm::Open});
    // Beginning a section at construction already reserves the header's space, so the first block
    // cannot land where the header is written later.
    EXPECT_EQ(b.size(), PeltaFileBuilder::kHeaderSpace);
    std::vector<std::int64_t> values(100);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The values run from -50 to 9751, so both negative and positive numbers pass through the
        // encoding.
        values[i] = static_cast<std::int64_t>(i * i) - 50;
    }
    const Bytes data = LittleEndianBytes<std::int64_t>(values);

    const auto bgzf = b.AddBlock(
        data, 6, 100, 0,
        BlockOptions{.compression = Compression::Bgzf, .bgzf_stride = 256, .index_compression = Compression::Gzip});
    EXPECT_EQ(DecodedBy("bgzip", b, bgzf, dir), Text(data));
    // 800 bytes in members of 256: the stride and four member offsets, each
    // offset where a gzip member starts.
    const std::string index = DecodedBy("gzip", b, bgzf["Index"], dir);
    // ASSERT stops the test here because the memcpy below reads 40 bytes. The open form has 5
    // entries for 4 members, without the repeated last offset that the default form above has.
    ASSERT_EQ(index.size(), 5u * 8);
    std::vector<std::int64_t> entries(5);
    std::memcpy(entries.data(), index.data(), index.size());
    EXPECT_EQ(entries[0], 256);
    EXPECT_EQ(entries[1], 0);
    for (std::size_t m = 1; m < entries.size(); ++m) {
        // Offsets count from the block's Start, not from the start of the container. The loop
        // begins at 1 because entry 0 is the stride.
        const auto at = bgzf["Start"].get<std::size_t>() + static_cast<std::size_t>(entries[m]);
        // 0x1f 0x8b are the two bytes that open every gzip member, so an offset that is off by
        // even one byte fails here.
        EXPECT_EQ(b.bytes()[at], 0x1f);
        EXPECT_EQ(b.bytes()[at + 1], 0x8b);
    }
    EXPECT_EQ(bgzf["Index"]["ArrayWidth"], 0);
    EXPECT_EQ(bgzf["Index"]["CompressionType"], 1);

    // Enough members to be compressed on several threads, kept in order.
    Bytes many(256 * 300);
    for (std::size_t i = 0; i < many.size(); ++i) {
        // The value grows by 7 over each 256 bytes: member 0 holds 0 to 6, member 1 holds 7 to 13,
        // wrapping at 256. Neighbouring members therefore differ, and swapping them would change
        // the decoded text.
        many[i] = static_cast<std::uint8_t>(i * 7 / 256);
    }
    const auto parallel = b.AddBlock(many, 8, static_cast<std::int64_t>(many.size()), 0,
                                     BlockOptions{.compression = Compression::Bgzf, .bgzf_stride = 256});
    EXPECT_EQ(DecodedBy("bgzip", b, parallel, dir), Text(many));

    const auto one = b.AddBlock(data, 6, 100, 0, BlockOptions{.compression = Compression::Gzip});
    const auto three = b.AddBlock(data, 6, 100, 0, BlockOptions{.compression = Compression::Gzip, .gzip_members = 3});
    EXPECT_EQ(DecodedBy("gzip", b, three, dir), Text(data));
    // gzip joins members silently when decoding, so equal text does not show that the block was
    // cut. The size does: each extra member adds its own header and trailer.
    EXPECT_GT(three["End"].get<std::int64_t>() - three["Start"].get<std::int64_t>(),
              one["End"].get<std::int64_t>() - one["Start"].get<std::int64_t>());

    SectionOptions header;
    header.version = "1.0.0";
    header.sign = false;
    header.next = SectionOptions::Next::None;
    header.p1 = 0;
    header.p2 = 0;
    // The index text is an unfinished JSON object, so it must be stored as given and not parsed on
    // the way.
    const SectionLayout s = b.EndSectionText("{\"Uuid\":", header);
    EXPECT_EQ(s.header_offset, 0);
    EXPECT_EQ(DecodedBy("gzip", b, s.index_block, dir), "{\"Uuid\":");
    // Reading the container as a C string stops at the first zero byte, so this also requires a
    // zero directly after the header text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.bytes().data())), s.header_text);
    EXPECT_NE(s.header_text.find("\"timestamp\":\"\",\"p1\":0,\"p2\":0,"), std::string::npos);
}

TEST(PeltaFileBuilder, RefusesWhatItCannotWrite) {
    PeltaFileBuilder b(FileOptions{.begin_section = true});
    const Bytes data(10, 1);
    // The two strides sit just outside the accepted range, one below the smallest and one above
    // the largest member.
    for (const std::size_t stride : {std::size_t{0}, kBgzfMemberData + 1}) {
        EXPECT_THROW(b.AddBlock(data, 8, 10, 0, BlockOptions{.compression = Compression::Bgzf, .bgzf_stride = stride}),
                     std::invalid_argument);
    }
    // A text as long as the whole header space is already refused, so a header has to be shorter
    // than kHeaderSpace.
    EXPECT_THROW(b.WriteHeaderText(0, std::string(PeltaFileBuilder::kHeaderSpace, 'x')), std::runtime_error);
    // b.size() is the offset just past the last byte, where no header space has been reserved.
    EXPECT_THROW(b.WriteHeaderText(b.size(), "{}"), std::runtime_error);
}

/// A block kept in a file must give the container, offsets and signatures
/// of the same block held in memory, also when it falls inside the signed
/// range and a later section follows it.
TEST(PeltaFileBuilder, FileBlocksWriteTheSameContainerAsHeldBlocks) {
    testsupport::TempDir dir;
    std::vector<double> values(300000);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<double>(i % 977) * 0.5;
    }
    WriteFile(dir / "values.f64", LittleEndianBytes<double>(values));
    const std::vector<std::int64_t> after = {1, 2, 3};
    // Builds the same two sections either way; only the source of the large block differs. The
    // small blocks around it would show a wrong length as shifted offsets.
    auto build = [&](bool from_file) {
        PeltaFileBuilder b;
        b.BeginSection();
        b.AddArray(after, 6, Compression::Gzip);
        const auto block = from_file ? b.AddFileBlock(dir / "values.f64", 14, static_cast<std::int64_t>(values.size()))
                                     : b.AddArray(values, 14, Compression::Raw);
        b.AddArray(after, 6, Compression::Bgzf);
        SectionOptions small;
        // The large block takes 300000 * 8 = 2400000 bytes and starts soon after 4096, so the
        // signature ends at 1004096, well before the block does.
        small.p2 = 4096 + 1000000; // a signed range ending inside the block
        const SectionLayout first = b.EndSection(SectionObject(), small);
        b.BeginSection();
        b.AddArray(after, 6, Compression::Raw);
        const SectionLayout second = b.EndSection(SectionObject("second"));
        return std::make_tuple(std::move(b), block, first, second);
    };
    const auto [held, held_block, held_first, held_second] = build(false);
    const auto [filed, filed_block, filed_first, filed_second] = build(true);
    EXPECT_EQ(filed_block, held_block);
    EXPECT_EQ(filed.size(), held.size());
    // size() counts the file block but bytes() does not hold it. Once a file block has been added,
    // descriptor offsets can therefore not be used to slice bytes().
    EXPECT_LT(filed.bytes().size(), held.bytes().size());
    EXPECT_EQ(filed_first.timestamp, held_first.timestamp);
    EXPECT_EQ(filed_first.header_text, held_first.header_text);
    EXPECT_EQ(filed_second.header_text, held_second.header_text);
    held.WriteTo(dir / "held.pelta");
    filed.WriteTo(dir / "filed.pelta");
    // The written files are compared because bytes() lacks the file block's data; only the output
    // of WriteTo has all of it.
    EXPECT_EQ(ReadFile(dir / "filed.pelta"), ReadFile(dir / "held.pelta"));
    // A missing file is reported when the block is added, not later when the container is written.
    EXPECT_THROW(PeltaFileBuilder().AddFileBlock(dir / "missing.f64", 14, 1), std::runtime_error);
}

} // namespace
} // namespace peltakit::testing
