/*
 * Exercises the reading of typed blocks end to end. A test adds arrays, strings, JSON or raw bytes
 * to an in-memory builder, turns each returned descriptor into a PeltaBlock, and lets the fixture
 * write the file and open a PeltaReader on it. Values read back are compared with the input, whole
 * or by range, across raw, gzip and BGZF storage. The refusal tests then alter copies of sound
 * descriptors, so the reader meets claims that the file does not bear out. Blocks must be added
 * before the file is opened, because opening closes the section.
 */
#include "peltakit/peltaio/pelta_reader.h"

#include "peltakit/codec/codec_error.h"
#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "testsupport/allocation_probe.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace peltakit::peltaio {
namespace {

using testing::Compression;
using testing::PeltaFileBuilder;
using testing::SectionObject;

// Tests loop over these so that one input must decode to the same value whichever way it is
// stored.
constexpr Compression kAllCompressions[] = {Compression::Raw, Compression::Gzip, Compression::Bgzf};

/// A container whose section 0 holds the blocks a test adds; written and
/// opened by Open().
class BlockDecodingTest : public ::testing::Test {
protected:
    // The section is begun here so that a test body can add blocks at once; Open() ends it.
    BlockDecodingTest() { my_builder.BeginSection(); }

    // Takes the descriptor the builder returns through PeltaBlock::FromJson, so the JSON form of
    // descriptors is exercised by the tests too. For a BGZF block the result also carries the
    // nested Index block.
    PeltaBlock Add(const nlohmann::ordered_json& descriptor) { return PeltaBlock::FromJson(descriptor); }

    // Call this after the last Add: it ends the section and writes the builder's bytes as they
    // stand, so later additions or byte changes would not be in the file. The reader stays owned
    // by the fixture, and a second call would replace it and leave the earlier reference dangling.
    PeltaReader& Open() {
        my_builder.EndSection(SectionObject());
        my_builder.WriteTo(my_dir / "blocks.pelta");
        my_reader = std::make_unique<PeltaReader>((my_dir / "blocks.pelta").string(), true);
        return *my_reader;
    }

    // Members are destroyed in reverse order, so the reader goes before the directory that
    // contains its file. Keep the directory declared first.
    testsupport::TempDir my_dir;
    PeltaFileBuilder my_builder;
    std::unique_ptr<PeltaReader> my_reader;
};

// Makes n distinct-looking values from a start of -(n / 2) and a given step.
// Ramp<std::int32_t>(1000, -7) begins -500, -507, -514.
template <class T_>
std::vector<T_> Ramp(std::size_t n, T_ step) {
    std::vector<T_> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Narrow types wrap when i, n / 2 or the result does not fit, which is harmless because
        // tests build the expected array with the same call. Choose n and step so that 32-bit and
        // 64-bit signed products stay in range, since overflow there is undefined.
        v[i] = static_cast<T_>(static_cast<T_>(i) * step - static_cast<T_>(n / 2));
    }
    return v;
}

