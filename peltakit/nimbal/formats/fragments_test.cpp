#include "peltakit/nimbal/formats/fragments.h"
#include "peltakit/nimbal/formats/fragments_multipart.h"
#include "peltakit/nimbal/formats/fragments_test_fixture.h"

#include "peltakit/codec/bgzf.h"
#include "peltakit/codec/codec_error.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace peltakit::nimbal::formats {
namespace {

using test::FragmentsFixture;
using test::TabixFragments;

// ---- Real files made with bgzip and tabix ----

class LocalFragments : public FragmentsFixture {};

TEST_F(LocalFragments, MatchesTabixForRegions) {
    ASSERT_GT(Fixture().Members, 8u) << "the fixture must span several BGZF members";
    const peltaio::PeltaFile file = peltaio::PeltaFile::OpenRead(Fixture().Gz.string());
    struct Case {
        std::string chrom;
        std::int64_t start, end;
    };
    const Case cases[] = {
        {"chr1", 150, 300},           {"chr1", 0, 1000},   {"chr1", 123456, 987654}, {"chr1", 2999000, 4000000},
        {"chr1", 40000000, 50000000}, {"chr2", 0, 600000}, {"chr2", 16383, 16385},   {"chrX", 5000, 90000},
        {"chr1", 500, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chrom + ":" + std::to_string(c.start) + "-" + std::to_string(c.end));
        const std::vector<Fragment> ours = ReadFragments(Fixture().Index, file, c.chrom, c.start, c.end);
        EXPECT_EQ(ours, TabixFragments(c.chrom, c.start, c.end));
        EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end(), [](const Fragment& a, const Fragment& b) {
            return a.Start < b.Start || (a.Start == b.Start && a.End < b.End);
        }));
    }
    // The big region really is big: many chunks and members.
    EXPECT_GT(ReadFragments(Fixture().Index, file, "chr1", 123456, 987654).size(), 10000u);
}

TEST_F(LocalFragments, IndexFromRawAndBgzfBlocks) {
    // Both stored forms of the index read back to the same index.
    for (const TabixIndex* index : {&Fixture().Index, &Fixture().IndexFromBgzf}) {
        ASSERT_EQ(index->References.size(), 3u);
        EXPECT_EQ(index->References[0].Name, "chr1");
        EXPECT_EQ(index->References[2].Name, "chrX");
        EXPECT_TRUE(index->References[2].Stats.has_value());
    }
    EXPECT_EQ(Fixture().Index.Chunks("chr1", 1000, 200000), Fixture().IndexFromBgzf.Chunks("chr1", 1000, 200000));
}

TEST_F(LocalFragments, Errors) {
    const peltaio::PeltaFile file = peltaio::PeltaFile::OpenRead(Fixture().Gz.string());
    testsupport::expect_error_exact<TabixIndexError>([&] { ReadFragments(Fixture().Index, file, "chrZ", 0, 100); },
                                                     "unknown contig in fragments index: chrZ");

    TabixIndex no_stats = Fixture().Index;
    no_stats.References.back().Stats.reset();
    testsupport::expect_error_exact<FragmentsError>([&] { ReadFragments(no_stats, file, "chr1", 0, 100); },
                                                    "could not determine end bytes of fragments file from index");

    // A file that is not the one the index was made for fails to decode.
    const peltaio::PeltaFile wrong = peltaio::PeltaFile::OpenRead(Fixture().Tsv.string());
    EXPECT_THROW(ReadFragments(Fixture().Index, wrong, "chr1", 0, 100000), codec::CodecError);

    EXPECT_THROW(TabixIndex::ParseGzip(test::AsBytes("not gzip")), codec::CodecError);
    EXPECT_THROW(TabixIndex::Parse(test::AsBytes("TBI")), TabixIndexError);
    EXPECT_THROW(TabixIndex::Parse(test::AsBytes("BAI\1xxxxxxxxxxxxxxxx")), TabixIndexError);
    // A contig count far beyond the data is refused before anything is allocated.
    EXPECT_THROW(TabixIndex::Parse(test::AsBytes(std::string("TBI\1\xff\xff\xff\x0f", 8))), TabixIndexError);
}

