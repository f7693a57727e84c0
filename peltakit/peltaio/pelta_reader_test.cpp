/*
 * Builds small Pelta containers in memory, writes them to a temporary folder and opens them with
 * PeltaReader, checking what opening accepts, what it refuses and what the open reader returns.
 * PeltaFileBuilder records the layout it produced (header offsets, signed range p1 to p2, index
 * start), so expectations and byte edits are taken from that record, not from fixed positions.
 * Tests damage a copy of the bytes, or set odd header fields through SectionOptions, and then
 * match the exception type and its text. The verdict cache and its counter are shared by the whole
 * process, so the cache tests compare counts with a value taken just before.
 */
#include "peltakit/peltaio/pelta_reader.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/peltaio/verified_readers.h"
#include "peltakit/testing/pelta_file_builder.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <numeric>

namespace peltakit::peltaio {
namespace {

using testing::Compression;
using testing::PeltaFileBuilder;
using testing::SectionObject;
using testing::SectionOptions;

// Bytes count 1, 2, 3 and so on, wrapping at 256: index 254 holds 255, index 255 holds 0, index
// 256 holds 1. Neighbouring bytes therefore differ, so a copy shifted by one position would not
// compare equal.
std::vector<std::uint8_t> Iota(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

/// A one-section file with `data_bytes` of data blocks.
PeltaFileBuilder OneSection(std::size_t data_bytes = 1000, const SectionOptions& options = {}) {
    PeltaFileBuilder b;
    b.BeginSection();
    // The element count equals the byte count here, so 1000 data bytes are described as 1000
    // elements.
    b.AddBlock(Iota(data_bytes), 28, static_cast<std::int64_t>(data_bytes), 0, Compression::Raw);
    b.EndSection(SectionObject(), options);
    return b;
}

// googletest constructs a new fixture for each test, so the default file name can be reused across
// tests. Two writes under one name within a test replace the file, which the replacement test
// relies on; tests that need several files side by side pass their own names.
class PeltaReaderTest : public ::testing::Test {
protected:
    std::string Write(const PeltaFileBuilder& b, const std::string& name = "data.pelta") {
        const auto path = my_dir / name;
        b.WriteTo(path);
        return path.string();
    }
    std::string Write(const testing::Bytes& bytes, const std::string& name = "data.pelta") {
        const auto path = my_dir / name;
        testing::WriteFile(path, bytes);
        return path.string();
    }
    testsupport::TempDir my_dir;
};

// A last header may give the end of the file as its next offset, or -1. Both must end the chain
// after one section and give the same immutable length: the first from the offset itself, the
// second from the file size.
TEST_F(PeltaReaderTest, OpensASingleSectionWithEitherLastOffset) {
    for (const auto next : {SectionOptions::Next::End, SectionOptions::Next::None}) {
        SCOPED_TRACE(static_cast<int>(next));
        SectionOptions options;
        options.next = next;
        const PeltaFileBuilder b = OneSection(1000, options);
        PeltaReader reader(Write(b), false);
        ASSERT_EQ(reader.NumSections(), 1);
        const PeltaHeader& h = reader.GetHeader(0);
        EXPECT_EQ(h.BlockOffset, 4096);
        EXPECT_EQ(h.NextHeaderOffset, next == SectionOptions::Next::None ? -1 : b.size());
        EXPECT_EQ(reader.GetImmutableBytesLength(), b.size());
        EXPECT_EQ(reader.CurrentOffset(), 0);
        EXPECT_EQ(reader.GetPipelineFileVersion().String(), "6.3.0");
        const std::vector<std::uint8_t> section = reader.GetSectionBytes(0);
        EXPECT_EQ(std::string(section.begin(), section.end()), SectionObject().dump());
        EXPECT_EQ(reader.HeaderTexts()[0], b.sections()[0].header_text);
    }
}

TEST_F(PeltaReaderTest, WalksTheChainInOrderAndPicksTheLatestVersion) {
    PeltaFileBuilder b;
    // The order tells the two version queries apart. The highest is neither first nor last: the
    // release 6.3.0+build.7 ranks above its pre-release 6.3.0-rc.1 and above 6.2.9, while the
    // pipeline version must stay at header 0's 3.1.1.
    const std::vector<std::string> versions = {"3.1.1", "6.3.0-rc.1", "6.3.0+build.7", "6.2.9"};
    for (const std::string& v : versions) {
        b.BeginSection();
        b.AddBlock(Iota(10), 28, 10, 0, Compression::Raw);
        SectionOptions options;
        options.version = v;
        b.EndSection(SectionObject("uuid-" + v, v), options);
    }
    PeltaReader reader(Write(b), true);
    ASSERT_EQ(reader.NumSections(), 4);
    for (std::int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reader.HeaderOffsets()[static_cast<std::size_t>(i)],
                  b.sections()[static_cast<std::size_t>(i)].header_offset);
        const auto bytes = reader.GetSectionBytes(i);
        EXPECT_EQ(nlohmann::json::parse(bytes)["Uuid"], "uuid-" + versions[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(reader.GetLatestVersion().String(), "6.3.0+build.7");
    EXPECT_EQ(reader.GetPipelineFileVersion().String(), "3.1.1");
    // Section 0 ends where section 1's header starts, so the later sections do not count towards
    // the immutable length.
    EXPECT_EQ(reader.GetImmutableBytesLength(), b.sections()[1].header_offset);
    testsupport::expect_error_exact<PeltaError>([&] { reader.GetSectionBytes(4); }, "section 4 outside [0, 4)");
    testsupport::expect_error<PeltaError>([&] { reader.GetHeader(-1); }, "outside [0, 4)");
}

// A next offset that was already visited must end the walk without an error and without adding the
// header again; otherwise opening would loop forever. With three sections and a link back to 1,
// the reader visits 0, 1, 2 and stops at a count of 3.
TEST_F(PeltaReaderTest, AChainThatPointsBackEndsThere) {
    struct Case {
        const char* name;
        int sections;
        int loop_to; // section whose header the last one points back at
    };
    for (const Case& c : {Case{"back to 0", 2, 0}, Case{"back to itself", 2, 1}, Case{"back to 1", 3, 1}}) {
        SCOPED_TRACE(c.name);
        PeltaFileBuilder b;
        for (int s = 0; s < c.sections; ++s) {
            b.BeginSection();
            b.AddBlock(Iota(5), 28, 5, 0, Compression::Raw);
            SectionOptions options;
            if (s == c.sections - 1) {
                options.next = SectionOptions::Next::Explicit;
                // A section's header starts where the previous section ends.
                options.next_offset = c.loop_to == s ? b.sections().back().end
                                                     : b.sections()[static_cast<std::size_t>(c.loop_to)].header_offset;
            }
            b.EndSection(SectionObject(), options);
        }
        PeltaReader reader(Write(b), true);
        EXPECT_EQ(reader.NumSections(), c.sections);
    }
}

TEST_F(PeltaReaderTest, RefusesBrokenContainers) {
    // An unfinished section: the previous header points at a NUL slot.
    PeltaFileBuilder nul = OneSection();
    nul.AppendNulSlot();
    // The slot starts with a NUL, so the header text is found but empty. The failure therefore
    // comes from parsing and not from a missing terminator, unlike the two cut files below.
    testsupport::expect_error<PeltaFormatError>([&] { PeltaReader(Write(nul, "nul.pelta"), false); },
                                                "invalid header JSON");

    // The file ends inside the second header's text.
    PeltaFileBuilder two = OneSection();
    two.BeginSection();
    two.EndSection(SectionObject());
    testing::Bytes cut = two.bytes();
    // Section 0 stays whole, so the walk gets past it and runs out of bytes 20 into the second
    // header.
    cut.resize(static_cast<std::size_t>(two.sections()[1].header_offset + 20));
    testsupport::expect_error<EndOfFileError>([&] { PeltaReader(Write(cut, "cut.pelta"), false); },
                                              "has no terminating NUL byte");

    // The file ends inside the first header.
    testing::Bytes tiny = OneSection().bytes();
    tiny.resize(30);
    testsupport::expect_error<EndOfFileError>([&] { PeltaReader(Write(tiny, "tiny.pelta"), false); },
                                              "the header at offset 0");

    // A chain offset that cannot be positioned.
    SectionOptions negative;
    negative.next = SectionOptions::Next::Explicit;
    // -1 would mean that no section follows; -5 is taken as a real position and fails when the
    // reader seeks there.
    negative.next_offset = -5;
    testsupport::expect_error<PeltaIoError>([&] { PeltaReader(Write(OneSection(10, negative), "neg.pelta"), false); },
                                            "seek ");

    // A malformed version.
    SectionOptions bad_version;
    // Semantic versions need three numbers, and this one has two.
    bad_version.version = "6.3";
    testsupport::expect_error<SemanticVersionError>(
        [&] { PeltaReader(Write(OneSection(10, bad_version), "ver.pelta"), false); }, "invalid semantic version");

    testsupport::expect_error<PeltaIoError>([&] { PeltaReader((my_dir / "missing").string(), false); },
                                            "open " + (my_dir / "missing").string() + ": No such file or directory");

    // Dataset and fragments paths come from requests: a FIFO without a writer,
    // a device and a folder are refused at once instead of holding the worker.
    const std::string fifo = (my_dir / "fifo.pelta").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), my_dir.path().string()}) {
        SCOPED_TRACE(path);
        testsupport::expect_error_exact<PeltaIoError>([&] { PeltaReader(path, false); },
                                                      "open " + path + ": not a regular file");
    }
}

TEST_F(PeltaReaderTest, SignatureCoversExactlyTheDataBlocks) {
    const PeltaFileBuilder good = OneSection(1000);
    const testing::SectionLayout& s = good.sections()[0];
    // Confirms that the signed range is as long as the data block, so p1 and p2 - 1 below really
    // are its first and last bytes.
    ASSERT_EQ(s.p2 - s.p1, 1000);
    struct Case {
        const char* name;
        std::int64_t offset;
        bool verifies;
    };
    // The mode's first digit within the header text.
    const std::int64_t mode_digit = static_cast<std::int64_t>(s.header_text.find("\"mode\":4242") + 7);
    for (const Case& c : {Case{"first data byte", s.p1, false}, Case{"last data byte", s.p2 - 1, false},
                          Case{"index block byte", s.index_start + 20, true}, Case{"header byte", mode_digit, true}}) {
        SCOPED_TRACE(c.name);
        testing::Bytes bytes = good.bytes();
        if (c.offset == mode_digit) {
            // A chosen digit is written because a flipped byte could break the JSON, and opening
            // would then fail for a reason other than the signature. The mode becomes 5242 and the
            // file still verifies.
            bytes[static_cast<std::size_t>(c.offset)] = '5'; // still valid JSON
        } else {
            testing::FlipByte(bytes, c.offset);
        }
        const std::string path = Write(bytes, std::string("flip-") + std::to_string(c.offset));
        if (c.verifies) {
            EXPECT_NO_THROW(PeltaReader(path, true));
        } else {
            testsupport::expect_error_exact<FileSequenceError>([&] { PeltaReader(path, true); },
                                                               "FileSequenceError: 4242");
        }
    }
}

// The signed range stops at 32 * 1048576 = 33554432 bytes even though the block holds 40 MiB. A
// change 33 MiB in goes unnoticed by the signature, while one 1 MiB in is caught. The second file
// carries both changes, and the first file shows that the later one alone does not matter.
TEST_F(PeltaReaderTest, SignatureCoversAtMost32MiB) {
    const std::size_t size = std::size_t{40} << 20;
    const PeltaFileBuilder big = OneSection(size);
    const testing::SectionLayout& s = big.sections()[0];
    EXPECT_EQ(s.p2 - s.p1, 33554432);
    testing::Bytes bytes = big.bytes();
    testing::FlipByte(bytes, s.p1 + (std::int64_t{33} << 20));
    EXPECT_NO_THROW(PeltaReader(Write(bytes, "after.pelta"), true));
    testing::FlipByte(bytes, s.p1 + (std::int64_t{1} << 20));
    EXPECT_THROW(PeltaReader(Write(bytes, "inside.pelta"), true), FileSequenceError);
}

TEST_F(PeltaReaderTest, RefusesSignaturesThatCannotMatch) {
    struct Case {
        const char* name;
        SectionOptions options;
    };
    std::vector<Case> cases(5);
    cases[0].name = "another key";
    cases[0].options.key = testing::Key{42};
    cases[1].name = "p2 below p1";
    cases[1].options.p1 = 4106;
    cases[1].options.p2 = 4096;
    // This is the correct HMAC of empty input. If a backward range were treated as empty, the
    // signature would match, so the refusal has to come from the range itself. The negative case
    // uses the same digest with a range of length zero.
    cases[1].options.timestamp = testing::HmacSha256Hex(testing::TestSigningKey(), {});
    cases[2].name = "negative p1";
    cases[2].options.p1 = -10;
    cases[2].options.p2 = -10;
    cases[2].options.timestamp = testing::HmacSha256Hex(testing::TestSigningKey(), {});
    cases[3].name = "unsigned";
    cases[3].options.sign = false;
    cases[4].name = "upper-case digits";
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "upper-case digits") {
            // The digest comes from a file with the same 100 data bytes, so only the letter case
            // differs from a matching signature. The comparison must be of the exact text.
            const std::string lower = OneSection(100).sections()[0].timestamp;
            std::string upper = lower;
            for (char& ch : upper) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            c.options.timestamp = upper;
        }
        // A mode set just for these files shows that the error carries header 0's value.
        c.options.mode = 17;
        const std::string path = Write(OneSection(100, c.options), std::string("sig-") + c.name);
        // Verification is not forced, yet the check still runs because no verdict is cached for
        // these new files.
        testsupport::expect_error_exact<FileSequenceError>([&] { PeltaReader(path, false); }, "FileSequenceError: 17");
    }
}

