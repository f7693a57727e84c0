/*
 * Builds source containers with PeltaFileBuilder, copies section 0 through NewPeltaCopyWriter,
 * appends a new section and reads the result back with PeltaReader. A finished output takes a
 * fixed order of calls: AllocateNewSection, the block writes, WriteSectionIndex, Close. The
 * descriptors returned by the block writes link the two sides: they are stored in the section's
 * JSON or handed straight to the reader. Other tests feed in damaged or contradictory sources and
 * values that do not fit, and compare the error texts. The last ones check blocks and signatures
 * against bgzip, openssl and a separately computed HMAC, so that writer and reader cannot merely
 * agree with each other.
 */
#include "peltakit/peltaio/pelta_copy_writer.h"

#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "peltakit/testing/run_tool.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>

namespace peltakit::peltaio {
namespace {

using testing::Compression;
using testing::PeltaFileBuilder;
using testing::SectionObject;
using testing::SectionOptions;

// Version handed to the writers for new headers; the first test expects it back in header 1, both
// decoded and as the text "6.3.0".
const SemanticVersion kNimbalVersion(6, 3, 0);

// Steps by 3 and wraps around the 16-bit range: index 10922 gives 32766, index 10923 gives 32769,
// which is stored as -32767. Long ramps therefore hold negative values too, and neighbouring
// elements differ, so a read at a wrong offset shows up.
std::vector<std::int16_t> Int16Ramp(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::int16_t>(i * 3);
    }
    return v;
}

/// A pipeline-written source: one signed section with a raw block.
PeltaFileBuilder Source(const SectionOptions& options = {}) {
    // The array has to be added before EndSection, because its descriptor goes into the JSON
    // object that EndSection receives. The result has one section, so size() is also the length of
    // section 0, which several tests rely on.
    PeltaFileBuilder b;
    b.BeginSection();
    auto section = SectionObject("00000000-0000-4000-8000-000000000000", "6.3.0");
    section["Values"] = b.AddArray(std::vector<std::int32_t>{10, 20, 30}, KindInt32, Compression::Raw);
    b.EndSection(section, options);
    return b;
}

// GoogleTest constructs a new fixture object for each test, so names such as "out.pelta" can be
// reused from one test to the next without sharing files.
class CopyWriterTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return (my_dir / name).string(); }
    // Returns the full path as a string, so that a call can stand directly as the source argument
    // of NewPeltaCopyWriter.
    std::string Write(const PeltaFileBuilder& b, const std::string& name) {
        b.WriteTo(my_dir / name);
        return Path(name);
    }
    testsupport::TempDir my_dir;
};

