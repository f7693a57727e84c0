/*
 * Checks the ATF record reader, the GPR and GAL parsers and the SpotArray lookups on small texts
 * written out in the tests. GPRText and GALText build complete files from header and row lists and
 * work out the header count themselves, so a test states just what it varies; malformed files are
 * mostly spelled out by hand. GPR text is parsed from memory, while GAL text first goes through a
 * file in the fixture's directory, because ParseGAL takes a path. Client-facing failures are
 * compared by their full message through ExpectClientMessage, other failures by exception type.
 */
#include "peltakit/gpr/gpr.h"

#include "peltakit/gpr/atf_reader.h"
#include "peltakit/gpr/gpr_errors.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace peltakit::gpr {
namespace {

// Runs `fn`, which must throw `Error_` whose client text is `message`.
template <class Error_, class Fn_>
void ExpectClientMessage(Fn_&& fn, const std::string& message) {
    // The Error_ handler stands first because the first matching handler wins. Another standard
    // exception is reported with its text instead of escaping from the test.
    try {
        fn();
        ADD_FAILURE() << "no exception; expected " << message;
    } catch (const Error_& e) {
        EXPECT_EQ(e.ClientMessage(), message);
        EXPECT_EQ(e.ClientErrorType(), 400);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what();
    }
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

// A GPR text: the given header lines, the standard columns and rows.
std::string GPRText(const std::vector<std::string>& headers, const std::vector<std::string>& rows,
                    const std::string& columns = "Block\tColumn\tRow\tName\tX\tY\tDia.\tFlags") {
    // The second line gives the number of headers and of fields per row. The 8 stays fixed
    // whatever columns are passed, so a seven-column line makes the two disagree.
    std::vector<std::string> lines = {"ATF\t1.0", std::to_string(headers.size()) + "\t8"};
    for (const auto& h : headers) {
        lines.push_back("\"" + h + "\"");
    }
    lines.push_back(columns);
    lines.insert(lines.end(), rows.begin(), rows.end());
    return Join(lines);
}

class GALFiles : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir / name).string();
        // Binary mode keeps the line ends as given. The unnamed stream is destroyed at the end of
        // this statement, so the file is flushed and closed before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A GAL with two blocks (A1: fiducials 1, oligos 2) and the given rows.
    std::string GALText(const std::string& blockType, const std::vector<std::string>& rows,
                        const std::vector<std::string>& extra = {}) {
        // A block line holds X origin, Y origin, diameter, X features, X spacing, Y features and Y
        // spacing. Block 2 thus starts at (1000, 2000) with diameter 65 and spacings of 100 and
        // 200, the numbers behind the expected coordinates in the geometry test.
        std::vector<std::string> headers = {"BlockCount=2",
                                            "BlockType=" + blockType,
                                            "BlockMapFiducials=A1:1",
                                            "BlockMapOligos=A1:2",
                                            "Block1=100, 200, 55.5, 10, 10, 10, 20",
                                            "Block2=1000, 2000, 65, 10, 100, 10, 200"};
        headers.insert(headers.end(), extra.begin(), extra.end());
        // The count is taken after the extra headers are added; otherwise the last of them would
        // be read as the column line.
        std::vector<std::string> lines = {"ATF\t1.0", std::to_string(headers.size()) + "\t4"};
        lines.insert(lines.end(), headers.begin(), headers.end());
        lines.push_back("Block\tColumn\tRow\tName");
        lines.insert(lines.end(), rows.begin(), rows.end());
        return Join(lines);
    }
    testsupport::TempDir dir;
};

TEST(AtfReader, QuotingRules) {
    // The first record shows a tab kept inside quotes, a doubled quote read as one, and "\r\n" as
    // a line end. The empty line after it yields no record. In the second record leading spaces
    // are kept and a quoted newline belongs to the field.
    AtfReader r("a\t\"b\tc\"\t\"d\"\"e\"\r\n\n  lead\t\"multi\nline\"\n");
    std::vector<std::string> f;
    ASSERT_TRUE(r.Next(f));
    EXPECT_EQ(f, (std::vector<std::string>{"a", "b\tc", "d\"e"}));
    ASSERT_TRUE(r.Next(f));
    EXPECT_EQ(f, (std::vector<std::string>{"  lead", "multi\nline"}));
    EXPECT_FALSE(r.Next(f));

    // In turn: a quote inside an unquoted field, text after a closing quote, and a quote that is
    // never closed.
    for (const char* bad : {"a\"b\tc\n", "\"ab\"c\td\n", "\"open\n"}) {
        SCOPED_TRACE(bad);
        AtfReader broken(bad);
        EXPECT_THROW(broken.Next(f), AtfReadError);
    }
}