// Writes one block per kind and compression first, remembering the expected BlockValue beside each
// descriptor, and reads them all only after Open(). The comparison covers the variant's
// alternative as well as its contents, so an int8 array returned as bytes would fail.
TEST_F(BlockDecodingTest, ReadsEveryKindWithEveryEncoding) {
    struct Expect {
        PeltaBlock block;
        BlockValue value;
    };
    std::vector<Expect> expects;
    // With a width of 4, "ABCD" fills its slot without padding, while the empty string is nothing
    // but padding.
    const std::vector<std::string> strings = {"AB", "ABCD", "", "X"};
    // The number n is 2^53 + 1, which a double cannot represent, so it survives only if integers
    // are kept as integers while parsing.
    const nlohmann::json object = {{"groups", {"a", "b"}}, {"clusterScore", 0.5}, {"n", 9007199254740993}};
    for (Compression c : kAllCompressions) {
        expects.push_back(
            {Add(my_builder.AddArray(Ramp<std::int8_t>(300, 1), KindInt8, c)), Ramp<std::int8_t>(300, 1)});
        // At 140000 bytes this array needs three BGZF members of 65280 bytes, so a full read has
        // to join members.
        expects.push_back(
            {Add(my_builder.AddArray(Ramp<std::int16_t>(70000, 3), KindInt16, c)), Ramp<std::int16_t>(70000, 3)});
        expects.push_back(
            {Add(my_builder.AddArray(Ramp<std::int32_t>(1000, -7), KindInt32, c)), Ramp<std::int32_t>(1000, -7)});
        expects.push_back({Add(my_builder.AddArray(Ramp<std::int64_t>(1000, 1LL << 40), KindInt64, c)),
                           Ramp<std::int64_t>(1000, 1LL << 40)});
        expects.push_back(
            {Add(my_builder.AddArray(Ramp<std::uint8_t>(256, 1), KindUint8, c)), Ramp<std::uint8_t>(256, 1)});
        expects.push_back(
            {Add(my_builder.AddArray(Ramp<std::uint16_t>(500, 9), KindUint16, c)), Ramp<std::uint16_t>(500, 9)});
        expects.push_back(
            {Add(my_builder.AddArray(Ramp<std::uint32_t>(500, 99), KindUint32, c)), Ramp<std::uint32_t>(500, 99)});
        expects.push_back({Add(my_builder.AddArray(Ramp<std::uint64_t>(500, 1ULL << 50), KindUint64, c)),
                           Ramp<std::uint64_t>(500, 1ULL << 50)});
        expects.push_back({Add(my_builder.AddArray(Ramp<float>(500, 0.25f), KindFloat32, c)), Ramp<float>(500, 0.25f)});
        expects.push_back({Add(my_builder.AddArray(Ramp<double>(500, -1.5), KindFloat64, c)), Ramp<double>(500, -1.5)});
        expects.push_back({Add(my_builder.AddStrings(strings, 4, c)), strings});
        expects.push_back({Add(my_builder.AddJson(object, KindJSONObject, c)), JsonObject{object}});
        // A JSON record comes back as its stored bytes, not as a parsed object, so the expected
        // value is the text itself. It is written without spaces to match the serialized form byte
        // for byte.
        const std::string text = R"({"Name":"run"})";
        expects.push_back({Add(my_builder.AddJson(nlohmann::ordered_json::parse(text), KindJSONRecord, c)),
                           std::vector<std::uint8_t>(text.begin(), text.end())});
        const std::vector<std::uint8_t> opaque = {0, 255, 7};
        expects.push_back({Add(my_builder.AddBlock(opaque, KindBytes, 3, 0, c)), opaque});
        // Booleans: any non-zero byte is true.
        const std::vector<std::uint8_t> flags = {0, 1, 2, 255, 0};
        expects.push_back(
            {Add(my_builder.AddBlock(flags, KindBool, 5, 0, c)), std::vector<bool>{false, true, true, true, false}});
        // Strings without a width read as an empty byte list.
        expects.push_back({Add(my_builder.AddBlock({}, KindFixedWidthString, 3, 0, c)), std::vector<std::uint8_t>{}});
        // Empty arrays.
        expects.push_back({Add(my_builder.AddArray(std::vector<double>{}, KindFloat64, c)), std::vector<double>{}});
    }
    PeltaReader& reader = Open();
    for (const Expect& e : expects) {
        // Names the failing descriptor, as the loop covers many kinds and encodings with one
        // assertion.
        SCOPED_TRACE(e.block.ToJson().dump());
        EXPECT_EQ(reader.ReadBlockData(e.block), e.value);
    }
}

// Lowers ArraySize below what was stored: 4 of 6 int32 values means 16 of 24 bytes are used.
// Surplus data is accepted in all three encodings; a shortfall is an error, as
// TreatsDescriptorsAsUntrusted checks.
TEST_F(BlockDecodingTest, ReadsExactlyArraySizeElementsAndIgnoresTheRest) {
    const std::vector<std::int32_t> values = {1, 2, 3, 4, 5, 6};
    std::vector<PeltaBlock> blocks;
    for (Compression c : kAllCompressions) {
        PeltaBlock b = Add(my_builder.AddArray(values, KindInt32, c));
        b.ArraySize = 4;
        blocks.push_back(b);
    }
    PeltaReader& reader = Open();
    for (const PeltaBlock& b : blocks) {
        EXPECT_EQ(reader.ReadBlockData(b), BlockValue(std::vector<std::int32_t>{1, 2, 3, 4}));
    }
}

