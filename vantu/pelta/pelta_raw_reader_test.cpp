/*
 * Writes small dataset files with PeltaFileBuilder, opens them with PeltaRawReader and compares
 * what it decodes with the values that went in. Whole reads and range reads run as parameterized
 * suites over several ways of storing a block; separate tests cover range edges, error texts,
 * damaged streams and output of the bgzip program. Blocks must be added to a builder before
 * open_raw, because the reader sees the file as it was written at that moment. Error cases mostly
 * take a good descriptor, copy it and spoil one field, so the message shows which check fired.
 */
#include "vantu/pelta/pelta_raw_reader.h"

#include "vantu/pelta/error.h"
#include "vantu/pelta/testing/nimbal_fixture.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/little_endian.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>

namespace vantu::pelta {
namespace {

using testing::BlockOptions;
using testing::Compression;
using testing::PeltaFileBuilder;
using Tag = PeltaDataBlock::Tag;

// Value i is i * scale - n / 3, with n / 3 divided as integers. For n = 41 and scale 3 this runs
// from -13 to 107, so signed types get both signs. Unsigned types wrap instead: the first uint8_t
// value is 243, which also exercises the high bits.
template <class T_>
std::vector<T_> ramp(std::size_t n, T_ scale) {
    std::vector<T_> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<T_>(static_cast<T_>(i) * scale - static_cast<T_>(n / 3));
    }
    return v;
}

// The builder's bytes are written out here, so blocks added afterwards are not in the reader's
// file. A test that opens several files in one directory passes a different name for each, since
// the default would give them the same path.
PeltaRawReader open_raw(const PeltaFileBuilder& file, const testsupport::TempDir& dir,
                        const std::string& name = "blocks.bin") {
    const std::string path = (dir / name).string();
    file.WriteTo(path);
    return PeltaRawReader(DatasetFile::open(path));
}

// One case per way a block can be stored.
struct Storage {
    const char* name;
    BlockOptions options;
};

// Runs each test body once per Storage; whole reads accept gzip, so unlike RangeRead this suite
// includes plain gzip streams.
class WholeBlock : public ::testing::TestWithParam<Storage> {};

// Puts one block of every decodable kind into a single file. As the blocks lie side by side, a
// wrong Start or length would pick up a neighbour's bytes and fail the comparison.
TEST_P(WholeBlock, ReadsEveryKind) {
    const BlockOptions o = GetParam().options;
    PeltaFileBuilder file{testing::kReaderFile};
    // Forty-one elements do not fill 7-byte members evenly: the int64 block has 328 bytes, which
    // is 46 members of 7 and one of 6. Values therefore straddle member boundaries, and the
    // decoder has to join them.
    const auto i16 = ramp<std::int16_t>(41, 3);
    const auto i32 = ramp<std::int32_t>(41, 100000);
    const auto i64 = ramp<std::int64_t>(41, 1LL << 40);
    const auto u8 = ramp<std::uint8_t>(41, 5);
    const auto u16 = ramp<std::uint16_t>(41, 1000);
    const auto u32 = ramp<std::uint32_t>(41, 70000);
    const auto u64 = ramp<std::uint64_t>(41, 1ULL << 50);
    const auto f32 = ramp<float>(41, 0.25f);
    const auto f64 = ramp<double>(41, 1.0 / 3.0);
    // The field width below is 16 and the longest text has 14 bytes, so every field ends in
    // padding that must be cut off. The empty text is a field with a NUL as its first byte, and
    // the accented one checks that length is counted in bytes, five here, not in characters.
    const std::vector<std::string> texts = {"AAACCTG-1", "", "x", "caf\xc3\xa9", "TTTGGGCCCAAA-2"};
    const std::string json = R"({"labels":["Gene Expression"],"offsets":[0]})";
    const PeltaBlock b16 = testing::add_int16(file, i16, o), b32 = testing::add_int32(file, i32, o),
                     b64 = testing::add_int64(file, i64, o), bu8 = testing::add_uint8(file, u8, o),
                     bu16 = testing::add_uint16(file, u16, o), bu32 = testing::add_uint32(file, u32, o),
                     bu64 = testing::add_uint64(file, u64, o), bf32 = testing::add_float32(file, f32, o),
                     bf64 = testing::add_float64(file, f64, o), bs = testing::add_strings(file, texts, 16, o),
                     bj25 = testing::add_json(file, json, 25, o), bj27 = testing::add_json(file, json, 27, o),
                     bb = testing::add_json(file, json, 28, o);
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);
    EXPECT_EQ(*r._read_entire_block(b16).get_if<Tag::Int16>(), i16);
    EXPECT_EQ(*r._read_entire_block(b32).get_if<Tag::Int32>(), i32);
    EXPECT_EQ(*r._read_entire_block(b64).get_if<Tag::Int64>(), i64);
    EXPECT_EQ(*r._read_entire_block(bu8).get_if<Tag::Uint8>(), u8);
    EXPECT_EQ(*r._read_entire_block(bu16).get_if<Tag::Uint16>(), u16);
    EXPECT_EQ(*r._read_entire_block(bu32).get_if<Tag::Uint32>(), u32);
    EXPECT_EQ(*r._read_entire_block(bu64).get_if<Tag::Uint64>(), u64);
    EXPECT_EQ(*r._read_entire_block(bf32).get_if<Tag::Float32>(), f32);
    EXPECT_EQ(*r._read_entire_block(bf64).get_if<Tag::Float64>(), f64);
    EXPECT_EQ(*r._read_entire_block(bs).get_if<Tag::Strings>(), texts);
    const std::vector<std::uint8_t> json_bytes(json.begin(), json.end());
    // Kinds 25, 27 and 28 are not interpreted, so the same text must come back byte for byte under
    // the Bytes tag.
    for (const PeltaBlock* b : {&bj25, &bj27, &bb}) {
        const PeltaDataBlock d = r._read_entire_block(*b);
        ASSERT_EQ(d.tag(), Tag::Bytes);
        EXPECT_EQ(*d.get_if<Tag::Bytes>(), json_bytes);
    }
}