TEST_F(PeltaReaderTest, CachesVerdictsPerFileVersion) {
    const std::string path = Write(OneSection(500), "cached.pelta");
    const std::uint64_t before = SectionVerificationCount();
    PeltaReader(path, false).Close();
    EXPECT_EQ(SectionVerificationCount(), before + 1);
    PeltaReader(path, false).Close(); // served from the cache
    EXPECT_EQ(SectionVerificationCount(), before + 1);
    PeltaReader(path, true).Close(); // forced
    EXPECT_EQ(SectionVerificationCount(), before + 2);

    // A new modification time (same second or not) means a new check.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    // Moves the time by one nanosecond within the same second. The modulo keeps the field in the
    // range utimensat accepts: 999999999 becomes 0, which is still a different time.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    PeltaReader(path, false).Close();
    EXPECT_EQ(SectionVerificationCount(), before + 3);
    PeltaReader(path, false).Close();
    EXPECT_EQ(SectionVerificationCount(), before + 3);
}

TEST_F(PeltaReaderTest, AFileReplacedWithinTheSameSecondIsVerifiedAgain) {
    const PeltaFileBuilder good = OneSection(500);
    const std::string path = Write(good, "replaced.pelta");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    // Pins the nanoseconds to 100 now and to 200 after the replacement. The seconds, path and size
    // stay equal, so only the nanoseconds can keep the earlier good verdict from being reused.
    times[1].tv_nsec = 100;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    PeltaReader(path, false).Close();

    // Same path, same size, same second; tampered data.
    testing::Bytes tampered = good.bytes();
    testing::FlipByte(tampered, good.sections()[0].p1);
    Write(tampered, "replaced.pelta");
    times[1].tv_nsec = 200;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_THROW(PeltaReader(path, false), FileSequenceError);
    // A negative verdict never skips the check either.
    const std::uint64_t before = SectionVerificationCount();
    EXPECT_THROW(PeltaReader(path, false), FileSequenceError);
    // The same unchanged file is checked again after a failure, so the count rises by one; only
    // successful verdicts save work.
    EXPECT_EQ(SectionVerificationCount(), before + 1);
}