// Pins the index format and the arithmetic from element to member. The 200000 bytes split into
// members of 65280: three full ones and a fourth with 4160 bytes.
TEST_F(BlockDecodingTest, BgzfBlockOf100000Int16HasItsDocumentedLayout) {
    const std::vector<std::int16_t> values = Ramp<std::int16_t>(100000, 1);
    const PeltaBlock block = Add(my_builder.AddArray(values, KindInt16, Compression::Bgzf));
    PeltaReader& reader = Open();

    // The index is itself an ordinary int64 block, so it is read with the same call as any other.
    const BlockValue index = reader.ReadBlockData(*block.Index);
    const auto& entries = std::get<std::vector<std::int64_t>>(index);
    // One stride, four member offsets and a repeat of the last offset make six entries.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0], 65280);
    EXPECT_EQ(entries[1], 0);
    // The closing entry repeats the start of the last member rather than giving the end of the
    // stream, so it must not be used to work out that member's size.
    EXPECT_EQ(entries[4], entries[5]);
    const PeltaBGZFIndex bgzf_index(entries);
    EXPECT_EQ(bgzf_index.IndexStride(), 65280);
    // This counts the entries after the stride, the repeated one included, and so is 5 although
    // four members hold data.
    EXPECT_EQ(bgzf_index.NumBlocks(), 5);
    // Element 40000 is byte 80000: member 1, in-member offset 14720.
    EXPECT_EQ(bgzf_index.VirtualOffsetAt(block.Start, 80000), (VirtualOffset{block.Start + entries[2], 14720}));

    // Bytes 80000 to 80200 lie wholly inside member 1, the simplest case for a range.
    EXPECT_EQ(reader.ReadBlockDataRange(block, 40000, 100),
              BlockValue(std::vector<std::int16_t>(values.begin() + 40000, values.begin() + 40100)));
    // A range across a member boundary, and the last element.
    EXPECT_EQ(reader.ReadBlockDataRange(block, 32600, 100),
              BlockValue(std::vector<std::int16_t>(values.begin() + 32600, values.begin() + 32700)));
    // Element 99999 starts at byte 199998, which is offset 4158 in member 3, its last two bytes.
    EXPECT_EQ(reader.ReadBlockDataRange(block, 99999, 1), BlockValue(std::vector<std::int16_t>{values.back()}));
    EXPECT_EQ(reader.ReadBlockData(block), BlockValue(values));
    // The range is counted in uncompressed bytes from the start of the array, not in file offsets,
    // and its end is exclusive: 40100 * 2 = 80200.
    EXPECT_EQ(reader.getBlockByteRange(block, 40000, 100).Begin, 80000);
    EXPECT_EQ(reader.getBlockByteRange(block, 40000, 100).End, 80200);
}

// Compares long ranges with slices of the input, so members decoded out of order or trimmed
// wrongly at either end would show.
TEST_F(BlockDecodingTest, LongBgzfRangesDecodeTheirMembersTogether) {
    // 2.4 MB of int32: ranges of a megabyte and more take the parallel path.
    const std::vector<std::int32_t> values = Ramp<std::int32_t>(600000, 3);
    const PeltaBlock block = Add(my_builder.AddArray(values, KindInt32, Compression::Bgzf));
    PeltaReader& reader = Open();
    // The starts and ends vary on purpose. Element 16320 is byte 65280, exactly the start of
    // member 1; element 100001 is byte 400004, 8324 bytes into member 6; the last range begins at
    // an odd element and runs to the end of the array.
    const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {
        {0, 600000}, {0, 300000}, {16320, 400000}, {100001, 400000}, {299999, 300001}};
    for (const auto& [offset, length] : ranges) {
        EXPECT_EQ(reader.ReadBlockDataRange(block, offset, length),
                  BlockValue(std::vector<std::int32_t>(values.begin() + offset, values.begin() + offset + length)))
            << offset << " + " << length;
    }
}