TEST_F(LocalFragments, FailuresAreLogged) {
    std::vector<std::string> lines;
    const FragmentsLogger previous = SetFragmentsLogger([&](std::string_view m) { lines.emplace_back(m); });
    const peltaio::PeltaFile file = peltaio::PeltaFile::OpenRead(Fixture().Gz.string());
    EXPECT_THROW(ReadFragments(Fixture().Index, file, "chrZ", 0, 100), TabixIndexError);
    EXPECT_NO_THROW(ReadFragments(Fixture().Index, file, "chr1", 0, 100));
    SetFragmentsLogger(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("chrZ:0-100"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("unknown contig in fragments index: chrZ"), std::string::npos) << lines[0];
}

TEST(FragmentsIndexRecord, ErrorsOfTheStoredIndex) {
    NimbalFragmentsIndex record;
    record.Name = "fragments";
    testsupport::TempDir dir;
    testing::PeltaFileBuilder b;
    b.BeginSection();
    const auto junk =
        peltaio::PeltaBlock::FromJson(b.AddBlock(test::AsBytes("no index"), 28, 8, 0, testing::Compression::Raw));
    const auto gzip =
        peltaio::PeltaBlock::FromJson(b.AddBlock(test::AsBytes("no index"), 28, 8, 0, testing::Compression::Gzip));
    b.EndSection(testing::SectionObject());
    b.WriteTo(dir / "d.pelta");
    auto reader = peltaio::NewPeltaReader((dir / "d.pelta").string(), true);

    testsupport::expect_error_exact<FragmentsError>([&] { ReadFragmentsIndex(*reader, record); },
                                                    "fragments index record fragments has no Data block");
    record.Data = junk;
    EXPECT_THROW(ReadFragmentsIndex(*reader, record), codec::CodecError);
    record.Data = gzip; // streams exist for raw and BGZF blocks only
    EXPECT_ANY_THROW(ReadFragmentsIndex(*reader, record));
}

// ---- One chunk's window, built member by member ----

// A window of three members holding five lines:
//   member 0: "chr1\t10\t20\tA\n" (13 bytes) "chr1\t30\t40\tB\n"
//   member 1: "chr1\t50\t60\tC\n" "chr1\t70\t80\tD\n"
//   member 2: "chr1\t90\t100\tE\n"
struct ThreeMembers {
    std::vector<std::uint8_t> Window;
    std::uint64_t Second = 0;
    std::uint64_t Third = 0;
};

ThreeMembers MakeThreeMembers() {
    ThreeMembers m;
    const auto a = test::OneMember("chr1\t10\t20\tA\nchr1\t30\t40\tB\n");
    const auto b = test::OneMember("chr1\t50\t60\tC\nchr1\t70\t80\tD\n");
    const auto c = test::OneMember("chr1\t90\t100\tE\n");
    m.Window = a;
    m.Second = m.Window.size();
    m.Window.insert(m.Window.end(), b.begin(), b.end());
    m.Third = m.Window.size();
    m.Window.insert(m.Window.end(), c.begin(), c.end());
    return m;
}

std::string Names(const std::vector<Fragment>& fragments) {
    std::string out;
    for (const Fragment& f : fragments) {
        out += f.Name;
    }
    return out;
}

TEST(FragmentsWindow, DecodesBetweenTheChunkOffsets) {
    const ThreeMembers m = MakeThreeMembers();
    struct Case {
        const char* label;
        std::uint32_t begin_in;
        std::uint64_t end_member;
        std::uint32_t end_in;
        const char* names;
    };
    const Case cases[] = {
        {"begin and end in one member", 13, 0, 26, "B"},
        {"end at position 0 of a member", 0, m.Third, 0, "ABCD"},
        {"across members", 13, m.Second, 13, "BC"},
        {"end inside a line drops the cut line", 0, m.Second, 20, "ABC"},
        {"end in-member offset before the begin", 13, 0, 5, ""},
        {"end member not in the window: all the data", 26, 1u << 30, 0, "CDE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Names(detail::readFragmentsFromBlock(m.Window, c.begin_in, c.end_member, c.end_in)), c.names);
    }
    // A window cut inside the last member's line: only whole lines count.
    const auto cut = test::OneMember("chr1\t50\t60\tC\nchr1\t70");
    EXPECT_EQ(Names(detail::readFragmentsFromBlock(cut, 0, 1u << 30, 0)), "C");
    const Fragment e = detail::readFragmentsFromBlock(m.Window, 0, m.Third, 14).back();
    EXPECT_EQ(e, (Fragment{"chr1", 90, 100, "E"}));
}

TEST(FragmentsWindow, Errors) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (const Case& c : {Case{"chr1\tx\t5\tA\n", "fragments line 1: invalid start \"x\""},
                          Case{"chr1\t1\t5\tA\nchr1\t1\t5\n", "fragments line 2: fewer than 4 fields"},
                          Case{"chr1\t1\t+-5\tA\n", "fragments line 1: invalid end \"+-5\""},
                          Case{"\n", "fragments line 1: fewer than 4 fields"}}) {
        SCOPED_TRACE(c.text);
        testsupport::expect_error_exact<FragmentsError>(
            [&] { detail::readFragmentsFromBlock(test::OneMember(c.text), 0, 1u << 30, 0); }, c.message);
    }
    // Surrounding white space is dropped, a fifth field ignored, signs accepted.
    EXPECT_EQ(detail::readFragmentsFromBlock(test::OneMember("  chr1\t+7\t9\tBC\t3\textra \n"), 0, 1u << 30, 0),
              (std::vector<Fragment>{{"chr1", 7, 9, "BC"}}));

    std::vector<std::uint8_t> corrupt = test::OneMember("chr1\t1\t5\tA\n");
    corrupt[20] ^= 0xff;
    EXPECT_THROW(detail::readFragmentsFromBlock(corrupt, 0, 1u << 30, 0), codec::CodecError);
    const ThreeMembers m = MakeThreeMembers();
    EXPECT_THROW(detail::readFragmentsFromBlock(m.Window, 60000, 0, 60001), codec::CodecError);
}

// ---- The walk over chunks ----

TEST(FragmentsWalk, StopsAtTheFirstChunkPastTheRegion) {
    // Members: two fragments in the region, filler, a fragment past it,
    // filler, another past it. Three chunks, one per data member.
    std::vector<std::uint8_t> file;
    std::vector<std::uint64_t> at;
    for (const char* text : {"chr1\t10\t20\tA\nchr1\t30\t40\tB\n", "chr1\t41\t42\tF\n", "chr1\t9000\t9100\tC\n",
                             "chr1\t9200\t9300\tF\n", "chr1\t9500\t9600\tD\n"}) {
        at.push_back(file.size());
        const auto member = test::OneMember(text);
        file.insert(file.end(), member.begin(), member.end());
    }
    TabixIndex index;
    TabixReference ref;
    ref.Name = "chr1";
    ref.Bins.push_back(
        TabixBin{0, {{at[0] << 16, at[1] << 16}, {at[2] << 16, at[3] << 16}, {at[4] << 16, (at[4] << 16) | 17}}});
    ref.Stats = TabixChunk{0, static_cast<std::uint64_t>(file.size()) << 16};
    index.References.push_back(ref);

    std::vector<detail::Window> fetched;
    const auto fetch = [&](const detail::Window& w) {
        fetched.push_back(w);
        return std::vector<std::vector<std::uint8_t>>{
            {file.begin() + static_cast<std::ptrdiff_t>(w.Begin), file.begin() + static_cast<std::ptrdiff_t>(w.End)}};
    };
    EXPECT_EQ(Names(detail::ReadFragmentsWith(index, "chr1", 0, 100, fetch)), "AB");
    ASSERT_EQ(fetched.size(), 2u); // the third chunk is never fetched
    EXPECT_EQ(fetched[0].Begin, 0u);
    EXPECT_EQ(fetched[0].End, file.size()); // cut at the end bytes
    EXPECT_EQ(fetched[1].Begin, at[2]);

    fetched.clear();
    EXPECT_EQ(Names(detail::ReadFragmentsWith(index, "chr1", 9050, 9550, fetch)), "CD");
    EXPECT_EQ(fetched.size(), 3u);

    // An index without contigs answers at once, fetching nothing.
    fetched.clear();
    EXPECT_TRUE(detail::ReadFragmentsWith(TabixIndex{}, "chr1", 0, 100, fetch).empty());
    EXPECT_TRUE(fetched.empty());
}

TEST(FragmentsFilter, OverlapAndOrder) {
    const Fragment f{"chr1", 100, 200, "A"};
    struct Case {
        std::int64_t start, end;
        bool in;
    };
    for (const Case& c :
         {Case{150, 300, true}, Case{0, 101, true}, Case{200, 300, false}, Case{0, 100, false}, Case{100, 101, true}}) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        EXPECT_EQ(detail::fragmentIn(f, "chr1", c.start, c.end), c.in);
    }
    EXPECT_FALSE(detail::fragmentIn(f, "chr2", 150, 300));
    const auto sorted = detail::overlappingFragments(
        {{"chr1", 120, 130, "X"}, {"chr2", 100, 110, "Z"}, {"chr1", 120, 125, "Y"}, {"chr1", 50, 60, "W"}}, "chr1", 100,
        200);
    EXPECT_EQ(Names(sorted), "YX");
}