// With a count of zero the decoding loops do not run, yet the result must still carry the tag that
// belongs to the block's kind, because callers select the variant by that tag.
TEST_P(WholeBlock, EmptyArraysKeepTheirVariant) {
    const BlockOptions o = GetParam().options;
    PeltaFileBuilder file{testing::kReaderFile};
    const PeltaBlock b64 = testing::add_int64(file, {}, o), bf = testing::add_float64(file, {}, o),
                     bs = testing::add_strings(file, {}, 8, o), bb = testing::add_json(file, "", 28, o);
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);
    for (const auto& [block, tag] : {std::pair{&b64, Tag::Int64}, std::pair{&bf, Tag::Float64},
                                     std::pair{&bs, Tag::Strings}, std::pair{&bb, Tag::Bytes}}) {
        const PeltaDataBlock d = r._read_entire_block(*block);
        EXPECT_EQ(d.tag(), tag);
        EXPECT_EQ(d.size(), 0u);
    }
    // An empty string block is an empty list whatever width it declares; the
    // data server writes width 0 for it.
    for (const std::int32_t width : {0, -1, 8}) {
        SCOPED_TRACE(width);
        // A copy is changed so that each pass starts from the block as it was stored. Widths 0 and
        // -1 are replaced by 1 in string_width because ArraySize is 0; width 8 takes the ordinary
        // path. Zero bytes are then split into zero fields either way.
        PeltaBlock empty = bs;
        empty.ArrayWidth = width;
        const PeltaDataBlock d = r._read_entire_block(empty);
        ASSERT_EQ(d.tag(), Tag::Strings);
        EXPECT_TRUE(d.get_if<Tag::Strings>()->empty());
    }
}