// Follows one save from start to end, once for a source whose header 0 already gives the end of
// section 0 and once for a source that says -1. The second pass reuses both file names, so it also
// covers an output path that already exists.
TEST_F(CopyWriterTest, SavesOneNewSectionAfterAnUnchangedSectionZero) {
    for (const auto next : {SectionOptions::Next::End, SectionOptions::Next::None}) {
        const bool minus_one = next == SectionOptions::Next::None;
        SCOPED_TRACE(minus_one ? "nextHeaderOffset -1" : "nextHeaderOffset = file size");
        SectionOptions options;
        options.next = next;
        const PeltaFileBuilder source = Source(options);
        const std::string source_path = Write(source, "source.pelta");
        const std::string out_path = Path("~source.pelta");
        // One section makes up the whole source, so n is at once the file size, the length of
        // section 0 and the offset where the new header slot must start.
        const std::int64_t n = source.size();

        auto writer = NewPeltaCopyWriter(source_path, out_path, kNimbalVersion);
        // Right after creation the writer stands at the end of the copy and still counts section 0
        // as current. AllocateNewSection is what moves the index to 1 and records n as the second
        // header offset.
        EXPECT_EQ(writer->CurrentOffset(), n);
        EXPECT_EQ(writer->SectionIndex(), 0);
        writer->AllocateNewSection();
        EXPECT_EQ(writer->SectionIndex(), 1);
        EXPECT_EQ(writer->HeaderOffsets(), (std::vector<std::int64_t>{0, n}));
        const std::vector<std::int32_t> raw = {7, -8, 9};
        const PeltaBlock raw_block = writer->WriteBinaryBlock(raw, KindInt32, 3, 0);
        // 100000 values of 2 bytes are 200000 bytes. With members of 65280 bytes that makes three
        // full members (195840 bytes) and a fourth of 4160.
        const std::vector<std::int16_t> big = Int16Ramp(100000);
        const PeltaBlock bgzf_block = writer->WriteBGZFCompressedBlock(big, KindInt16, 100000, 0);
        const PeltaBlock meta = writer->WriteGZipCompressedBlock(
            JsonObject{{{"clusterType", "kmeans"}, {"groups", {"a"}}}}, KindJSONObject, 0, 0);
        // The section JSON can be built only after the blocks are written, since it stores the
        // offsets their descriptors received.
        nlohmann::ordered_json section = SectionObject("11111111-1111-4111-8111-111111111111", "6.3.0");
        section["Raw"] = raw_block.ToJson();
        section["Big"] = bgzf_block.ToJson();
        section["Meta"] = meta.ToJson();
        writer->WriteSectionIndex(section);
        writer->Close();
        // A second Close must be harmless; an exception here would fail the test.
        writer->Close();

        const testing::Bytes out = testing::ReadFile(out_path);
        // Section 0 byte for byte; with -1 only its header slot differs.
        ASSERT_GT(out.size(), static_cast<std::size_t>(n));
        // With -1 the 4096-byte slot was rewritten to hold the new offset, so the comparison
        // starts behind it. Otherwise the whole of section 0 is compared, slot included.
        const std::size_t same_from = minus_one ? 4096 : 0;
        EXPECT_TRUE(std::equal(source.bytes().begin() + static_cast<std::ptrdiff_t>(same_from), source.bytes().end(),
                               out.begin() + static_cast<std::ptrdiff_t>(same_from)));

        PeltaReader reader(out_path, true);
        ASSERT_EQ(reader.NumSections(), 2);
        const PeltaHeader& h0 = reader.GetHeader(0);
        EXPECT_EQ(h0.NextHeaderOffset, n);
        EXPECT_EQ(h0.Timestamp, source.sections()[0].timestamp); // the signature is untouched
        if (minus_one) {
            std::string expected = source.sections()[0].header_text;
            // The 21 characters replaced are the quoted key (18), the colon and "-1". Patching the
            // source text, rather than encoding a header again, proves that key order and the
            // remaining values survived the rewrite.
            expected.replace(expected.find("\"nextHeaderOffset\":-1"), 21, "\"nextHeaderOffset\":" + std::to_string(n));
            EXPECT_EQ(reader.HeaderTexts()[0], expected); // only the offset changed
        }
        const PeltaHeader& h1 = reader.GetHeader(1);
        // Layout of the new section: a 4096-byte slot at n, the blocks from n + 4096, then the
        // index block. The signed range P1 to P2 runs from the first block to the start of the
        // index block, so it covers neither the slot, which holds the signature itself, nor the
        // index block. The next header offset equals the file size, as no section follows.
        EXPECT_EQ(reader.HeaderOffsets()[1], n);
        EXPECT_EQ(h1.Version, kNimbalVersion);
        EXPECT_EQ(h1.HeaderSize, 4096);
        EXPECT_EQ(h1.BlockOffset, n + 4096);
        EXPECT_EQ(h1.NextHeaderOffset, static_cast<std::int64_t>(out.size()));
        EXPECT_EQ(h1.P1, n + 4096);
        EXPECT_EQ(h1.P2, h1.IndexBlock->Start);
        EXPECT_GE(h1.Mode, 0);
        EXPECT_EQ(h1.Encode(), reader.HeaderTexts()[1]); // compact, in the fixed key order
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(reader.HeaderTexts()[1].rfind("{\"version\":\"6.3.0\",\"headerSize\":4096,\"blockOffset\":", 0), 0u);
        // Building a string from a char pointer stops at the first NUL. Equal lengths therefore
        // mean that the text starts exactly at n and that a NUL follows its last character.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + n)).size(), reader.HeaderTexts()[1].size());

        // The saved records read back.
        const auto text = reader.GetSectionBytes(1);
        const auto saved = nlohmann::ordered_json::parse(text);
        // An ordered_json dump keeps insertion order, so equal dumps mean equal key order as well
        // as equal values.
        EXPECT_EQ(saved.dump(), section.dump());
        EXPECT_EQ(reader.ReadBlockData(PeltaBlock::FromJson(saved["Raw"])), BlockValue(raw));
        const PeltaBlock big_back = PeltaBlock::FromJson(saved["Big"]);
        EXPECT_EQ(reader.ReadBlockData(big_back), BlockValue(big));
        // Elements 40000 to 40099 are bytes 80000 to 80199, which lie entirely in the second
        // member (65280 to 130559), so a range that does not begin in the first member is covered.
        EXPECT_EQ(reader.ReadBlockDataRange(big_back, 40000, 100),
                  BlockValue(std::vector<std::int16_t>(big.begin() + 40000, big.begin() + 40100)));
        // The index is a block of its own and is read like one. Its six entries are the
        // uncompressed size of the first member, the starts of the four members within the
        // compressed data, and the last start once more.
        const auto index = std::get<std::vector<std::int64_t>>(reader.ReadBlockData(*big_back.Index));
        ASSERT_EQ(index.size(), 6u);
        EXPECT_EQ(index[0], 65280);
        EXPECT_EQ(index[4], index[5]);
        EXPECT_EQ(big_back.Index->Start, big_back.End); // right after the data
        EXPECT_EQ(big_back.Index->ArrayWidth, 1);
        const auto meta_back = std::get<JsonObject>(reader.ReadBlockData(PeltaBlock::FromJson(saved["Meta"])));
        EXPECT_EQ(meta_back.Value["clusterType"], "kmeans");
        // The block was written with an array size of 0; the descriptor instead carries the length
        // of the JSON text before compression.
        EXPECT_EQ(PeltaBlock::FromJson(saved["Meta"]).ArraySize,
                  static_cast<std::int64_t>(meta_back.Value.dump().size()));
        // Section 0's own blocks still read at their offsets.
        const auto s0 = nlohmann::json::parse(reader.GetSectionBytes(0));
        EXPECT_EQ(reader.ReadBlockData(PeltaBlock::FromJson(s0["Values"])),
                  BlockValue(std::vector<std::int32_t>{10, 20, 30}));
    }
}