// The data block starts at 4096, so 4096 to 4196 returns its 100 bytes and leaves the offset at
// 4196. Asking for 60 bytes from 10 before the end delivers those 10 first and then throws, with
// the count and the offset matching what was delivered.
TEST_F(PeltaReaderTest, RawCopyRangeCopiesExactlyOrReportsTheShortfall) {
    const PeltaFileBuilder b = OneSection(100);
    PeltaReader reader(Write(b), false);
    std::vector<std::uint8_t> sink;
    const ByteSink append = [&](std::span<const std::uint8_t> bytes) {
        sink.insert(sink.end(), bytes.begin(), bytes.end());
    };

    EXPECT_EQ(reader.RawCopyRange(append, 4096, 4096), 0);
    EXPECT_TRUE(sink.empty());
    EXPECT_EQ(reader.RawCopyRange(append, 4096, 4196), 100);
    EXPECT_EQ(sink, Iota(100));
    EXPECT_EQ(reader.CurrentOffset(), 4196);

    testsupport::expect_error_exact<PeltaError>([&] { reader.RawCopyRange(append, 10, 9); },
                                                "raw copy start after end");
    sink.clear();
    try {
        reader.RawCopyRange(append, b.size() - 10, b.size() + 50);
        ADD_FAILURE() << "no failure";
    } catch (const EndOfFileError& e) {
        EXPECT_EQ(e.count(), 10);
        EXPECT_EQ(sink.size(), 10u);
    }
    EXPECT_EQ(reader.CurrentOffset(), b.size());
    // The start lies before the end, so the order check passes and the negative position is what
    // fails.
    testsupport::expect_error<PeltaIoError>([&] { reader.RawCopyRange(append, -1, 5); }, "seek");
}