// Holds ReadBlockDataRanges to the behaviour of separate ReadBlockDataRange calls in list order:
// the same values, the same final offset and the same first failure.
TEST_F(BlockDecodingTest, SeveralRangesReadAsOneAfterTheOther) {
    // Long BGZF ranges (a megabyte and more, strings among them), short
    // and empty ones and a raw block, in one list.
    const std::vector<std::int32_t> ints = Ramp<std::int32_t>(600000, 3);
    const std::vector<double> doubles = Ramp<double>(300000, 0.25);
    std::vector<std::string> names;
    for (int i = 0; i < 300000; ++i) {
        // The longest name has four characters, so with a width of 5 each slot has padding to
        // strip. The modulus makes names repeat.
        names.push_back(std::to_string(i % 9973));
    }
    const PeltaBlock int_block = Add(my_builder.AddArray(ints, KindInt32, Compression::Bgzf));
    const PeltaBlock double_block = Add(my_builder.AddArray(doubles, KindFloat64, Compression::Bgzf));
    const PeltaBlock name_block = Add(my_builder.AddStrings(names, 5, Compression::Bgzf));
    const PeltaBlock raw_block = Add(my_builder.AddArray(doubles, KindFloat64, Compression::Raw));
    // A block whose eleventh member fails its CRC-32, signed as it is.
    const PeltaBlock broken = Add(my_builder.AddArray(ints, KindInt32, Compression::Bgzf));
    {
        // The bytes are changed before Open(), while the builder still holds the section, so that
        // the damage sits beneath whatever closing the section computes.
        std::vector<std::uint8_t>& bytes = my_builder.mutable_bytes();
        auto member = static_cast<std::size_t>(broken.Start);
        for (int k = 0; k < 10; ++k) {
            // Bytes 16 and 17 of a BGZF member hold its total size less one, low byte first.
            // Adding size after size walks from member to member, and ten steps from member 0
            // reach member 10.
            member += static_cast<std::size_t>(bytes[member + 16] | (bytes[member + 17] << 8)) + 1;
        }
        const std::size_t size = static_cast<std::size_t>(bytes[member + 16] | (bytes[member + 17] << 8)) + 1;
        // A gzip member ends with four CRC-32 bytes and four length bytes, so size - 8 is the
        // first byte of the checksum. The compressed data stays intact and the fault appears only
        // when the checksum is compared.
        bytes[member + size - 8] ^= 1;
    }
    PeltaReader& reader = Open();
    // BlockRange refers to its block by pointer, so the blocks above must outlive this list. The
    // range at 600000 with length 0 sits exactly at the end of the array and is valid.
    const std::vector<BlockRange> ranges = {
        {&int_block, 16320, 400000}, {&double_block, 1, 299999}, {&int_block, 5, 10},        {&name_block, 7, 299990},
        {&raw_block, 100, 250000},   {&int_block, 600000, 0},    {&double_block, 0, 300000},
    };
    std::vector<BlockValue> expected;
    for (const BlockRange& r : ranges) {
        expected.push_back(reader.ReadBlockDataRange(*r.Block, r.Offset, r.Length));
    }
    const std::int64_t offset_after = reader.CurrentOffset();
    EXPECT_EQ(reader.ReadBlockDataRanges(ranges), expected);
    // Decoding several ranges together must still leave the reader where the one-by-one reads left
    // it, since callers may go on reading from the current offset.
    EXPECT_EQ(reader.CurrentOffset(), offset_after);
    EXPECT_EQ(std::get<std::vector<std::string>>(expected[3]).front(), names[7]);
    // An empty list is valid and gives an empty result.
    EXPECT_TRUE(reader.ReadBlockDataRanges({}).empty());

    // What fails first one range after the other fails first here: a long
    // range's corrupt member before a later range's bad descriptor.
    const auto failure = [](const auto& read) -> std::string {
        try {
            read();
        } catch (const std::exception& e) {
            return e.what();
        }
        // A marker in place of an exception message, so that a read which wrongly succeeds differs
        // from one that fails.
        return "no failure";
    };
    // Damaged member 10 holds int32 elements 163200 to 179519. Ranges {0, 600000} and {16320,
    // 400000} touch it, while {0, 10} needs member 0 alone and succeeds. In the last case the
    // second range must therefore fail, and in the fourth the bad descriptor comes before the
    // damage.
    const std::vector<std::vector<BlockRange>> failing = {
        {{&broken, 0, 600000}, {&int_block, 700000, 1}},
        {{&broken, 16320, 400000}, {&raw_block, 299999, 2}},
        {{&int_block, 0, 600000}, {&broken, 0, 600000}, {&double_block, -1, 2}},
        {{&int_block, 0, 600000}, {&int_block, 700000, 1}, {&broken, 0, 600000}},
        {{&broken, 0, 10}, {&broken, 0, 600000}},
    };
    for (std::size_t i = 0; i < failing.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const std::string serial = failure([&] {
            for (const BlockRange& r : failing[i]) {
                reader.ReadBlockDataRange(*r.Block, r.Offset, r.Length);
            }
        });
        // Without this check, two reads that both succeed would compare equal and the case would
        // prove nothing.
        EXPECT_NE(serial, "no failure");
        EXPECT_EQ(failure([&] { reader.ReadBlockDataRanges(failing[i]); }), serial);
    }
}