// A section that follows section 0 in the source must not reach the output. The new section takes
// its place at the same offset, which is where the copy ends.
TEST_F(CopyWriterTest, KeepsOnlySectionZeroOfASourceWithMutableSections) {
    PeltaFileBuilder source = Source();
    source.BeginSection();
    source.AddBlock(std::vector<std::uint8_t>(50, 1), KindBytes, 50, 0, Compression::Raw);
    source.EndSection(SectionObject("old-mutable"));
    const std::string source_path = Write(source, "two.pelta");
    auto writer = NewPeltaCopyWriter(source_path, Path("out.pelta"), kNimbalVersion);
    // Section 0 ends where the source's second header began, so this source's file size would be
    // the wrong expectation here.
    EXPECT_EQ(writer->CurrentOffset(), source.sections()[1].header_offset);
    writer->AllocateNewSection();
    writer->WriteSectionIndex(SectionObject("new-mutable"));
    writer->Close();
    PeltaReader reader(Path("out.pelta"), true);
    ASSERT_EQ(reader.NumSections(), 2);
    EXPECT_EQ(nlohmann::json::parse(reader.GetSectionBytes(1))["Uuid"], "new-mutable");
}

// Covers refusals at different moments. A failed verification, a section 0 shorter than its data
// and an output equal to the source are found before the output is created. A full header slot and
// a source that ends early show only during or after the copy, when the output already exists.
TEST_F(CopyWriterTest, RefusesSourcesItCannotCopySafely) {
    // Section 0 does not verify.
    testing::Bytes tampered = Source().bytes();
    // Byte 4096 is the first one behind the header slot. The header still parses, so the failure
    // comes from the signature, and the number in the expected text is header 0's mode.
    testing::FlipByte(tampered, 4096);
    testing::WriteFile(my_dir / "tampered.pelta", tampered);
    testsupport::expect_error_exact<FileSequenceError>(
        [&] { NewPeltaCopyWriter(Path("tampered.pelta"), Path("out.pelta"), kNimbalVersion); },
        "FileSequenceError: 4242");

    // Header 0 (-1) with no room left in its slot to record the offset.
    SectionOptions crowded;
    crowded.next = SectionOptions::Next::None;
    // Measures the header without padding first. The extra member costs 9 characters besides its
    // value: a comma, the quoted key (5), a colon and two quotes.
    const std::size_t base = Source(crowded).sections()[0].header_text.size();
    crowded.extra["pad"] = std::string(4095 - base - 9, 'x'); // ,"pad":"..." brings the text to 4095 bytes
    const PeltaFileBuilder full = Source(crowded);
    // 4095 characters plus a NUL exactly fill the slot, so the source itself is valid. Replacing
    // "-1" by an offset of at least four digits adds two or more characters, giving 4097 or more,
    // which no longer fits.
    ASSERT_EQ(full.sections()[0].header_text.size(), 4095u);
    const std::string full_path = Write(full, "full.pelta");
    testsupport::expect_error<PeltaWriteError>(
        [&] { NewPeltaCopyWriter(full_path, Path("out2.pelta"), kNimbalVersion); },
        "has no room in its slot to record where a new section starts");

    // Header 0 points back at itself: section 0 would have length 0 and the
    // new section would be written over it.
    SectionOptions self;
    self.next = SectionOptions::Next::Explicit;
    self.next_offset = 0;
    const std::string self_path = Write(Source(self), "self.pelta");
    testsupport::expect_error<PeltaWriteError>(
        [&] { NewPeltaCopyWriter(self_path, Path("out3.pelta"), kNimbalVersion); },
        "ends at offset 0, before its own data");

    // Section 0 claims to reach past the end of the file.
    SectionOptions beyond;
    beyond.next = SectionOptions::Next::Explicit;
    // 1 << 20 is 1048576, far beyond this small file. The claimed offset sits in the unsigned
    // slot, so verification passes and the copy is what runs out of data; its EndOfFileError must
    // come out as a PeltaWriteError naming both paths.
    beyond.next_offset = 1 << 20;
    const std::string beyond_path = Write(Source(beyond), "beyond.pelta");
    testsupport::expect_error_exact<PeltaWriteError>(
        [&] { NewPeltaCopyWriter(beyond_path, Path("out4.pelta"), kNimbalVersion); },
        "Pelta Write Error: Cannot write to " + Path("out4.pelta") +
            ":\nCould not copy entire immutable section from " + beyond_path);

    // The output is the source itself: refused before anything is truncated.
    const std::string same = Write(Source(), "same.pelta");
    // The check compares device and inode, not the path text, and must run before
    // PeltaFile::Create, which truncates.
    testsupport::expect_error<PeltaWriteError>([&] { NewPeltaCopyWriter(same, same, kNimbalVersion); },
                                               "the output is the source file");
    // Opening with verification shows that the refused call left the file's contents in place.
    EXPECT_NO_THROW(PeltaReader(same, true));
}

