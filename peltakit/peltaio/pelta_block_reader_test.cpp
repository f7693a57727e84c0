/*
 * Tests the raw and BGZF streams through PeltaReader on files built for each test. A test adds
 * blocks to the fixture's builder, calls Open to finish and write the file, and then asks the
 * reader for streams. The cases cover reads that meet the end of a block, seeks from all three
 * origins, use after Close, and descriptors that must be refused. Error texts are compared too, so
 * rewording a message in the streams breaks these tests.
 */
#include "peltakit/peltaio/pelta_block_reader.h"

#include "peltakit/peltaio/block_kind.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/pelta_reader.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <numeric>

namespace peltakit::peltaio {
namespace {

using testing::Compression;
using testing::PeltaFileBuilder;
using testing::SectionObject;

// The i / 300 term makes BGZF members differ. 65280 is a multiple of 256, so i * 7 alone would
// give the same bytes in every full member and a read from the wrong one would pass. With it, byte
// 17 is 119 but byte 65297 is 80.
std::vector<std::uint8_t> Pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>((i * 7 + i / 300) & 0xff);
    }
    return v;
}

/// Reads a stream to its end in pieces of `piece` bytes.
std::vector<std::uint8_t> Drain(PeltaBlockReader& stream, std::size_t piece) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(piece);
    while (true) {
        const BlockReadResult r = stream.Read(buffer);
        // Appended before EndOfData is looked at, because the last bytes may arrive together with
        // it. Only Count bytes are taken; the rest of the buffer may hold data from an earlier
        // read.
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.Count));
        if (r.EndOfData) {
            return out;
        }
        // Without this a stream that returns nothing and never reports the end would loop forever.
        // ADD_FAILURE does not stop the test, hence the return.
        if (r.Count == 0) {
            ADD_FAILURE() << "no progress without end of data";
            return out;
        }
    }
}

// Blocks go into the section that the constructor begins, so a test must add them all before it
// calls Open, which ends the section and writes the file.
class BlockStreamTest : public ::testing::Test {
protected:
    BlockStreamTest() { my_builder.BeginSection(); }
    std::unique_ptr<PeltaReader> Open() {
        // Trailing bytes after the blocks: a stream must never deliver them.
        my_builder.AppendBytes(std::vector<std::uint8_t>(100, 0xee));
        my_builder.EndSection(SectionObject());
        my_builder.WriteTo(my_dir / "streams.pelta");
        return std::make_unique<PeltaReader>((my_dir / "streams.pelta").string(), false);
    }
    testsupport::TempDir my_dir;
    PeltaFileBuilder my_builder;
};