// Covers the smallest indexes. The stride is the uncompressed size when the data does not fill a
// member: 0 for no data, 12 for three int32 values.
TEST_F(BlockDecodingTest, SmallAndEmptyBgzfBlocks) {
    const PeltaBlock empty = Add(my_builder.AddArray(std::vector<std::int32_t>{}, KindInt32, Compression::Bgzf));
    const PeltaBlock small = Add(my_builder.AddArray(std::vector<std::int32_t>{7, 8, 9}, KindInt32, Compression::Bgzf));
    PeltaReader& reader = Open();
    EXPECT_EQ(reader.ReadBlockData(*empty.Index), BlockValue(std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(reader.ReadBlockDataRange(empty, 0, 0), BlockValue(std::vector<std::int32_t>{}));
    EXPECT_EQ(reader.ReadBlockData(*small.Index), BlockValue(std::vector<std::int64_t>{12, 0, 0}));
    EXPECT_EQ(reader.ReadBlockDataRange(small, 1, 2), BlockValue(std::vector<std::int32_t>{8, 9}));
    // A start equal to the element count is allowed when the length is 0.
    EXPECT_EQ(reader.ReadBlockDataRange(small, 3, 0), BlockValue(std::vector<std::int32_t>{}));
}

// Raw ranges are located by multiplying by the element width: strings 1 and 2 of width 5 occupy
// bytes 5 to 15 of their block.
TEST_F(BlockDecodingTest, RangeReadsOfRawBlocks) {
    const std::vector<std::string> names = {"alpha", "be", "gamma", "d"};
    const PeltaBlock strings = Add(my_builder.AddStrings(names, 5, Compression::Raw));
    const PeltaBlock doubles = Add(my_builder.AddArray(Ramp<double>(50, 0.5), KindFloat64, Compression::Raw));
    const PeltaBlock bytes =
        Add(my_builder.AddBlock(std::vector<std::uint8_t>{9, 8, 7, 6}, KindBytes, 4, 0, Compression::Raw));
    PeltaReader& reader = Open();
    EXPECT_EQ(reader.ReadBlockDataRange(strings, 1, 2), BlockValue(std::vector<std::string>{"be", "gamma"}));
    const auto ramp = Ramp<double>(50, 0.5);
    EXPECT_EQ(reader.ReadBlockDataRange(doubles, 10, 3),
              BlockValue(std::vector<double>(ramp.begin() + 10, ramp.begin() + 13)));
    EXPECT_EQ(reader.ReadBlockDataRange(bytes, 2, 2), BlockValue(std::vector<std::uint8_t>{7, 6}));
    // The last range ends with the block's final byte, so the reader has to stop exactly at End.
    EXPECT_EQ(reader.CurrentOffset(), bytes.End);
}

// Checks which error type and message each unsupported combination gives. Many messages are
// compared exactly, so rewording them in the reader breaks this test.
TEST_F(BlockDecodingTest, RefusesUnknownEncodingsAndKinds) {
    const std::vector<std::int32_t> values = {1, 2, 3};
    const PeltaBlock raw = Add(my_builder.AddArray(values, KindInt32, Compression::Raw));
    const PeltaBlock gz = Add(my_builder.AddArray(values, KindInt32, Compression::Gzip));
    const PeltaBlock json25 = Add(my_builder.AddJson({{"a", 1}}, KindJSONRecord, Compression::Raw));
    const PeltaBlock json27 = Add(my_builder.AddJson({{"a", 1}}, KindJSONObject, Compression::Bgzf));
    const PeltaBlock not_object =
        Add(my_builder.AddJson(nlohmann::ordered_json::array({1, 2}), KindJSONObject, Compression::Raw));
    const PeltaBlock bad_json =
        Add(my_builder.AddBlock(std::vector<std::uint8_t>{'{', 'x'}, KindJSONObject, 2, 0, Compression::Raw));
    // An object whose one member nests 200000 arrays deep (image settings, say).
    std::string deep_text = R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    const std::vector<std::uint8_t> deep_bytes(deep_text.begin(), deep_text.end());
    const PeltaBlock deep = Add(my_builder.AddBlock(deep_bytes, KindJSONObject,
                                                    static_cast<std::int64_t>(deep_bytes.size()), 0, Compression::Raw));
    PeltaReader& reader = Open();

    // Takes the block by value, so each altered descriptor is a copy and the sound one can be used
    // again.
    auto with = [](PeltaBlock b, auto change) {
        change(b);
        return b;
    };
    const PeltaBlock compression5 = with(raw, [](PeltaBlock& b) { b.CompressionType = 5; });
    testsupport::expect_error_exact<UnrecognizedFormatError>(
        [&] { reader.ReadBlockData(compression5); }, "Unrecognized format error: Unrecognized compression type: 5");
    testsupport::expect_error_exact<UnrecognizedFormatError>(
        [&] { reader.ReadBlockDataRange(compression5, 0, 1); },
        "Unrecognized format error: Unrecognized compression type: 5");
    // These numbers have no element width, so neither reading nor allocating can work out a size;
    // both must name the kind in the same words.
    for (std::int64_t kind : {12, 15, 23, 26, 29, 0, -1}) {
        SCOPED_TRACE(kind);
        const PeltaBlock b = with(raw, [&](PeltaBlock& x) { x.Kind = kind; });
        testsupport::expect_error_exact<UnrecognizedFormatError>(
            [&] { reader.ReadBlockData(b); }, "Unrecognized format error: Unrecognized Kind: " + std::to_string(kind));
        testsupport::expect_error_exact<UnrecognizedFormatError>([&] { reader.AllocateBinaryDataBlock(b, 1); },
                                                                 "Unrecognized format error: Unrecognized Kind: " +
                                                                     std::to_string(kind));
    }
    // KindInt and KindUint have names but no case in ElementWidth, so they are refused like
    // unknown numbers.
    for (std::int64_t kind : {KindInt, KindUint}) {
        const PeltaBlock b = with(raw, [&](PeltaBlock& x) { x.Kind = kind; });
        EXPECT_THROW(reader.ReadBlockData(b), UnrecognizedFormatError);
        EXPECT_THROW(reader.ReadBlockDataRange(b, 0, 1), UnrecognizedFormatError);
    }
    // Gzip data has to be decompressed from its start and has no index of members, so a range is
    // refused instead of decoded at full cost.
    testsupport::expect_error_exact<PeltaError>([&] { reader.ReadBlockDataRange(gz, 0, 1); },
                                                "Cannot do range reads on gzip-compressed blocks");
    // RangeWidth gives no width for JSON kinds. A range on them is reported as an unrecognized
    // kind even though ReadBlockData accepts both.
    testsupport::expect_error_exact<UnrecognizedFormatError>([&] { reader.ReadBlockDataRange(json25, 0, 1); },
                                                             "Unrecognized format error: Unrecognized Kind: 25");
    testsupport::expect_error_exact<UnrecognizedFormatError>([&] { reader.ReadBlockDataRange(json27, 0, 1); },
                                                             "Unrecognized format error: Unrecognized Kind: 27");
    testsupport::expect_error<PeltaFormatError>([&] { reader.ReadBlockData(not_object); },
                                                "does not hold a JSON object");
    testsupport::expect_error<PeltaFormatError>([&] { reader.ReadBlockData(bad_json); }, "JSON object block at offset");
    // Brackets this deep are well-formed JSON, so it is the depth limit that must refuse them; a
    // recursive parser or destructor could otherwise exhaust the stack.
    testsupport::expect_error<PeltaFormatError>([&] { reader.ReadBlockData(deep); },
                                                "JSON nested more than 1024 levels deep");
}

// Sorts bad descriptors by the error they deserve: InvalidBlockError when the fields contradict
// themselves, UnexpectedEndOfDataError when the stored data is too short, and CodecError when the
// compressed bytes are not valid.
TEST_F(BlockDecodingTest, TreatsDescriptorsAsUntrusted) {
    const std::vector<std::int64_t> values(1000, 5);
    const PeltaBlock raw = Add(my_builder.AddArray(values, KindInt64, Compression::Raw));
    const PeltaBlock gz = Add(my_builder.AddArray(values, KindInt64, Compression::Gzip));
    const PeltaBlock bgzf = Add(my_builder.AddArray(values, KindInt64, Compression::Bgzf));
    PeltaReader& reader = Open();
    // Taken after Open(), because ending the section can still add bytes to the file.
    const std::int64_t file_size = my_builder.size();

    auto with = [](PeltaBlock b, auto change) {
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        PeltaBlock block;
        const char* message;
    };
    // The sound block holds 1000 int64 values in 8000 bytes. An ArraySize of 1001 needs 8008, and
    // INT64_MAX / 4 times 8 exceeds the 64-bit range, so the product must be checked before it is
    // compared with anything.
    const std::vector<Case> invalid = {
        {"negative ArraySize", with(raw, [](auto& b) { b.ArraySize = -1; }), "negative ArraySize -1"},
        {"overflowing ArraySize", with(raw, [](auto& b) { b.ArraySize = INT64_MAX / 4; }), "overflows"},
        {"raw block too small", with(raw, [](auto& b) { b.ArraySize = 1001; }), "its 1001 elements need 8008"},
        {"negative Start", with(raw, [](auto& b) { b.Start = -8; }), "negative Start -8"},
        {"End before Start", with(raw, [](auto& b) { b.End = b.Start - 1; }), "before Start"},
        {"negative string width",
         with(raw,
              [](auto& b) {
                  b.Kind = KindFixedWidthString;
                  b.ArrayWidth = -4;
              }),
         "negative ArrayWidth"},
        {"gzip negative size", with(gz, [](auto& b) { b.ArraySize = -5; }), "negative ArraySize"},
        {"bgzf overflow", with(bgzf, [](auto& b) { b.ArraySize = INT64_MAX; }), "overflows"},
    };
    for (const Case& c : invalid) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<InvalidBlockError>([&] { reader.ReadBlockData(c.block); }, c.message);
    }
    // Sizes the stored data cannot meet fail before anything is allocated.
    const std::vector<Case> short_data = {
        {"raw past the file",
         with(raw,
              [&](auto& b) {
                  // The span is 8080 bytes, enough for the 8000 needed, so Start and End agree
                  // with ArraySize and only the real file size can show the shortage.
                  b.Start = file_size - 80;
                  b.End = file_size + 8000;
              }),
         "the file holds 80"},
        {"gzip promising a petabyte", with(gz, [](auto& b) { b.ArraySize = std::int64_t{1} << 47; }), "cannot hold"},
        {"gzip one more element", with(gz, [](auto& b) { b.ArraySize = 1001; }), "unexpected end of data"},
        {"bgzf promising a petabyte", with(bgzf, [](auto& b) { b.ArraySize = std::int64_t{1} << 47; }), "cannot hold"},
        {"bgzf one more element", with(bgzf, [](auto& b) { b.ArraySize = 1001; }), "holds 8000 bytes, 8008 needed"},
        {"start beyond the file",
         with(gz,
              [&](auto& b) {
                  b.Start = file_size + 10;
                  b.End = file_size + 100;
              }),
         "unexpected end of data"},
    };
    // The petabyte cases claim 2^47 elements of 8 bytes, or 2^50 bytes, which must be ruled out
    // from the compressed size. The cases with one more element are plausible and fail only once
    // the 8000 real bytes are known.
    for (const Case& c : short_data) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<UnexpectedEndOfDataError>([&] { reader.ReadBlockData(c.block); }, c.message);
    }
    // Corrupt compressed bytes: the decompressor's failure.
    const PeltaBlock shifted = with(gz, [](auto& b) { b.Start += 1; });
    // Starting one byte late skips the first byte of the gzip signature, so the header is no
    // longer recognized.
    EXPECT_THROW(reader.ReadBlockData(shifted), codec::CodecError);
    const PeltaBlock bgzf_shifted = with(bgzf, [](auto& b) { b.Start += 1; });
    testsupport::expect_error<codec::CodecError>([&] { reader.ReadBlockData(bgzf_shifted); }, "bgzf: no gzip member");

    // Ranges outside the array, negative or overflowing.
    struct RangeCase {
        std::int64_t offset, length;
        const char* message;
    };
    for (const PeltaBlock& b : {raw, bgzf}) {
        // With 1000 elements, 999 + 2 ends at 1001 and fails. An empty range at 1001 fails too,
        // though one at 1000 would be at the end. Adding 1 to INT64_MAX would overflow, so the
        // bounds check must not depend on that sum.
        for (const RangeCase& r : {RangeCase{-1, 1, "must not be negative"}, RangeCase{0, -1, "must not be negative"},
                                   RangeCase{999, 2, "lies outside the block's 1000 elements"},
                                   RangeCase{1001, 0, "lies outside"}, RangeCase{1, INT64_MAX, "lies outside"}}) {
            SCOPED_TRACE(std::to_string(b.CompressionType) + ": " + std::to_string(r.offset) + "+" +
                         std::to_string(r.length));
            testsupport::expect_error<InvalidBlockError>([&] { reader.ReadBlockDataRange(b, r.offset, r.length); },
                                                         r.message);
        }
    }
    // AllocateBinaryDataBlock is bounded the same way.
    EXPECT_EQ(reader.AllocateBinaryDataBlock(raw), BlockValue(std::vector<std::int64_t>(1000, 0)));
    // The count argument replaces ArraySize, here 3 instead of 1000.
    EXPECT_EQ(reader.AllocateBinaryDataBlock(raw, 3), BlockValue(std::vector<std::int64_t>(3, 0)));
    const PeltaBlock strings = with(raw, [](auto& b) {
        b.Kind = KindFixedWidthString;
        b.ArrayWidth = 4;
    });
    // Strings are allocated as plain bytes, 5 elements of width 4 giving 20 zeros.
    EXPECT_EQ(reader.AllocateBinaryDataBlock(strings, 5), BlockValue(std::vector<std::uint8_t>(20, 0)));
    testsupport::expect_error<InvalidBlockError>([&] { reader.AllocateBinaryDataBlock(raw, 1001); },
                                                 "cannot hold 1001 elements");
    testsupport::expect_error<InvalidBlockError>([&] { reader.AllocateBinaryDataBlock(gz, std::int64_t{1} << 50); },
                                                 "cannot hold");
}