// Pins down the index layout for sizes around the member limit of 65280 bytes. An index has two
// entries more than there are members: the size of the first member in front and a repeat of the
// last start behind.
TEST_F(CopyWriterTest, BgzfIndexFollowsTheMembers) {
    const std::string source_path = Write(Source(), "source.pelta");
    auto writer = NewPeltaCopyWriter(source_path, Path("out.pelta"), kNimbalVersion);
    writer->AllocateNewSection();
    struct Case {
        std::size_t size;
        std::size_t entries;
    };
    std::vector<std::pair<PeltaBlock, std::size_t>> blocks;
    // The sizes give no member, a partial one, exactly one, one plus a single byte, and four. For
    // example, 200000 bytes need four members and so 6 entries, while 0 bytes leave just the two
    // extra entries, both 0.
    for (const Case& c : {Case{0, 2}, Case{100, 3}, Case{65280, 3}, Case{65281, 4}, Case{200000, 6}}) {
        const std::vector<std::uint8_t> data(c.size, 0x5a);
        blocks.emplace_back(writer->WriteBGZFCompressedBlock(data, KindUint8, static_cast<std::int64_t>(c.size), 0),
                            c.entries);
    }
    writer->WriteSectionIndex(SectionObject());
    writer->Close();
    PeltaReader reader(Path("out.pelta"), true);
    // Reading waits until the section is complete and the writer closed, so the descriptors are
    // kept from the loop above.
    for (const auto& [block, entries] : blocks) {
        SCOPED_TRACE(block.ArraySize);
        const auto index = std::get<std::vector<std::int64_t>>(reader.ReadBlockData(*block.Index));
        ASSERT_EQ(index.size(), entries);
        // A block shorter than one member records its own length: 100 for 100 bytes, but 65280 for
        // 65281.
        EXPECT_EQ(index[0], std::min<std::int64_t>(block.ArraySize, 65280));
        EXPECT_EQ(index[1], 0);
        EXPECT_EQ(index[entries - 1], index[entries - 2]);
        if (block.ArraySize == 65281) {
            EXPECT_GT(index[2], 0); // the compressed size of the first member
        }
        // The index must stay a plain, uncompressed int64 array; its ArraySize counts entries, not
        // bytes.
        EXPECT_EQ(block.Index->Kind, KindInt64);
        EXPECT_EQ(block.Index->ArraySize, static_cast<std::int64_t>(entries));
        EXPECT_EQ(block.Index->CompressionType, CompressionNone);
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(reader.ReadBlockData(block)),
                  std::vector<std::uint8_t>(static_cast<std::size_t>(block.ArraySize), 0x5a));
    }
}