TEST_F(BlockStreamTest, RawStreamEndsAtTheBlockEnd) {
    const std::vector<std::uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const PeltaBlock block = PeltaBlock::FromJson(my_builder.AddBlock(ten, KindBytes, 10, 0, Compression::Raw));
    auto reader = Open();
    auto stream = reader->GetPeltaBlockReader(block);
    reader->Close(); // the stream has its own handle

    std::vector<std::uint8_t> buffer(4);
    // 6 + 4 is exactly the block's length, the case where the read must report the end without a
    // further call.
    EXPECT_EQ(stream->Seek(6, SeekStart), 6);
    BlockReadResult r = stream->Read(buffer);
    EXPECT_EQ(r.Count, 4u);
    EXPECT_TRUE(r.EndOfData); // data and end of data together
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{6, 7, 8, 9}));
    r = stream->Read(buffer);
    EXPECT_EQ(r.Count, 0u);
    EXPECT_TRUE(r.EndOfData);

    // Having reported the end does not stick: after a seek back the stream delivers data again.
    EXPECT_EQ(stream->Seek(0, SeekStart), 0);
    r = stream->Read(buffer);
    EXPECT_EQ(r.Count, 4u);
    EXPECT_FALSE(r.EndOfData);
    // The read above left the position at 4, so 4 + 2 = 6. The next line counts from the end: 10 -
    // 3 = 7.
    EXPECT_EQ(stream->Seek(2, SeekCurrent), 6);
    EXPECT_EQ(stream->Seek(-3, SeekEnd), 7);
    // The end itself is a valid target, and draining from there yields nothing.
    EXPECT_EQ(stream->Seek(10, SeekStart), 10);
    EXPECT_EQ(Drain(*stream, 3), std::vector<std::uint8_t>{});

    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(11, SeekStart); }, "Seek: seek to after block end");
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(-1, SeekStart); },
                                                "Seek: seek to before block start");
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(1, SeekEnd); }, "Seek: seek to after block end");
    // Start + 10 + INT64_MAX does not fit in 64 bits, so this takes the overflow path and must
    // still name the right side.
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(INT64_MAX, SeekCurrent); },
                                                "Seek: seek to after block end");
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(0, 3); }, "Seek: invalid whence");
    // The refused seeks must leave the stream usable, so the whole block is read once more.
    EXPECT_EQ(stream->Seek(0, SeekStart), 0);
    EXPECT_EQ(Drain(*stream, 3), ten);

    stream->Close();
    testsupport::expect_error_exact<PeltaError>([&] { stream->Close(); }, "invalid argument");
    testsupport::expect_error_exact<PeltaError>([&] { stream->Read(buffer); }, "invalid argument");
}

TEST_F(BlockStreamTest, BgzfStreamDeliversExactlyTheBlockData) {
    // 197074 bytes: three full strides of 65280 and a last member of 1234.
    const std::vector<std::uint8_t> data = Pattern(3 * 65280 + 1234);
    const PeltaBlock block = PeltaBlock::FromJson(
        my_builder.AddBlock(data, KindBytes, static_cast<std::int64_t>(data.size()), 0, Compression::Bgzf));
    // Exactly one stride long, for the seek to the end further down.
    const std::vector<std::uint8_t> whole = Pattern(65280);
    const PeltaBlock exact = PeltaBlock::FromJson(my_builder.AddBlock(whole, KindUint8, 65280, 0, Compression::Bgzf));
    auto reader = Open();

    auto stream = reader->GetPeltaBlockReader(block);
    // The index block follows the data; the stream stops before it.
    EXPECT_EQ(Drain(*stream, 10000), data);
    // A zero move from the current position reports where the stream stands.
    EXPECT_EQ(stream->Seek(0, SeekCurrent), static_cast<std::int64_t>(data.size()));

    // Lands 17 bytes into the second member. The read of 65280 bytes then takes the 65263 left
    // there and 17 from the third.
    EXPECT_EQ(stream->Seek(65280 + 17, SeekStart), 65280 + 17);
    std::vector<std::uint8_t> buffer(65280);
    BlockReadResult r = stream->Read(buffer);
    EXPECT_EQ(r.Count, buffer.size());
    EXPECT_FALSE(r.EndOfData);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + 65280 + 17));
    // Position 197064, which is 1224 bytes into the last member. The buffer is far larger than the
    // 10 bytes left, so the read must be capped.
    EXPECT_EQ(stream->Seek(-10, SeekEnd), static_cast<std::int64_t>(data.size()) - 10);
    r = stream->Read(buffer);
    EXPECT_EQ(r.Count, 10u);
    EXPECT_TRUE(r.EndOfData);
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(1, SeekEnd); }, "Seek: seek to after block end");
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(-1, SeekStart); },
                                                "Seek: seek to before block start");
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(0, -1); }, "Seek: invalid whence");

    // Sought to exactly LastByte while it is a whole number of strides: at the end.
    auto exact_stream = reader->GetPeltaBlockReader(exact);
    // An index lookup at 65280 would lead back to the start of the member, so the stream has to
    // notice the end by its own offset.
    EXPECT_EQ(exact_stream->Seek(0, SeekEnd), 65280);
    r = exact_stream->Read(buffer);
    EXPECT_EQ(r.Count, 0u);
    EXPECT_TRUE(r.EndOfData);
    // The seek to the end left the decompressor alone; this one must position it again before data
    // is read.
    EXPECT_EQ(exact_stream->Seek(0, SeekStart), 0);
    EXPECT_EQ(Drain(*exact_stream, 4096), whole);

    stream->Close();
    testsupport::expect_error_exact<PeltaError>([&] { stream->Close(); }, "invalid argument");
    // Seek on a closed BGZF stream is refused because Close has dropped the decompressor.
    testsupport::expect_error_exact<PeltaError>([&] { stream->Seek(0, SeekStart); }, "invalid argument");
}