// Reads elements 20000 and 20001 through altered indexes. They start at byte 80000, in member 1,
// so entry 2 of the index is the one that matters.
TEST_F(BlockDecodingTest, ChecksTheBgzfIndexOfRangeReads) {
    const std::vector<std::int32_t> values = Ramp<std::int32_t>(40000, 1); // 160000 bytes: 3 members
    const PeltaBlock block = Add(my_builder.AddArray(values, KindInt32, Compression::Bgzf));
    // Stores a hand-made index as a raw int64 block. It has to run before Open(), like any other
    // addition.
    auto index_of = [&](std::vector<std::int64_t> entries) {
        return Add(my_builder.AddArray(entries, KindInt64, Compression::Raw));
    };
    const PeltaBlock& good = *block.Index;
    // A stride and the offset of member 0 only, which leaves member 1 without an entry.
    const PeltaBlock short_index = index_of({65280, 0});
    const PeltaBlock bad_stride = index_of({70000, 0, 0});
    const PeltaBlock negative_entry = index_of({65280, 0, -5, -5});
    // An offset of 2^30 has the form of a valid entry, so the index check lets it through and the
    // decoder reports it against the length of the stream. That is why its error is a CodecError.
    const PeltaBlock far_entry = index_of({65280, 0, 1 << 30, 1 << 30});
    const PeltaBlock as_int32 = Add(my_builder.AddArray(std::vector<std::int32_t>{1, 2}, KindInt32, Compression::Raw));
    PeltaReader& reader = Open();

    // Gives a copy of the block another index while its compressed data stays the same, so a
    // failure can come only from the index.
    auto with_index = [&](const PeltaBlock& index) {
        PeltaBlock b = block;
        b.Index = std::make_unique<PeltaBlock>(index);
        return b;
    };
    // The unchanged index is tried first, to show that swapping it does not itself break the read.
    EXPECT_EQ(reader.ReadBlockDataRange(with_index(good), 20000, 2),
              BlockValue(std::vector<std::int32_t>{values[20000], values[20001]}));
    PeltaBlock no_index = block;
    no_index.Index.reset();
    struct Case {
        const char* name;
        PeltaBlock block;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no index", no_index, "has no index block"},
        {"index of int32", with_index(as_int32), "is not a non-empty list of 64-bit integers"},
        {"index too short", with_index(short_index), "has no member for uncompressed offset 80000"},
        {"stride above 65536", with_index(bad_stride), "stride 70000 outside [0, 65536]"},
        {"negative entry", with_index(negative_entry), "is not a member offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<InvalidBlockError>([&] { reader.ReadBlockDataRange(c.block, 20000, 2); }, c.message);
    }
    testsupport::expect_error<codec::CodecError>([&] { reader.ReadBlockDataRange(with_index(far_entry), 20000, 2); },
                                                 "lies beyond the stream");
}

} // namespace
} // namespace peltakit::peltaio