// Moves blocks from an open reader into the new section. Stored lengths, kind and array size must
// stay the same while the offsets change, and an index must travel with its block.
TEST_F(CopyWriterTest, CopiesSourceBlocksWithTheirIndex) {
    PeltaFileBuilder b;
    b.BeginSection();
    auto section = SectionObject();
    const std::vector<std::int16_t> values = Int16Ramp(70000);
    section["Assignments"] = b.AddArray(values, KindInt16, Compression::Bgzf);
    section["Names"] = b.AddStrings({"a", "bb"}, 2, Compression::Gzip);
    b.EndSection(section);
    const std::string source_path = Write(b, "source.pelta");

    PeltaReader source(source_path, false);
    const PeltaBlock assignments = PeltaBlock::FromJson(section["Assignments"]);
    auto writer = NewPeltaCopyWriter(source_path, Path("out.pelta"), kNimbalVersion);
    writer->AllocateNewSection();
    const PeltaBlock copy = writer->WritePeltaSourceBlock(source, assignments);
    const PeltaBlock names = writer->WritePeltaSourceBlock(source, PeltaBlock::FromJson(section["Names"]));
    // The new section starts at b.size(), the end of the one-section source, and its first block
    // lies behind the 4096-byte header slot.
    EXPECT_EQ(copy.Start, b.size() + 4096);
    EXPECT_EQ(copy.End - copy.Start, assignments.End - assignments.Start);
    ASSERT_TRUE(copy.Index);
    EXPECT_EQ(copy.Index->Start, copy.End); // back to back
    EXPECT_EQ(copy.Index->End - copy.Index->Start, assignments.Index->End - assignments.Index->Start);
    // A gzip block has no index, so the copy must not invent one.
    EXPECT_FALSE(names.Index);
    EXPECT_EQ(copy.Kind, assignments.Kind);
    EXPECT_EQ(copy.ArraySize, assignments.ArraySize);
    writer->WriteSectionIndex(SectionObject());
    writer->Close();

    PeltaReader out(Path("out.pelta"), true);
    EXPECT_EQ(out.ReadBlockData(copy), BlockValue(values));
    // Reading three elements from the middle shows that positions within the block still resolve
    // after the move to another offset.
    EXPECT_EQ(out.ReadBlockDataRange(copy, 65000, 3),
              BlockValue(std::vector<std::int16_t>(values.begin() + 65000, values.begin() + 65003)));
    EXPECT_EQ(out.ReadBlockData(names), BlockValue(std::vector<std::string>{"a", "bb"}));

    PeltaBlock past_end = assignments;
    // The altered descriptor reaches 10 bytes past the end of the source file. Here the
    // EndOfFileError arrives unchanged, unlike in NewPeltaCopyWriter, which turns it into a
    // PeltaWriteError.
    past_end.End = b.size() + 10;
    auto writer2 = NewPeltaCopyWriter(source_path, Path("out2.pelta"), kNimbalVersion);
    writer2->AllocateNewSection();
    EXPECT_THROW(writer2->WritePeltaSourceBlock(source, past_end), EndOfFileError);
}