// ---- Media types and multipart bodies ----

TEST(FragmentsMultipart, MediaTypes) {
    const MediaType t = ParseMediaType(" Multipart/ByteRanges ; Boundary=\"a b\\\"c\"; x=1 ");
    EXPECT_EQ(t.Type, "multipart/byteranges");
    EXPECT_EQ(t.Parameters.at("boundary"), "a b\"c");
    EXPECT_EQ(t.Parameters.at("x"), "1");
    struct Case {
        const char* value;
        const char* message;
    };
    for (const Case& c : {Case{"", "mime: no media type"}, Case{"text/", "mime: expected token after slash"},
                          Case{"text/plain x", "mime: unexpected content after media subtype"},
                          Case{"text/plain; =1", "mime: invalid media parameter"},
                          Case{"text/plain; a=\"open", "mime: invalid media parameter"},
                          Case{"text/plain; a=1; A=2", "mime: duplicate parameter name"}}) {
        SCOPED_TRACE(c.value);
        testsupport::expect_error_exact<FragmentsError>([&] { ParseMediaType(c.value); }, c.message);
    }
}

TEST(FragmentsMultipart, SplitsParts) {
    const std::string body =
        "preamble\r\n--B\r\nContent-Range: bytes 0-2/9\r\n\r\nabc\r\n--B \r\nX: y\r\n\r\n\r\n--B\n\nde\n--B--\r\n";
    const std::vector<std::uint8_t> bytes = test::AsBytes(body);
    const auto parts = SplitMultipart(bytes, "B");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(std::string(parts[0].begin(), parts[0].end()), "abc");
    EXPECT_TRUE(parts[1].empty());
    EXPECT_EQ(std::string(parts[2].begin(), parts[2].end()), "de");

    for (const char* broken : {"--A\r\n\r\nabc\r\n--A--", "--B\r\n\r\nabc", "--B\r\nno blank line"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(SplitMultipart(test::AsBytes(broken), "B"), FragmentsError);
    }
    EXPECT_THROW(SplitMultipart(test::AsBytes("--\r\n\r\n"), ""), FragmentsError);
}

} // namespace
} // namespace peltakit::nimbal::formats