namespace peltakit::peltaio {
namespace {

// Checks that memory for gzip output grows with what is decoded. Trusting ArraySize would allocate
// the whole claimed size before the stream turned out to be short.
TEST_F(BlockDecodingTest, GzipStorageFollowsTheStreamNotTheClaim) {
    // 64 KiB that barely compress, described as 1000 times as many values:
    // within the deflate limit, so only decoding can tell the claim is false.
    std::mt19937 rng(3);
    // Pseudo-random bytes from a fixed seed give the same poorly compressible input on each run.
    std::vector<std::uint8_t> values(1 << 16);
    for (auto& v : values) {
        v = static_cast<std::uint8_t>(rng());
    }
    PeltaBlock gz = Add(my_builder.AddArray(values, KindUint8, Compression::Gzip));
    PeltaBlock wide =
        Add(my_builder.AddArray(std::vector<std::int64_t>(values.begin(), values.end()), KindInt64, Compression::Gzip));
    PeltaReader& reader = Open();
    // Both blocks are read with their true sizes first, so the later failures are due to the
    // changed ArraySize alone.
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(reader.ReadBlockData(gz)), values);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(reader.ReadBlockData(wide)).size(), values.size());

    for (PeltaBlock* b : {&gz, &wide}) {
        const std::int64_t compressed = b->End - b->Start;
        const std::int64_t width = b->Kind == KindUint8 ? 1 : 8;
        // Dividing by the width keeps the claim at 1000 times the compressed size in bytes for
        // both kinds. Deflate can reach about 1032 to 1, so the claim cannot be dismissed
        // beforehand.
        b->ArraySize = compressed * 1000 / width;
        // The claim is some 64 MiB; the storage stays near the real size.
        const std::size_t limit = std::size_t{16} * values.size() * static_cast<std::size_t>(width);
        // The limit is 16 times the real output: 1 MiB for the uint8 block and 8 MiB for the int64
        // one. That leaves room for a growing buffer but not for the claimed size.
        testsupport::AllocationProbe probe(limit);
        EXPECT_THROW(reader.ReadBlockData(*b), UnexpectedEndOfDataError) << "kind " << b->Kind;
        EXPECT_LE(probe.largest(), limit) << "kind " << b->Kind;
    }
}

} // namespace
} // namespace peltakit::peltaio