// After the refused writes the same writer goes on to write valid blocks and a section that
// verifies, so a refusal must not spoil the file or the writer's position.
TEST_F(CopyWriterTest, RefusesValuesThatDoNotFitTheirBlock) {
    auto writer = NewPeltaCopyWriter(Write(Source(), "source.pelta"), Path("out.pelta"), kNimbalVersion);
    writer->AllocateNewSection();
    const std::vector<std::int64_t> three = {1, 2, 3};
    const std::vector<std::string> strings = {"abc", "abcdef"};
    // Kind, size and width are what the caller claims about the value; each row makes one claim
    // that the value contradicts or that cannot be stored.
    struct Case {
        const char* name;
        BlockValue value;
        std::int64_t kind, size, width;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"platform int", three, KindInt, 3, 0, "Kind 2 (platform-width integer)"},
        {"platform uint", three, KindUint, 3, 0, "Kind 7 (platform-width integer)"},
        {"unknown kind", three, 12, 3, 0, "Unrecognized format error: Unrecognized Kind: 12"},
        {"wrong element type", three, KindInt32, 3, 0, "a numeric list cannot be written as kind 5"},
        {"size mismatch", three, KindInt64, 4, 0, "array size 4 does not match the 3 values given"},
        {"string too long", strings, KindFixedWidthString, 2, 4, "string 1 has 6 bytes, more than the width 4"},
        {"json as numbers", JsonObject{{{"a", 1}}}, KindInt32, 0, 0, "a JSON value cannot be written as kind 5"},
    };
    // Both writers get the same bad input and must report it with the same text, whether or not
    // they compress.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<std::runtime_error>(
            [&] { writer->WriteBinaryBlock(c.value, c.kind, c.size, c.width); }, c.message);
        testsupport::expect_error<std::runtime_error>(
            [&] { writer->WriteBGZFCompressedBlock(c.value, c.kind, c.size, c.width); }, c.message);
    }
    // A lone 0xff byte is not valid UTF-8, so nlohmann's serializer throws; the writer has to
    // report that as a PeltaFormatError.
    testsupport::expect_error<PeltaFormatError>(
        [&] { writer->WriteGZipCompressedBlock(JsonRecord{nlohmann::ordered_json("\xff")}, KindJSONRecord, 0, 0); },
        "cannot encode a JSON block");
    // Kind 25 is JSON-encoded by every writer, records in their own key
    // order, objects sorted.
    const PeltaBlock raw_json = writer->WriteBinaryBlock(JsonObject{{{"a", 1}}}, KindJSONRecord, 0, 0);
    // The text {"a":1} has 7 bytes, and that length replaces the 0 passed as the size.
    EXPECT_EQ(raw_json.ArraySize, 7);
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // The keys are inserted out of alphabetical order on purpose, so that keeping the order and
    // sorting give different texts.
    record["Name"] = "x";
    record["Uuid"] = "u";
    record["FormatVersion"] = "1.0.0";
    const PeltaBlock ordered = writer->WriteBGZFCompressedBlock(JsonRecord{record}, KindJSONRecord, 0, 0);
    const PeltaBlock sorted = writer->WriteGZipCompressedBlock(JsonObject{record}, KindJSONObject, 0, 0);
    writer->WriteSectionIndex(SectionObject());
    writer->Close();
    PeltaReader reader(Path("out.pelta"), true);
    // A JSON record block comes back as raw bytes, which lets the stored key order be compared
    // directly.
    const auto ordered_bytes = std::get<std::vector<std::uint8_t>>(reader.ReadBlockData(ordered));
    EXPECT_EQ(std::string(ordered_bytes.begin(), ordered_bytes.end()),
              R"({"Name":"x","Uuid":"u","FormatVersion":"1.0.0"})");
    EXPECT_EQ(std::get<JsonObject>(reader.ReadBlockData(sorted)).Value.dump(),
              R"({"FormatVersion":"1.0.0","Name":"x","Uuid":"u"})");
}