TEST(GPRHeaders, HeaderBlockErrors) {
    struct Case {
        std::string text, message;
    };
    // The first three show that "ATF" is compared byte for byte: a trailing space, lower case or a
    // leading byte order mark each fail. The mark's literal is split from "ATF" because a hex
    // escape takes in as many hex digits as follow, and "A" is one.
    const std::vector<Case> cases = {
        {"ATF \t1\n0\t8\n", "file must start with ATF line"},
        {"atf\t1\n0\t8\n", "file must start with ATF line"},
        {"\xEF\xBB\xBF"
         "ATF\t1\n0\t8\n",
         "file must start with ATF line"},
        {"ATF\t1\nx\t8\n", "first element of second line must contain number of header entries"},
        {"ATF\t1\n1\n", "second element of second line must contain number of fields per row"},
        {"ATF\t1\n1\tx\n", "second element of second line must contain number of fields per row"},
        {"ATF\t1\n1\t8\nNoEquals\n",
         "header \"NoEquals\" does not look like a header (missing \"=\"); check the number of headers"},
        {"ATF\t1\n2\t8\nA=1\nA=2\n", "header \"A\" appears twice"},
        {GPRText({"Barcode=X"}, {}, "Block\tColumn=\tRow\tName\tX\tY\tDia.\tFlags"),
         "field name contains \"=\"; check the number of headers"},
        {GPRText({"Barcode=X"}, {}, "Block\tColumn\tRow\tName\tX\tY\tDia."),
         "number of fields per row doesn't match header"},
        {GPRText({"Barcode=X"}, {}, "Block\tColumn\tRow\tName\tX\tY\tDiam\tFlags"), "Dia. field is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A1 is in the default maps used when no design is named, so the texts that get as far as
        // the column line fail on their layout and not on the area.
        ExpectClientMessage<GPRFormatError>([&] { ParseGPRFromReader(c.text, "A1"); }, c.message);
    }
}

TEST(GPRHeaders, ValuesVersionsAndDefaultMaps) {
    // The value of "Odd" holds a second "=", which is accepted; a header needs at least one.
    const GPR gpr = ParseGPRHeadersFromReader(GPRText({"Barcode=AB12-345", "GalFile=Orvane.gal", "Odd=a=b c"}, {}));
    EXPECT_EQ(gpr.Headers->Barcode, "AB12-345");
    // Reading headers alone leaves SpotLists unset, which differs from an area that was read and
    // has no spots.
    EXPECT_FALSE(gpr.SpotLists.has_value());
    EXPECT_EQ(gpr.Headers->Maps.Fiducials,
              (BlockMap{{"C1", 1}, {"C2", 2}, {"D1", 3}, {"D2", 4}, {"E1", 5}, {"E2", 6}}));
    // In this design both maps name the same blocks, so one block holds an area's fiducials and
    // its oligos.
    EXPECT_EQ(gpr.Headers->Maps.Oligos, gpr.Headers->Maps.Fiducials);

    // Unknown design: version 2; a malformed map falls back silently.
    const GPR unknown =
        ParseGPRHeadersFromReader(GPRText({"GalFile=other.gal", "BlockMapFiducials=A1-1", "BlockMapOligos=A1:2"}, {}));
    // In the version 2 maps each area has an odd block for fiducials and the following even block
    // for oligos.
    EXPECT_EQ(unknown.Headers->Maps.Fiducials, (BlockMap{{"A1", 1}, {"B1", 3}, {"C1", 5}, {"D1", 7}}));
    // "A1:2" is well formed by itself, yet the oligo map has all four default areas: one malformed
    // map discards both.
    EXPECT_EQ(unknown.Headers->Maps.Oligos, (BlockMap{{"A1", 2}, {"B1", 4}, {"C1", 6}, {"D1", 8}}));

    const GPR given =
        ParseGPRHeadersFromReader(GPRText({"BlockMapFiducials= Z1:3, Z2:5 ", "BlockMapOligos=Z1:4, Z2:6"}, {}));
    // Spaces around the entries are dropped, so the names are "Z1" and "Z2", and maps given in the
    // file replace the defaults.
    EXPECT_EQ(given.Headers->Maps.Fiducials, (BlockMap{{"Z1", 3}, {"Z2", 5}}));

    // The newest design without maps has no areas at all.
    ExpectClientMessage<InvalidAreaError>([&] { ParseGPRFromReader(GPRText({"GalFile=lumora-v5.gal"}, {}), "A1"); },
                                          "The specified area is invalid for the slide version: A1");
}

TEST(GPRSpots, AreaRowsAndFiducialNames) {
    const std::string text = GPRText({"Barcode=S1", "GalFile=Quenby-6_COMBINED.gal"},
                                     {
                                         "1\t2\t1\tFRAME\t10.5\t20.25\t55\t0", // row 1 col 2 -> (1,1) HOURGLASS
                                         "1\t100\t29\tFRAME\t1\t2\t3\t0",      // (57,99) HEXOPEN
                                         "1\t7\t7\tFRAME\t1\t2\t3\t0",         // no pattern
                                         "1\t3\t3\tOLIGO\t1\t2\t3\t0",         // other row of fiducial block
                                         "2\t1\t1\tACGT\t0.1\t0.2\t65.5\t0",   // oligo
                                         "2\t2\t1\tFRAME\t5\t6\t7\t0",         // FRAME in oligo block: oligo
                                         "2\t3\t1\tACGT\t5\t6\t7\t4",          // flagged
                                         "2\t4\t1\tEMPTY\t5\t6\t7\t0", "2\t5\t1\t\t5\t6\t7\t0",
                                         "x\t5\t1\tACGT\t5\t6\t7\t0", // block not a number
                                         "3\t5\t1\tACGT\t5\t6\t7\t0", // other area
                                         "2\t6\t1",                   // short row
                                     });
    const GPR gpr = ParseGPRFromReader(text, "A1");
    const auto& fid = gpr.SpotLists->Fiducial.Items();
    // The three FRAME rows of block 1 count, with or without a pattern at their position; the
    // OLIGO row in the same block is skipped.
    ASSERT_EQ(fid.size(), 3u);
    // File positions count from 1 and rows are doubled: row 1, column 2 gives 2*1-2 = 0, plus 1
    // for an even column, so row 1; the column is 2-1 = 1.
    EXPECT_EQ(fid[0].Row, 1);
    EXPECT_EQ(fid[0].Col, 1);
    EXPECT_EQ(fid[0].FiducialName, "HOURGLASS");
    EXPECT_EQ(fid[0].X, 10.5f);
    // Row 29, column 100 gives 2*29-2+1 = 57 and column 99, another position with a fiducial
    // pattern.
    EXPECT_EQ(fid[1].FiducialName, "HEXOPEN");
    // Row 7, column 7 becomes (12, 6), where no pattern lies, so the spot is kept with an empty
    // name.
    EXPECT_EQ(fid[2].FiducialName, "");
    const auto& oligo = gpr.SpotLists->Oligo.Items();
    // What remains is the ACGT row in column 1 and the FRAME row in column 2, since the block
    // decides the kind here. The flagged, EMPTY, unnamed, unnumbered, foreign and short rows are
    // dropped without an error.
    ASSERT_EQ(oligo.size(), 2u);
    EXPECT_EQ(oligo[0].X, 0.1f); // rounded straight to float
    EXPECT_EQ(oligo[0].Row, 0);
    EXPECT_EQ(oligo[0].Col, 0);
    // Row 1, column 2 again lands on doubled row 1, so oligos follow the same rule as fiducials.
    EXPECT_EQ(oligo[1].Row, 1);

    ExpectClientMessage<InvalidAreaError>([&] { ParseGPRFromReader(text, "Z9"); },
                                          "The specified area is invalid for the slide version: Z9");
    // Rows and columns the doubled-row arithmetic cannot hold are refused.
    ExpectClientMessage<GPRFormatError>(
        [&] { ParseGPRFromReader(GPRText({}, {"2\t1\t9223372036854775807\tA\t1\t1\t1\t0"}), "A1"); },
        "Row 9223372036854775807 is outside the layout grid (-1073741824 to 1073741824)");
    ExpectClientMessage<GPRFormatError>(
        [&] { ParseGPRFromReader(GPRText({}, {"2\t-9223372036854775808\t1\tA\t1\t1\t1\t0"}), "A1"); },
        "Column -9223372036854775808 is outside the layout grid (-1073741824 to 1073741824)");
    // A bad number in a row of the area is not client-facing.
    EXPECT_THROW(ParseGPRFromReader(GPRText({}, {"2\t1\t1\tA\tnan?\t1\t1\t0"}), "A1"), NumberFormatError);
}

TEST(GPRSpots, RepeatedColumnNamesNeverReadPastTheRow) {
    // "Name" repeated: the distinct count is 7 but "Name" lives at position 7.
    const std::string text = GPRText({}, {"2\t1\t1\tACGT\t1\t2\t3", "2\t1\t1\tX\t1\t2\t3\tACGT"},
                                     "Block\tColumn\tRow\tName\tX\tY\tDia.\tName");
    const GPR gpr = ParseGPRFromReader(text, "A1");
    // The first row has seven fields, as many as there are distinct names, but nothing at position
    // 7, so it must be dropped. The second row has all eight and gives the spot. There is no Flags
    // column here, and reading does without it.
    ASSERT_EQ(gpr.SpotLists->Oligo.Size(), 1u);
}

TEST_F(GALFiles, RowMappingByBlockType) {
    struct Case {
        std::string type;
        // The expected Row of a spot in file row 1 when its file column is odd or even.
        std::int64_t oddCol, evenCol;
    };
    // Type "2" moves even columns down by one doubled row, type "1" moves odd columns instead, and
    // type "0" moves neither.
    for (const Case& c : {Case{"2", 0, 1}, Case{"1", 1, 0}, Case{"0", 0, 0}}) {
        SCOPED_TRACE(c.type);
        const GAL gal = ParseGAL(Write("t.gal", GALText(c.type, {"2\t1\t1\tACGT", "2\t2\t1\tACGT"})));
        const auto& oligo = gal.Areas.at("A1").SpotLists->Oligo.Items();
        ASSERT_EQ(oligo.size(), 2u);
        // Spots keep the order of the file, so index 0 is the row with column 1 and index 1 the
        // row with column 2.
        EXPECT_EQ(oligo[0].Row, c.oddCol);
        EXPECT_EQ(oligo[1].Row, c.evenCol);
    }
}

TEST_F(GALFiles, GeometryAndClassification) {
    const GAL gal = ParseGAL(Write("t.gal", GALText("2", {"2\t3\t2\tACGT", "1\t2\t1\tFRAME", "1\t9\t9\tMICROSPHERE",
                                                          "2\t4\t4\tEMPTY", "1\t5\t5\tFRAME"})));
    const Spots& s = *gal.Areas.at("A1").SpotLists;
    // Both block 2 rows lie on the grid, but the one named EMPTY gives no spot.
    ASSERT_EQ(s.Oligo.Size(), 1u);
    const Spot& o = s.Oligo.Items()[0];
    // X = (3-1)*100+1000; doubled row 2*2-2 = 2; Y = 2*200*0.5+2000.
    EXPECT_EQ(o.X, 1200.0f);
    EXPECT_EQ(o.Row, 2);
    EXPECT_EQ(o.Y, 2200.0f);
    EXPECT_EQ(o.Diameter, 65.0f);
    // The MICROSPHERE row counts as a fiducial beside the two FRAME rows.
    ASSERT_EQ(s.Fiducial.Size(), 3u);
    // Row 1, column 2 becomes (1, 1), the same position and the same pattern name as in the GPR
    // test.
    EXPECT_EQ(s.Fiducial.Items()[0].FiducialName, "HOURGLASS");
    // A GAL row has no diameter of its own; it comes from the header of the row's block, here
    // Block1.
    EXPECT_EQ(s.Fiducial.Items()[0].Diameter, 55.5f);

    // Named fiducials: names from the header, FRAME rows unnamed.
    const GAL named =
        ParseGAL(Write("n.gal", GALText("2", {"1\t2\t1\tFRAME", "1\t3\t1\tFIDA"}, {"FiducialNames=FIDA:a, FIDB:b"})));
    const auto& fid = named.Areas.at("A1").SpotLists->Fiducial.Items();
    ASSERT_EQ(fid.size(), 2u);
    // This FRAME row sits where HOURGLASS was found above. With a FiducialNames header the pattern
    // lookup no longer names it.
    EXPECT_EQ(fid[0].FiducialName, "");
    // The name is the part before the ":", not the "a" after it.
    EXPECT_EQ(fid[1].FiducialName, "FIDA");
}

TEST_F(GALFiles, FormatErrors) {
    struct Case {
        std::string text, message;
    };
    // Texts made by GALText are valid except for the added header or row. With BlockCount=2, for
    // example, Block3 has seven proper values and fails by its number alone. The handwritten ones
    // leave out something GALText would supply.
    const std::vector<Case> cases = {
        {"ATF\t1\n1\t4\nBlockType=2\nBlock\tColumn\tRow\tName\n", "BlockCount header is missing"},
        {"ATF\t1\n1\t4\nBlockCount=1\nBlock\tColumn\tRow\tName\n", "BlockType header is missing"},
        {GALText("2", {}, {"Blockx=1"}), "header \"Blockx\" is not an allowed block info header"},
        {GALText("2", {}, {"Block3=1, 2, 3, 4, 5, 6, 7"}),
         "header \"Block3\" has an invalid block number 3; expected block numbers 1-2"},
        {GALText("2", {}, {"FiducialNames=FIDA"}), "FiducialNames entry \"FIDA\" is missing \":\""},
        {GALText("2", {}, {"FiducialNames="}), "FiducialNames entry \"\" is missing \":\""},
        {GALText("2", {"3\t1\t1\tACGT"}), "data row names block 3; expected block numbers 1-2"},
        // Near 2^63 the doubled-row arithmetic would overflow.
        {GALText("2", {"1\t1\t4611686018427387904\tACGT"}),
         "Row 4611686018427387904 is outside the layout grid (-1073741824 to 1073741824)"},
        {GALText("2", {"1\t-9223372036854775808\t1\tACGT"}),
         "Column -9223372036854775808 is outside the layout grid (-1073741824 to 1073741824)"},
        {"ATF\t1\n3\t4\nBlockCount=2\nBlockType=2\nBlock1=1, 2, 3, 4, 5, 6, 7\nBlock\tColumn\tRow\tName\n",
         "Block2 header is missing"},
        {"ATF\t1\n3\t4\nBlockCount=1\nBlockType=2\nBlock1=1, 2, 3\nBlock\tColumn\tRow\tName\n",
         "header \"Block1\" must hold 7 values; it holds 3"},
        {"ATF\t1\n3\t3\nBlockCount=1\nBlockType=2\nBlock1=1, 2, 3, 4, 5, 6, 7\nBlock\tColumn\tName\n",
         "Row field is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ExpectClientMessage<GALFormatError>([&] { ParseGAL(Write("bad.gal", c.text)); }, c.message);
    }
    // A block that belongs to no area fails the file even for an EMPTY row.
    const std::string unmapped =
        "ATF\t1\n6\t4\nBlockCount=2\nBlockType=2\nBlockMapFiducials=A1:1\nBlockMapOligos=A1:1\n"
        "Block1=1, 2, 3, 4, 5, 6, 7\nBlock2=1, 2, 3, 4, 5, 6, 7\nBlock\tColumn\tRow\tName\n2\t1\t1\tEMPTY\n";
    // Block 2 is within BlockCount and has geometry, so the one thing wrong is that neither map
    // names it.
    ExpectClientMessage<GALFormatError>(
        [&] { ParseGAL(Write("u.gal", unmapped)); },
        "GAL headers not formatted correctly. Block numbers and area map header do not match.");
    // A file that cannot be opened is a plain error and not a GALFormatError.
    EXPECT_THROW(ParseGAL((dir / "missing.gal").string()), std::runtime_error);
}

TEST_F(GALFiles, DefaultAreaAndDefaultMaps) {
    // No maps: the version-2 defaults, A1 sorts first.
    const std::string text =
        "ATF\t1\n10\t4\nBlockCount=8\nBlockType=2\n"
        "Block1=1, 2, 3, 4, 5, 6, 7\nBlock2=1, 2, 3, 4, 5, 6, 7\nBlock3=1, 2, 3, 4, 5, 6, 7\nBlock4=1, 2, 3, 4, 5, 6, 7\n"
        "Block5=1, 2, 3, 4, 5, 6, 7\nBlock6=1, 2, 3, 4, 5, 6, 7\nBlock7=1, 2, 3, 4, 5, 6, 7\nBlock8=1, 2, 3, 4, 5, 6, 7\n"
        "Block\tColumn\tRow\tName\n4\t1\t1\tB1SPOT\n2\t1\t1\tA1SPOT\n";
    const GAL gal = ParseGAL(Write("d.gal", text));
    // Rows exist for A1 and B1 alone, yet all four areas of the maps are present, so an area
    // without rows can still be looked up.
    EXPECT_EQ(gal.Areas.size(), 4u);
    const GPR* first = gal.GetDefaultGPR();
    ASSERT_NE(first, nullptr);
    // Block 2 is A1's oligo block and block 4 is B1's. The B1 row comes first in the file, so the
    // default area follows the names and not the file order.
    ASSERT_EQ(first->SpotLists->Oligo.Size(), 1u);
    EXPECT_EQ(gal.Areas.at("B1").SpotLists->Oligo.Size(), 1u);
    // With no areas there is nothing to point at, so callers must test the result for null.
    EXPECT_EQ(GAL{}.GetDefaultGPR(), nullptr);
}

// Sets position and grid cell only; the other fields keep their defaults.
Spot Pt(float x, float y, std::int64_t row, std::int64_t col) {
    Spot s;
    s.X = x;
    s.Y = y;
    s.Row = row;
    s.Col = col;
    return s;
}

TEST(SpotArrayOps, BoundsAndLookups) {
    // An empty array answers -1 instead of throwing. Coordinates may be negative, so -1 alone does
    // not prove that an array is empty.
    EXPECT_EQ(SpotArray().GetBounds().Min.X, -1);
    EXPECT_EQ(SpotArray().GetMaxRow(), -1);
    SpotArray a;
    a.Add(Pt(5, -3, 2, 7));
    a.Add(Pt(2, 4, 4, 1));
    a.Add(Pt(9, 1, 2, 3));
    const Bounds b = a.GetBounds();
    // The extremes come from different spots: X 2 and Y 4 from the second, Y -3 from the first, X
    // 9 from the third. A minimum of 2 also shows that the -1 for empty arrays does not enter the
    // search.
    EXPECT_EQ(b.Min.X, 2);
    EXPECT_EQ(b.Min.Y, -3);
    EXPECT_EQ(b.Max.X, 9);
    EXPECT_EQ(b.Max.Y, 4);
    EXPECT_EQ(a.GetMinRow(), 2);
    EXPECT_EQ(a.GetMaxCol(), 7);
    // The first and third spots share row 2, so a row lookup returns every match as a new list.
    EXPECT_EQ(a.GetRowAt(2).Size(), 2u);
    EXPECT_EQ(a.GetColAt(1).Size(), 1u);
    ASSERT_TRUE(a.GetSpotAt(2, 3).has_value());
    EXPECT_EQ(a.GetSpotAt(2, 3)->X, 9);
    // Column 3 is occupied, but in row 2, so a lookup needs both numbers to match and otherwise
    // gives nullopt.
    EXPECT_FALSE(a.GetSpotAt(3, 3).has_value());
}

} // namespace
} // namespace peltakit::gpr