TEST_F(BlockStreamTest, BgzfStreamShorterThanItsArraySizeFails) {
    const std::vector<std::uint8_t> data = Pattern(1000);
    PeltaBlock block = PeltaBlock::FromJson(my_builder.AddBlock(data, KindBytes, 1000, 0, Compression::Bgzf));
    // Claims twice the data that the members hold. The read is capped at 2000 bytes, gets 1000 and
    // must throw instead of passing the shortage off as a normal end.
    block.ArraySize = 2000;
    auto reader = Open();
    auto stream = reader->GetPeltaBlockReader(block);
    std::vector<std::uint8_t> buffer(5000);
    testsupport::expect_error<UnexpectedEndOfDataError>([&] { stream->Read(buffer); },
                                                        "ends after 1000 of its 2000 bytes");
}

TEST_F(BlockStreamTest, RefusesBlocksThatCannotBeStreamed) {
    const std::vector<std::uint8_t> data = Pattern(100);
    const PeltaBlock gz = PeltaBlock::FromJson(my_builder.AddBlock(data, KindBytes, 100, 0, Compression::Gzip));
    // BGZF is a compression that can be streamed, so the refusal expected for this block names its
    // Kind instead.
    const PeltaBlock json = PeltaBlock::FromJson(my_builder.AddJson({{"k", 1}}, KindJSONRecord, Compression::Bgzf));
    PeltaBlock no_index = PeltaBlock::FromJson(my_builder.AddBlock(data, KindBytes, 100, 0, Compression::Bgzf));
    no_index.Index.reset();
    // Copied while Index is empty, then given a raw int32 block as its index. The error expected
    // is the same as for no index at all.
    PeltaBlock bad_index = no_index;
    bad_index.Index = std::make_unique<PeltaBlock>(
        PeltaBlock::FromJson(my_builder.AddArray(std::vector<std::int32_t>{1}, KindInt32, Compression::Raw)));
    auto reader = Open();
    testsupport::expect_error_exact<PeltaError>([&] { reader->GetPeltaBlockReader(gz); },
                                                "cannot generate block reader for block's compression type");
    PeltaBlock other = gz;
    // 9 is none of the known compression types and must be refused with the same message as gzip.
    other.CompressionType = 9;
    testsupport::expect_error_exact<PeltaError>([&] { reader->GetPeltaBlockReader(other); },
                                                "cannot generate block reader for block's compression type");
    testsupport::expect_error_exact<UnrecognizedFormatError>([&] { reader->GetPeltaBlockReader(json); },
                                                             "Unrecognized format error: Unrecognized Kind: 25");
    testsupport::expect_error<InvalidBlockError>([&] { reader->GetPeltaBlockReader(no_index); },
                                                 "needs a non-empty index");
    testsupport::expect_error<InvalidBlockError>([&] { reader->GetPeltaBlockReader(bad_index); },
                                                 "needs a non-empty index");
    // Made raw because gzip would be refused for its compression type; this way the reversed
    // bounds are what fails.
    PeltaBlock reversed = gz;
    reversed.CompressionType = 0;
    reversed.End = reversed.Start - 1;
    testsupport::expect_error<InvalidBlockError>([&] { reader->GetPeltaBlockReader(reversed); }, "before Start");
}

} // namespace
} // namespace peltakit::peltaio