// Gzip and BGZF blocks both decode through the gzip stream here, and a whole read does not look at
// the block's Index. The three-member gzip case and the 7-byte stride check that decoding carries
// on past the end of a member.
INSTANTIATE_TEST_SUITE_P(Storages, WholeBlock,
                         ::testing::Values(Storage{"plain", {}}, Storage{"gzip", {.compression = Compression::Gzip}},
                                           Storage{"gzip3", {.compression = Compression::Gzip, .gzip_members = 3}},
                                           Storage{"bgzf7", {.compression = Compression::Bgzf, .bgzf_stride = 7}},
                                           Storage{"bgzf_gzip_index",
                                                   {.compression = Compression::Bgzf,
                                                    .bgzf_stride = 64,
                                                    .index_compression = Compression::Gzip}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Storage with plain gzip is absent from this suite because read_block_range refuses that
// compression; MessagesOfTheReader covers the refusal.
class RangeRead : public ::testing::TestWithParam<Storage> {};

// Every (start, count) of small blocks, so that ranges start inside, at and
// across member boundaries.
TEST_P(RangeRead, EqualsSlicesOfTheWholeBlock) {
    const BlockOptions o = GetParam().options;
    PeltaFileBuilder file{testing::kReaderFile};
    const auto i64 = ramp<std::int64_t>(23, 7);
    const auto f64 = ramp<double>(23, 0.5);
    const auto i16 = ramp<std::int16_t>(23, 9);
    const std::vector<std::string> texts = {"ab", "cde", "", "fghij", "k"};
    const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
    const PeltaBlock b64 = testing::add_int64(file, i64, o), bf = testing::add_float64(file, f64, o),
                     b16 = testing::add_int16(file, i16, o), bs = testing::add_strings(file, texts, 6, o),
                     bb = testing::add_json(file, bytes, 28, o);
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);
    for (std::int64_t s = 0; s <= 23; ++s) {
        // The bound lets s reach 23 with c = 0, an empty range at the very end. With 8-byte
        // members that offset is 184, so the member would be 23, while the index lists 0 to 22. It
        // passes because a zero count leaves before the member is looked up.
        for (std::int64_t c = 0; s + c <= 23; ++c) {
            SCOPED_TRACE(::testing::Message() << "start " << s << " count " << c);
            EXPECT_EQ(*r.read_block_range(b64, s, c).get_if<Tag::Int64>(),
                      std::vector<std::int64_t>(i64.begin() + s, i64.begin() + s + c));
            EXPECT_EQ(*r.read_block_range(bf, s, c).get_if<Tag::Float64>(),
                      std::vector<double>(f64.begin() + s, f64.begin() + s + c));
            EXPECT_EQ(*r.read_block_range(b16, s, c).get_if<Tag::Int16>(),
                      std::vector<std::int16_t>(i16.begin() + s, i16.begin() + s + c));
        }
    }
    // String ranges give the raw fields, padding included.
    const PeltaDataBlock fields = r.read_block_range(bs, 1, 2);
    // Width 6 puts elements 1 and 2 at bytes 6 to 17. The result is 12 raw bytes: "cde" with three
    // NULs, then a field of six NULs for the empty text.
    ASSERT_EQ(fields.tag(), Tag::Bytes);
    EXPECT_EQ(*fields.get_if<Tag::Bytes>(), (std::vector<std::uint8_t>{'c', 'd', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Kind 28 has one byte per element, so start and count are plain byte positions.
    const PeltaDataBlock some = r.read_block_range(bb, 10, 5);
    EXPECT_EQ(*some.get_if<Tag::Bytes>(), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e'}));
}

// The strides place elements differently against member boundaries. With stride 1 an int64 spans
// eight members, with 8 it fills one exactly, and with 13 it starts at varying positions: element
// 5 is at byte 40, which is member 3, byte 1. The last entry stores the index itself as gzip,
// which works because the index is fetched with a whole-block read.
INSTANTIATE_TEST_SUITE_P(Storages, RangeRead,
                         ::testing::Values(Storage{"plain", {}},
                                           Storage{"bgzf1", {.compression = Compression::Bgzf, .bgzf_stride = 1}},
                                           Storage{"bgzf8", {.compression = Compression::Bgzf, .bgzf_stride = 8}},
                                           Storage{"bgzf13", {.compression = Compression::Bgzf, .bgzf_stride = 13}},
                                           Storage{"bgzf_big", {.compression = Compression::Bgzf}},
                                           Storage{"bgzf_gzip_index",
                                                   {.compression = Compression::Bgzf,
                                                    .bgzf_stride = 16,
                                                    .index_compression = Compression::Gzip}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangeRead, PlainRangeReadsOnlyItsBytes) {
    // Five doubles at the very end of the file: elements 3 and 4 are bytes
    // Start + 24 .. Start + 39, the last of the file.
    PeltaFileBuilder file{testing::kReaderFile};
    const std::vector<double> v = {0.5, 1.5, 2.5, 3.5, 4.5};
    const PeltaBlock b = testing::add_float64(file, v);
    // The next checks need the file to end with this block. End is not consulted, so with other
    // data behind it a range past element 4 would read those bytes instead of failing.
    ASSERT_EQ(static_cast<std::size_t>(b.Start) + 40, file.bytes().size());
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);
    EXPECT_EQ(*r.read_block_range(b, 3, 2).get_if<Tag::Float64>(), (std::vector<double>{3.5, 4.5}));
    // Element 3 starts 16 bytes before the end of the file and three doubles need 24, so the size
    // check throws before any byte is read.
    testsupport::expect_error<UnexpectedEofError>([&] { r.read_block_range(b, 3, 3); }, "unexpected end of file");

    // A byte block at the end of the file: a whole read takes what is there,
    // a range must be there entirely.
    PeltaFileBuilder bytes_file{testing::kReaderFile};
    PeltaBlock bytes = testing::add_json(bytes_file, "0123456789", 28, {});
    // The descriptor now promises 15 bytes where the file has 10.
    bytes.ArraySize = 15;
    const PeltaRawReader rb = open_raw(bytes_file, dir, "bytes.bin");
    // The limit is the smaller of 15 and the 10 bytes left in the file, so the whole read returns
    // 10 without an error.
    EXPECT_EQ(rb._read_entire_block(bytes).size(), 10u);
    EXPECT_EQ(rb.read_block_range(bytes, 8, 2).size(), 2u);
    // From byte 8 only two bytes remain. A range of two succeeds above, and asking for a third
    // fails instead of returning a shorter result.
    testsupport::expect_error<UnexpectedEofError>([&] { rb.read_block_range(bytes, 8, 3); }, "unexpected end of file");
}

TEST(RangeRead, CountZeroNeedsNoMemberBeyondTheIndex) {
    // 16 bytes in members of 8: offset 16 is where a third member would
    // start, which the index does not list.
    PeltaFileBuilder file{testing::kReaderFile};
    const std::vector<std::int64_t> v = {1, 2};
    const PeltaBlock b = testing::add_int64(file, v, {.compression = Compression::Bgzf, .bgzf_stride = 8});
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);
    // Start 2 is byte 16, one past the last value. The index block is still loaded and its type
    // checked, but a zero count stops there, and the empty result gets its tag from the block's
    // kind.
    const PeltaDataBlock d = r.read_block_range(b, 2, 0);
    EXPECT_EQ(d.tag(), Tag::Int64);
    EXPECT_EQ(d.size(), 0u);
    // The index holds the stride and two offsets, three entries in all. Byte 16 divided by stride
    // 8 is member 2, and only 0 and 1 are listed.
    testsupport::expect_error_exact<Error>([&] { r.read_block_range(b, 2, 1); },
                                           "BGZF block index of 3 entries has no member 2");

    // An empty block whose index has no valid stride (as [0, 0]): an empty
    // range still reads.
    PeltaFileBuilder empty_file{testing::kReaderFile};
    // The builder has to give even an empty BGZF block an Index, since the next line assigns
    // through that pointer.
    PeltaBlock empty = testing::add_int64(empty_file, {}, {.compression = Compression::Bgzf});
    *empty.Index = testing::add_int64(empty_file, std::vector<std::int64_t>{0, 0});
    const PeltaRawReader re = open_raw(empty_file, dir, "empty.bin");
    EXPECT_EQ(re.read_block_range(empty, 0, 0).tag(), Tag::Int64);
    // Asking for one element makes the reader use the stride, so the zero that the empty range
    // ignored is now refused.
    testsupport::expect_error_exact<Error>([&] { re.read_block_range(empty, 0, 1); },
                                           "BGZF block index has stride 0, outside [1, 65536]");
}

// Descriptors and indices that cannot be read, each failing that one read.
TEST(BlockErrors, MessagesOfTheReader) {
    PeltaFileBuilder file{testing::kReaderFile};
    const std::vector<std::int64_t> values = ramp<std::int64_t>(10, 1);
    const PeltaBlock plain = testing::add_int64(file, values);
    const PeltaBlock gz = testing::add_int64(file, values, {.compression = Compression::Gzip});
    const PeltaBlock bgzf = testing::add_int64(file, values, {.compression = Compression::Bgzf, .bgzf_stride = 16});
    // This has the length of a small index but holds doubles, so the lookup of the Int64 variant
    // comes back null.
    const PeltaBlock float_index = testing::add_float64(file, std::vector<double>{16.0, 0.0});
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);

    // Takes the block by value and returns the changed copy. PeltaBlock copies its Index deeply,
    // so a case that overwrites or resets the index does not disturb the blocks used by the other
    // cases.
    const auto with = [](PeltaBlock b, auto&& change) {
        change(b);
        return b;
    };
    // Each read is stored as a callable and runs later, inside the loop, where the exception can
    // be caught and its message compared.
    struct Case {
        std::string what;
        std::function<void()> read;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"whole compression 3", [&] { r._read_entire_block(with(plain, [](auto& b) { b.CompressionType = 3; })); },
         "Unhandled compression type: 3"},
        {"whole compression -1", [&] { r._read_entire_block(with(plain, [](auto& b) { b.CompressionType = -1; })); },
         "Unhandled compression type: -1"},
        {"whole bool", [&] { r._read_entire_block(with(plain, [](auto& b) { b.Kind = 1; })); },
         "Punting on signed int8 for now"},
        {"whole int8", [&] { r._read_entire_block(with(gz, [](auto& b) { b.Kind = 3; })); },
         "Punting on signed int8 for now"},
        {"whole int", [&] { r._read_entire_block(with(plain, [](auto& b) { b.Kind = 2; })); },
         "Cannot read arrays of kind 2 (int) yet: unsized integers have no stored width"},
        {"whole uint", [&] { r._read_entire_block(with(plain, [](auto& b) { b.Kind = 7; })); },
         "Cannot read arrays of kind 7 (uint) yet: unsized unsigned integers have no stored width"},
        {"range gzip", [&] { r.read_block_range(gz, 0, 1); }, "Cannot currently seek reader with compression type: 1"},
        {"range compression 3", [&] { r.read_block_range(with(plain, [](auto& b) { b.CompressionType = 3; }), 0, 1); },
         "Cannot currently seek reader with compression type: 3"},
        {"range kind 25", [&] { r.read_block_range(with(plain, [](auto& b) { b.Kind = 25; }), 0, 1); },
         "Byte width not known for kind: 25"},
        {"range no index", [&] { r.read_block_range(with(bgzf, [](auto& b) { b.Index.reset(); }), 0, 1); },
         "Block expected to have corresponding index"},
        {"range float index", [&] { r.read_block_range(with(bgzf, [&](auto& b) { *b.Index = float_index; }), 0, 1); },
         "Expected byte struct for block index"},
        {"range int8 with a bad index",
         [&] {
             // Two faults at once fix the order of the checks: the index is loaded and its type
             // tested before the int8 kind is refused, so the index message must win. With a good
             // index, as in the next case, the int8 message appears.
             r.read_block_range(with(bgzf,
                                     [&](auto& b) {
                                         b.Kind = 3;
                                         *b.Index = float_index;
                                     }),
                                0, 1);
         },
         "Expected byte struct for block index"},
        {"range int8", [&] { r.read_block_range(with(bgzf, [](auto& b) { b.Kind = 3; }), 0, 1); },
         "Punting on signed int8 for now"},
        {"range bool plain", [&] { r.read_block_range(with(plain, [](auto& b) { b.Kind = 1; }), 0, 1); },
         "Punting on signed int8 for now"},
        // Malformed descriptors and indices.
        {"negative ArraySize", [&] { r._read_entire_block(with(plain, [](auto& b) { b.ArraySize = -1; })); },
         "Invalid ArraySize -1 in a block descriptor"},
        {"string width 0",
         [&] {
             // Width 0 is an error here because the block still declares 10 elements; for an empty
             // block the same width is accepted.
             r._read_entire_block(with(plain, [](auto& b) {
                 b.Kind = 24;
                 b.ArrayWidth = 0;
             }));
         },
         "Invalid ArrayWidth 0 of a string block"},
        {"string range width -3",
         [&] {
             // The width is needed to turn the start into a byte offset, so this fails before the
             // range or the compression is examined.
             r.read_block_range(with(plain,
                                     [](auto& b) {
                                         b.Kind = 24;
                                         b.ArrayWidth = -3;
                                     }),
                                0, 1);
         },
         "Invalid ArrayWidth -3 of a string block"},
        {"negative start", [&] { r.read_block_range(plain, -1, 1); },
         "Invalid element range of a block: start -1, count 1"},
        {"negative count", [&] { r.read_block_range(plain, 0, -2); },
         "Invalid element range of a block: start 0, count -2"},
        {"negative block start", [&] { r._read_entire_block(with(plain, [](auto& b) { b.Start = -8; })); },
         "cannot seek to the negative block offset -8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::expect_error_exact<Error>(c.read, c.message);
    }
    // Kind 12 has a named constant but no decoding case, so it is reported like an unknown number.
    // The kind is checked before the count and before any data is read.
    for (const std::int32_t k : {0, 12, 15, 23, 26, 29, -1}) {
        SCOPED_TRACE(k);
        testsupport::expect_error_exact<Error>([&] { r._read_entire_block(with(plain, [k](auto& b) { b.Kind = k; })); },
                                               "Unrecognized kind: " + std::to_string(k));
    }
    // Ranges fail earlier than whole reads, when the element width is looked up. Kinds 2 and 7
    // therefore give this message rather than the ones about unsized integers, and the JSON kinds
    // 25 and 27, which can be read whole, are refused too.
    for (const std::int32_t k : {2, 7, 12, 25, 26, 27, 0, 99}) {
        SCOPED_TRACE(k);
        testsupport::expect_error_exact<Error>(
            [&] { r.read_block_range(with(plain, [k](auto& b) { b.Kind = k; }), 0, 1); },
            "Byte width not known for kind: " + std::to_string(k));
    }
}

TEST(BlockErrors, OffsetIndicesAreChecked) {
    PeltaFileBuilder file{testing::kReaderFile};
    const std::vector<std::int64_t> values = ramp<std::int64_t>(10, 1);
    // Ten values make 80 bytes, so with a stride of 16 there are five members holding two values
    // each.
    const PeltaBlock bgzf = testing::add_int64(file, values, {.compression = Compression::Bgzf, .bgzf_stride = 16});
    struct Case {
        std::vector<std::int64_t> index;
        std::int64_t start;
        std::string message;
    };
    // The start matters in the case {16, 0, 30}: element 5 is byte 40, and 40 / 16 gives member 2,
    // while two offsets cover members 0 and 1. With {16} there is a stride but no offset, so even
    // member 0 is missing. 65537 is the first stride above the allowed range.
    const Case cases[] = {
        {{}, 0, "BGZF block index is empty"},
        {{0, 0}, 0, "BGZF block index has stride 0, outside [1, 65536]"},
        {{-16, 0}, 0, "BGZF block index has stride -16, outside [1, 65536]"},
        {{65537, 0}, 0, "BGZF block index has stride 65537, outside [1, 65536]"},
        {{16}, 0, "BGZF block index of 1 entries has no member 0"},
        {{16, 0, 30}, 5, "BGZF block index of 3 entries has no member 2"},
        {{16, -4}, 0, "BGZF block index gives member 0 the negative offset -4"},
    };
    std::vector<PeltaBlock> blocks;
    for (const Case& c : cases) {
        // The copy has its own Index, so each case can replace it while the compressed data stays
        // shared. All replacements are added before the file is written below.
        PeltaBlock b = bgzf;
        *b.Index = testing::add_int64(file, c.index);
        blocks.push_back(std::move(b));
    }
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].message);
        // The count is 1 because an empty range would return before the index is checked.
        testsupport::expect_error_exact<Error>([&] { r.read_block_range(blocks[i], cases[i].start, 1); },
                                               cases[i].message);
    }
    // An index pointing into the middle of a member: the codec refuses it.
    PeltaBlock shifted = bgzf;
    // A copied builder keeps the earlier blocks at their offsets, so the old Start stays valid
    // while the new index is appended.
    PeltaFileBuilder file2 = file;
    *shifted.Index = testing::add_int64(file2, std::vector<std::int64_t>{16, 3});
    const PeltaRawReader r2 = open_raw(file2, dir, "shifted.bin");
    // The index sends the reader to offset 3, inside the first member, where no member header
    // begins. The codec's exception must arrive as this reader's DecodeError.
    testsupport::expect_error<DecodeError>([&] { r2.read_block_range(shifted, 0, 1); }, "bgzf");
}

TEST(BlockErrors, SizesBeyondTheFileFailWithoutAllocating) {
    PeltaFileBuilder file{testing::kReaderFile};
    const std::vector<std::int64_t> values = ramp<std::int64_t>(10, 1);
    const PeltaBlock plain = testing::add_int64(file, values);
    const PeltaBlock gz = testing::add_int64(file, values, {.compression = Compression::Gzip});
    const PeltaBlock bgzf = testing::add_int64(file, values, {.compression = Compression::Bgzf, .bgzf_stride = 16});
    const testsupport::TempDir dir;
    const PeltaRawReader r = open_raw(file, dir);
    // End is not consulted, so a block may run into the bytes after it; but
    // never further than the file (or, compressed, its largest expansion).
    for (const PeltaBlock* b : {&plain, &gz, &bgzf}) {
        // The counts fail in different ways. 2^40 int64 values are 2^43 bytes, a valid number far
        // above what the file can yield. 2^61 values would be 2^64 bytes, the first count whose
        // product no longer fits 64 bits, and the largest int64 overflows as well.
        for (const std::int64_t n :
             {std::int64_t(1) << 40, std::int64_t(1) << 61, std::numeric_limits<std::int64_t>::max()}) {
            SCOPED_TRACE(n);
            PeltaBlock big = *b;
            big.ArraySize = n;
            testsupport::expect_error<UnexpectedEofError>([&] { r._read_entire_block(big); }, "unexpected end of file");
            big.Kind = 24;
            // With fields of 2^30 bytes even the smallest count gives 2^70 bytes, so for strings
            // all three counts end at the overflow check on count times width.
            big.ArrayWidth = 1 << 30;
            testsupport::expect_error<UnexpectedEofError>([&] { r._read_entire_block(big); }, "unexpected end of file");
        }
    }
    // This is 2^61 - 1, the largest element number whose byte offset at 8 bytes each, 2^64 - 8,
    // still fits in 64 bits. The first read below passes the multiplication and fails on the
    // position in the file.
    const std::int64_t far = std::numeric_limits<std::int64_t>::max() / 4;
    testsupport::expect_error<UnexpectedEofError>([&] { r.read_block_range(plain, far, 1); }, "unexpected end of file");
    // Twice that number overflows in the multiplication itself, which must be reported as an end
    // of file and not wrap to a small, valid offset.
    testsupport::expect_error<UnexpectedEofError>([&] { r.read_block_range(plain, far * 2, 1); },
                                                  "unexpected end of file");
    testsupport::expect_error<UnexpectedEofError>(
        [&] { r.read_block_range(plain, 0, std::numeric_limits<std::int64_t>::max()); }, "unexpected end of file");
    // The offset 2^64 - 8 divided by 16 gives member 2^60 - 1, the number in the message. The
    // index has six entries: the stride and five offsets.
    testsupport::expect_error_exact<Error>([&] { r.read_block_range(bgzf, far, 1); },
                                           "BGZF block index of 6 entries has no member 1152921504606846975");
    // 2^60 - 1 values are 2^63 - 8 bytes. Nothing overflows, so it is the bound on the decoded
    // size that refuses the read before memory is reserved.
    testsupport::expect_error<UnexpectedEofError>(
        [&] { r.read_block_range(bgzf, 0, std::numeric_limits<std::int64_t>::max() / 8); }, "unexpected end of file");
}

TEST(BlockErrors, CorruptAndTruncatedStreams) {
    PeltaFileBuilder file{testing::kReaderFile};
    std::vector<std::int64_t> values(4000);
    std::iota(values.begin(), values.end(), 0);
    const PeltaBlock gz = testing::add_int64(file, values, {.compression = Compression::Gzip});
    // The 32000 bytes fill seven members of 4096 and part of an eighth.
    const PeltaBlock bgzf = testing::add_int64(file, values, {.compression = Compression::Bgzf, .bgzf_stride = 4096});
    const testsupport::TempDir dir;
    {
        PeltaFileBuilder flipped = file;
        // Changes one byte inside each compressed stream; the copy leaves the original builder
        // intact.
        flipped.mutable_bytes()[static_cast<std::size_t>(gz.Start) + 40] ^= 0x55;
        flipped.mutable_bytes()[static_cast<std::size_t>(bgzf.Start) + 40] ^= 0x55;
        const PeltaRawReader r = open_raw(flipped, dir, "flipped.bin");
        testsupport::expect_error<DecodeError>([&] { r._read_entire_block(gz); }, "gzip");
        // A whole BGZF read goes through the gzip stream and so reports a gzip error, while the
        // range read below uses the BGZF reader and names bgzf.
        testsupport::expect_error<DecodeError>([&] { r._read_entire_block(bgzf); }, "gzip");
        // Elements 10 to 14 are bytes 80 to 119 of the first member, the one that holds the
        // changed byte.
        testsupport::expect_error<DecodeError>([&] { r.read_block_range(bgzf, 10, 5); }, "bgzf");
    }
    {
        // The gzip block gets a file of its own so that it comes last; cutting 100 bytes then
        // removes the tail of its stream and not of some later block.
        PeltaFileBuilder cut{testing::kReaderFile};
        const PeltaBlock g = testing::add_int64(cut, values, {.compression = Compression::Gzip});
        cut.mutable_bytes().resize(cut.mutable_bytes().size() - 100);
        const PeltaRawReader r = open_raw(cut, dir, "cut.bin");
        testsupport::expect_error_exact<UnexpectedEofError>([&] { r._read_entire_block(g); },
                                                            "unexpected end of file: gzip stream ends inside a member");
    }
    {
        // A JSON block at the end of the file that holds fewer bytes than its
        // ArraySize: the bytes there are, without error.
        PeltaFileBuilder short_json{testing::kReaderFile};
        PeltaBlock j = testing::add_json(short_json, R"({"a":1})", 25, {});
        // Seven bytes are stored and 100 are declared.
        j.ArraySize = 100;
        const PeltaRawReader r = open_raw(short_json, dir, "short.bin");
        const std::vector<std::uint8_t> expected = {'{', '"', 'a', '"', ':', '1', '}'};
        EXPECT_EQ(*r._read_entire_block(j).get_if<Tag::Bytes>(), expected);
        // Tolerating a short stream does not extend to the compression code, which is checked
        // before anything is decoded.
        j.CompressionType = 3;
        testsupport::expect_error<Error>([&] { r._read_entire_block(j); }, "Unhandled compression type: 3");
    }
}

// Checks the reader against BGZF data that the test fixture did not produce. It needs bgzip on the
// path and a shell, and is skipped where the program is not found.
TEST(BlockReads, ReadsStreamsOfTheRealBgzipTool) {
    if (std::system("command -v bgzip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "bgzip is not installed";
    }
    const testsupport::TempDir dir;
    std::vector<std::int64_t> values(100000);
    // The fixed seed gives the same values on every run.
    std::mt19937_64 rng(7);
    for (auto& v : values) {
        v = static_cast<std::int64_t>(rng() % 1000);
    }
    const std::vector<std::uint8_t> raw = peltakit::codec::EncodeLittleEndian<std::int64_t>(values);
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before bgzip reads it.
        std::ofstream(dir / "raw.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    }
    const std::string command = "bgzip -c " + (dir / "raw.bin").string() + " > " + (dir / "raw.bin.gz").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir / "raw.bin.gz", std::ios::binary);
    const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Embed the tool's members as a BGZF block, with an index found by
    // walking the members.
    PeltaFileBuilder file{testing::kReaderFile};
    // The descriptor is filled in by hand because the builder did not compress this block: kind 6
    // is int64 and compression 2 is BGZF.
    PeltaBlock block;
    block.Kind = 6;
    block.ArraySize = static_cast<std::int64_t>(values.size());
    block.CompressionType = 2;
    block.Start = static_cast<std::int64_t>(file.AppendBytes(stream));
    block.End = block.Start + static_cast<std::int64_t>(stream.size());
    std::vector<std::int64_t> index;
    std::uint64_t at = 0;
    // Walks the stream member by member, advancing by the compressed size. The first entry pushed
    // is the uncompressed size of the first member, used as the stride, followed by every member's
    // offset from the start of the stream. One stride can serve the whole block because bgzip
    // fills its members equally, up to the last one with data.
    while (at < stream.size()) {
        const auto info = peltakit::codec::ParseBgzfMember(std::span(stream).subspan(at), at);
        if (index.empty()) {
            index.push_back(info.data_size);
        }
        index.push_back(static_cast<std::int64_t>(at));
        at += info.size;
    }
    ASSERT_GT(index.size(), 3u); // several members
    block.Index = std::make_unique<PeltaBlock>(testing::add_int64(file, index));
    const PeltaRawReader r = open_raw(file, dir);
    EXPECT_EQ(*r._read_entire_block(block).get_if<Tag::Int64>(), values);
    // bgzip puts 65280 bytes in a full member, which is 8160 int64 values. The ranges thus lie
    // inside the first member, cross into the second, cover exactly the second, and end at the
    // last value of the block.
    for (const auto& [s, c] : {std::pair{0, 10}, std::pair{8150, 20}, std::pair{8160, 8160}, std::pair{99990, 10}}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(*r.read_block_range(block, s, c).get_if<Tag::Int64>(),
                  std::vector<std::int64_t>(values.begin() + s, values.begin() + s + c));
    }
}

TEST(StringArray, SplitsFieldsAtTheirFirstNul) {
    struct Case {
        std::string bytes;
        std::int64_t width;
        std::vector<std::string> texts;
    };
    // Texts with embedded NULs are built with an explicit length, since a string made from the
    // bare literal would stop at the first NUL. A field without a NUL uses its full width, and
    // three bytes at width 4 make no field at all.
    const Case cases[] = {
        {std::string("ab\0c\0", 5), 5, {"ab"}},
        {"abcd", 4, {"abcd"}},
        {std::string("abcdxy\0\0", 8), 4, {"abcd", "xy"}},
        {"abc", 4, {}},
        {std::string("a\0b\0c", 5), 2, {"a", "b"}}, // the incomplete last field is dropped
        {"", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(PeltaRawReader::_read_string_array(std::span(p, c.bytes.size()), c.width), c.texts);
    }
    const std::string bad("ok\0\0\xff\x41\0\0", 8);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bad.data());
    // The second field starts with a byte that cannot begin a UTF-8 sequence. The position in the
    // message counts from the start of that field, so it is 0 and not 4, and the fields are
    // numbered from 0.
    testsupport::expect_error_exact<DecodeError>(
        [&] { PeltaRawReader::_read_string_array(std::span(p, bad.size()), 4); },
        "invalid utf-8 sequence at byte 0 of string field 1");
    // A bad byte after the NUL is ignored.
    const std::string after("ok\0\xff", 4);
    // Only the text before the first NUL is checked, so whatever a writer left in the padding
    // cannot make a field fail.
    EXPECT_EQ(PeltaRawReader::_read_string_array(
                  std::span(reinterpret_cast<const std::uint8_t*>(after.data()), after.size()), 4),
              std::vector<std::string>{"ok"});
}

} // namespace
} // namespace vantu::pelta