// Index 0 exists in this file, so the failure comes from the base version and not from a bad
// index.
TEST_F(PeltaReaderTest, BaseSectionOperationsAreLeftToDatasetReaders) {
    PeltaReader reader(Write(OneSection(10)), false);
    const std::string text = "not implemented -- subclass must impl";
    testsupport::expect_error_exact<PeltaError>([&] { reader.GetSection(0); }, text);
    testsupport::expect_error_exact<PeltaError>([&] { reader.GetImmutableSection(); }, text);
    testsupport::expect_error_exact<PeltaError>([&] { reader.GetMutableSections(); }, text);
}

TEST_F(PeltaReaderTest, ClosingTwiceIsSafeAndReadsFailAfterwards) {
    PeltaFileBuilder b;
    b.BeginSection();
    // The descriptor is kept from the builder, so the read after closing can only fail on the file
    // and not on looking the block up.
    const auto block =
        PeltaBlock::FromJson(b.AddArray<std::int32_t>(std::vector<std::int32_t>{1, 2}, 5, Compression::Raw));
    b.EndSection(SectionObject());
    PeltaReader reader(Write(b), false);
    EXPECT_TRUE(reader.IsOpen());
    reader.Close();
    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    testsupport::expect_error<PeltaIoError>([&] { reader.ReadBlockData(block); }, "Bad file descriptor");
    testsupport::expect_error<PeltaIoError>([&] { reader.RawCopyRange([](auto) {}, 0, 1); }, "Bad file descriptor");
    EXPECT_EQ(reader.NumSections(), 1); // the headers stay known
}

// Opening needs only the headers and the signature, so a section without an index block opens
// normally. The failure appears when its section object is requested.
TEST_F(PeltaReaderTest, HeaderSectionWithoutIndexBlock) {
    SectionOptions options;
    options.index_block = false;
    PeltaReader reader(Write(OneSection(10, options)), false);
    testsupport::expect_error_exact<PeltaError>([&] { reader.GetSectionBytes(0); }, "section 0 has no index block");
}

} // namespace
} // namespace peltakit::peltaio