TEST_F(CopyWriterTest, HeaderSlotsAndUnfinishedSections) {
    // WriteSectionIndex before AllocateNewSection would rewrite section 0.
    auto early = NewPeltaCopyWriter(Write(Source(), "source.pelta"), Path("early.pelta"), kNimbalVersion);
    testsupport::expect_error<PeltaError>([&] { early->WriteSectionIndex(SectionObject()); },
                                          "section 0 is never rewritten");

    auto writer = NewPeltaCopyWriter(Path("source.pelta"), Path("out.pelta"), kNimbalVersion);
    writer->AllocateNewSection();
    PeltaHeader header = writer->Headers()[1];
    // The offset is set before the text is measured because its digits count towards the length.
    header.NextHeaderOffset = 1 << 20;                                  // as it will be written
    // Each 'f' adds exactly one byte to the encoded text, as it needs no escaping. At 4096 bytes
    // the text would fill the slot and leave no room for the terminating NUL.
    header.Timestamp = std::string(4096 - header.Encode().size(), 'f'); // exactly 4096 bytes of text
    ASSERT_EQ(header.Encode().size(), 4096u);
    testsupport::expect_error_exact<PeltaError>([&] { writer->WriteHeaderBytes(header); },
                                                "Header longer than allocated space");
    header.Timestamp.pop_back(); // 4095: one NUL still fits
    EXPECT_NO_THROW(writer->WriteHeaderBytes(header));

    // Allocated and never completed: the slot stays NUL and the file does not open.
    auto unfinished = NewPeltaCopyWriter(Path("source.pelta"), Path("unfinished.pelta"), kNimbalVersion);
    unfinished->AllocateNewSection();
    unfinished->WriteBinaryBlock(std::vector<std::uint8_t>{1, 2, 3}, KindBytes, 3, 0);
    unfinished->Close();
    // Header 0 already leads to the new slot, whose first byte is NUL, so the header text read
    // there is empty and cannot be parsed. This fails even without forced verification.
    testsupport::expect_error<PeltaFormatError>([&] { PeltaReader(Path("unfinished.pelta"), false); },
                                                "invalid header JSON");

    // The output is created 0666 before the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(Path("unfinished.pelta").c_str(), &st), 0);
    // With a umask of 022, for example, the expected mode is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(CopyWriterTest, ErrorTextsOfTheWriters) {
    EXPECT_STREQ(PeltaWriteError("/tmp/x", "boom").what(), "Pelta Write Error: Cannot write to /tmp/x:\nboom");
    // The UUID is the second argument but comes after the block name in the text; four different
    // strings make a mix-up of arguments visible.
    const BlockWriteError e("Projection", "1234", "Matrix", "disk full");
    EXPECT_STREQ(e.what(), "Pelta Block Write Error: Cannot write Projection:Matrix block (uuid 1234):\ndisk full");
    EXPECT_EQ(e.name(), "Projection");
    EXPECT_EQ(e.uuid(), "1234");
    EXPECT_EQ(e.block(), "Matrix");
}

/// The bytes [start, end) of a file, written to `target`.
void Extract(const std::string& file, std::int64_t start, std::int64_t end, const std::filesystem::path& target) {
    // The end offset is exclusive, whereas subspan takes a count, hence end - start.
    const testing::Bytes all = testing::ReadFile(file);
    testing::WriteFile(target, std::span<const std::uint8_t>(all).subspan(static_cast<std::size_t>(start),
                                                                          static_cast<std::size_t>(end - start)));
}

TEST_F(CopyWriterTest, OutputPassesTheStandardTools) {
    // A missing tool fails the test instead of skipping it, so the comparison cannot drop out
    // unnoticed.
    for (const char* tool : {"bgzip", "openssl"}) {
        if (!testing::ToolAvailable(tool)) {
            GTEST_FAIL() << tool << " is not installed (scripts/install-deps.sh installs it)";
        }
    }
    const std::string source_path = Write(Source(), "source.pelta");
    auto writer = NewPeltaCopyWriter(source_path, Path("out.pelta"), kNimbalVersion);
    writer->AllocateNewSection();
    const std::vector<std::int32_t> values = [] {
        std::vector<std::int32_t> v(100000);
        // Runs from -50000 to 49999, so both signs are encoded. The 400000 bytes need seven BGZF
        // members, so bgzip also has to cross member boundaries.
        std::iota(v.begin(), v.end(), -50000);
        return v;
    }();
    const PeltaBlock block = writer->WriteBGZFCompressedBlock(values, KindInt32, 100000, 0);
    writer->WriteSectionIndex(SectionObject());
    writer->Close();

    // The BGZF block as a file of its own: bgzip checks it and decodes it to
    // the little-endian bytes.
    const auto gz = my_dir / "block.gz";
    // The range ends at block.End, before the index that follows the data; index bytes in the file
    // would not be a valid gzip member.
    Extract(Path("out.pelta"), block.Start, block.End, gz);
    EXPECT_EQ(testing::RunTool({"bgzip", "-t", gz.string()}, my_dir.path()).exit_code, 0);
    const testing::ToolResult decoded = testing::RunTool({"bgzip", "-dc", gz.string()}, my_dir.path());
    ASSERT_EQ(decoded.exit_code, 0);
    const testing::Bytes expected = testing::LittleEndianBytes<std::int32_t>(values);
    EXPECT_EQ(decoded.output, std::string(expected.begin(), expected.end()));

    // The new section's signature is the HMAC-SHA256 openssl computes.
    PeltaReader reader(Path("out.pelta"), true);
    const PeltaHeader& h = reader.GetHeader(1);
    const auto signed_range = my_dir / "signed.bin";
    // P1 to P2 is exactly the range the signature covers, so openssl hashes the same bytes as the
    // writer.
    Extract(Path("out.pelta"), h.P1, h.P2, signed_range);
    // The writer was created without a key, so this has to equal what SectionSigningKey() returns
    // in the test process.
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const testing::ToolResult mac = testing::RunTool(
        {"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + key_hex, "-r", signed_range.string()},
        my_dir.path());
    ASSERT_EQ(mac.exit_code, 0);
    // With -r openssl prints the digest before the file name; 32 bytes of SHA-256 make 64
    // hexadecimal digits.
    EXPECT_EQ(mac.output.substr(0, 64), h.Timestamp);
}

// One key serves both purposes: it verifies the source and signs the new section. The builder and
// the writer use separate key types, so both are filled with the same byte.
TEST_F(CopyWriterTest, SignsWithAGivenKey) {
    testing::Key other{};
    other.fill(0xa5);
    SigningKey key{};
    key.fill(0xa5);
    SectionOptions options;
    options.key = other;
    const std::string source_path = Write(Source(options), "other.pelta");
    // Without the key argument the process's key is used, which does not match this source's
    // signature.
    EXPECT_THROW(NewPeltaCopyWriter(source_path, Path("x.pelta"), kNimbalVersion), FileSequenceError);
    auto writer = NewPeltaCopyWriter(source_path, Path("out.pelta"), kNimbalVersion, key);
    writer->AllocateNewSection();
    writer->WriteBinaryBlock(std::vector<std::uint8_t>(10, 3), KindBytes, 10, 0);
    // Data past the 32 MiB cap of the signed range.
    const std::int64_t big = kMaxSignedBytes + 1000;
    writer->WriteBinaryBlock(std::vector<std::uint8_t>(static_cast<std::size_t>(big), 7), KindBytes, big, 0);
    writer->WriteSectionIndex(SectionObject());
    writer->Close();
    PeltaReader reader(Path("out.pelta"), true, key);
    const PeltaHeader& h = reader.GetHeader(1);
    // The blocks hold 1010 bytes more than the cap, so the signed range ends at the cap and not at
    // the index block.
    EXPECT_EQ(h.P2, h.P1 + kMaxSignedBytes);
    const testing::Bytes out = testing::ReadFile(Path("out.pelta"));
    // Computes the HMAC over the capped range with the test's own helper, independently of the
    // reader's verification.
    EXPECT_EQ(h.Timestamp, testing::HmacSha256Hex(
                               other, std::span<const std::uint8_t>(out).subspan(
                                          static_cast<std::size_t>(h.P1), static_cast<std::size_t>(h.P2 - h.P1))));
}

} // namespace
} // namespace peltakit::peltaio
