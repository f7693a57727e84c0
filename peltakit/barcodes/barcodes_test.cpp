/*
 * Tests the barcode functions: recognising and splitting barcode texts, reading barcode files,
 * grouping lists by GEM group, matching an imported list to a target, and the duplicate and
 * tolerance helpers. Lists are built from small integers through Nucleotides and Gem, so an
 * expected position can be checked by eye against the numbers in the test. File tests write their
 * input through the BarcodeFile fixture and read it back from disk. Error tests compare message
 * texts as well as types, so a reworded message in the library shows up here as a failure.
 */
#include "peltakit/barcodes/barcodes.h"

#include "peltakit/util/csv/csv.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace peltakit::barcodes {
namespace {

using Indices = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

/// A distinct 16-letter barcode for every `i` (its base-4 digits as letters).
std::string Nucleotides(int i) {
    // Digits are filled in from the right and the unused places stay 'A'. For i = 5 the base-4
    // digits are 1 and 1, which gives fourteen A's followed by CC. Zero gives sixteen A's; i must
    // not be negative, since the loop would then be skipped and the text would equal that of 0.
    std::string s(16, 'A');
    for (int k = 15; k >= 0 && i > 0; --k, i /= 4) {
        s[static_cast<std::size_t>(k)] = "ACGT"[i % 4];
    }
    return s;
}

// Gem(1, 2) is fifteen A's, a C and "-2". Equal i with different groups gives the same barcode
// part under different suffixes, which the matching tests rely on.
std::string Gem(int i, int group) { return Nucleotides(i) + "-" + std::to_string(group); }

TEST(Barcode, RecognisesBarcodesAndGemBarcodes) {
    struct Case {
        std::string_view text;
        bool barcode, gem;
    };
    // The two flags are never both true: a bare barcode has no dash and a GEM barcode needs one.
    // The case ending in a newline matters because some regular expression engines let $ match
    // just before a final newline, which must not happen here.
    const Case cases[] = {
        {"", false, false},
        {"AAACCCAAGAAAC", false, false}, // 13 letters
        {"AAACCCAAGAAACA", true, false}, // 14 letters
        {"AAACCCAAGAAACACT", true, false},
        {"AAACCCAAGAAACACt", false, false},
        {"AAACCCAAGAAACACN", false, false},
        {"AAACCCAAGAAACACT\n", false, false},
        {"AAACCCAAGAAACACT-1", false, true},
        {"AAACCCAAGAAACACT-0123", false, true},
        {"AAACCCAAGAAACACT-", false, false},
        {"AAACCCAAGAAACACT-1a", false, false},
        {"AAACCCAAGAAACACT--1", false, false},
        {"AAACCCAAGAAACACT-1-2", false, false},
        {"AAACCCAAGAAAC-1", false, false},
        {"AAACCCAAGAAACACT-\xD9\xA1", false, false}, // an Arabic-Indic digit is no decimal digit
        {"-1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsBarcode(c.text), c.barcode);
        EXPECT_EQ(IsGemBarcode(c.text), c.gem);
    }
}

TEST(Barcode, SplitsGemBarcodes) {
    // Both parts are checked, so a dash left on either side of the split would fail.
    const GemBarcodeParts parts = GetGemBarcodeGroup("AAACCCAAGAAACACT-12");
    EXPECT_EQ(parts.Barcode, "AAACCCAAGAAACACT");
    EXPECT_EQ(parts.GemGroup, 12);
    // The largest group accepted is 2^63 - 1. The same digits plus one still fit the pattern, so
    // the failure below has to be the range error and not the pattern error.
    EXPECT_EQ(GetGemBarcodeGroup("AAACCCAAGAAACACT-9223372036854775807").GemGroup,
              std::numeric_limits<std::int64_t>::max());

    testsupport::expect_error_exact<GemBarcodeError>([] { GetGemBarcodeGroup("AAACCCAAGAAACACT-1a"); },
                                                     "Not a GEM barcode: AAACCCAAGAAACACT-1a");
    testsupport::expect_error_exact<GemGroupRangeError>(
        [] { GetGemBarcodeGroup("AAACCCAAGAAACACT-9223372036854775808"); },
        "GEM group out of range: AAACCCAAGAAACACT-9223372036854775808");
    // The exception is constructed directly, which pins its message without a function that throws
    // it.
    EXPECT_STREQ(BarcodeError("xyz").what(), "Invalid barcode: xyz");
}

// Gives each test its own directory and turns literal contents into files there.
class BarcodeFile : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& contents) {
        // The counter gives each file of a test a new name, so a second Write cannot replace a
        // file whose path is still in use.
        const std::filesystem::path path = my_dir / ("barcodes" + std::to_string(my_count++) + ".csv");
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the path is handed out. Binary mode keeps "\r\n" exactly as the test wrote it.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    testsupport::TempDir my_dir;
    int my_count = 0;
};

TEST_F(BarcodeFile, ReadsRowsWithAndWithoutHeader) {
    // The rows ",b" and "  ,c" and the blank line are dropped for want of a first cell. The two
    // rows kept have two and four cells against a header of three, so row lengths need not agree.
    const BarcodeCSVRecords headed = GetBarcodeCSVRecords(
        Write("Barcode,cluster,extra\nAAACCCAAGAAACACT-1,a\n,b\n  ,c\n\nAAACCCAAGAAACACG-1,d,e,f\n"));
    ASSERT_TRUE(headed.Header.has_value());
    EXPECT_EQ(*headed.Header, (Texts{"Barcode", "cluster", "extra"}));
    EXPECT_EQ(headed.Rows, (std::vector<Texts>{{"AAACCCAAGAAACACT-1", "a"}, {"AAACCCAAGAAACACG-1", "d", "e", "f"}}));

    // The first cell is already a barcode, so the first row counts as data and there is no header.
    // CRLF line ends and the quotes around the second barcode must not end up in the cells.
    const BarcodeCSVRecords bare = GetBarcodeCSVRecords(Write("AAACCCAAGAAACACT,x\r\n\"AAACCCAAGAAACACG\"\r\n"));
    EXPECT_FALSE(bare.Header.has_value());
    EXPECT_EQ(bare.Rows, (std::vector<Texts>{{"AAACCCAAGAAACACT", "x"}, {"AAACCCAAGAAACACG"}}));
}

TEST_F(BarcodeFile, RejectsUnusableFiles) {
    struct Case {
        std::string_view name, contents, message;
    };
    // With a header present, the row directly after it decides: a blank first cell there is an
    // error even though a real barcode follows. In the last case the third cell appears only in
    // the second row, so looking at the first row alone would not be enough.
    const Case cases[] = {
        {"empty file", "", "empty barcode list supplied"},
        {"blank lines only", "\n\n", "empty barcode list supplied"},
        {"header only", "Barcode,cluster\n", "empty barcode list supplied"},
        {"header then no barcode", "Barcode,cluster\nnot-a-barcode,a\n", "first column must be a kivo barcode"},
        {"header then blank cell", "Barcode,cluster\n,a\nAAACCCAAGAAACACT-1,b\n",
         "first column must be a kivo barcode"},
        {"three cells without header", "AAACCCAAGAAACACT-1,a\nAAACCCAAGAAACACG-1,b,c\n",
         "datasets with more than one data column need headers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = Write(std::string(c.contents));
        testsupport::expect_error_exact<BarcodeFileError>([&] { GetBarcodeCSVRecords(path); }, c.message);
    }

    // The missing-header error still carries the rows.
    try {
        // The row ",x" has no first cell and is left out of the carried rows too, so one row is
        // expected.
        GetBarcodeCSVRecords(Write("AAACCCAAGAAACACT-1,a,b\n,x\n"));
        ADD_FAILURE() << "no error";
    } catch (const BarcodeFileError& e) {
        EXPECT_EQ(e.Rows(), (std::vector<Texts>{{"AAACCCAAGAAACACT-1", "a", "b"}}));
    }

    // A malformed file surfaces as the CSV reader's own exception type, not wrapped in a
    // BarcodeFileError.
    testsupport::expect_error<util::csv::CsvError>(
        [&] { GetBarcodeCSVRecords(Write("Barcode\nAAACCCAAGAAACACT-1,a\"b\n")); }, "stray quote");
    const std::filesystem::path missing = my_dir / "missing.csv";
    testsupport::expect_error_exact<BarcodeFileError>([&] { GetBarcodeCSVRecords(missing); },
                                                      "cannot open barcode file: " + missing.string());
    // A directory exists but cannot be read as a file, so it gets the "read" message and not the
    // "open" one.
    testsupport::expect_error<BarcodeFileError>([&] { GetBarcodeCSVRecords(my_dir.path()); },
                                                "cannot read barcode file: ");
    // A device or a FIFO named as the file is refused at once, unread.
    ASSERT_EQ(::mkfifo((my_dir / "fifo.csv").c_str(), 0600), 0);
    // /dev/zero never ends, and a plain open of a FIFO for reading waits for a writer. An
    // implementation that tried to read either would hang this test instead of failing it.
    for (const std::filesystem::path& special : {std::filesystem::path("/dev/zero"), my_dir / "fifo.csv"}) {
        testsupport::expect_error_exact<BarcodeFileError>([&] { GetBarcodeCSVRecords(special); },
                                                          "cannot read barcode file: " + special.string() +
                                                              " is not a regular file");
    }
}

TEST(BarcodeList, GroupsByGemGroup) {
    // Group 2 comes first in the list and barcode 0 occurs in both groups, so the expectations
    // below show that groups are sorted by number while positions and texts inside a group keep
    // list order.
    const Texts list{Gem(0, 2), Gem(1, 1), Gem(2, 2), Gem(0, 1)};
    EXPECT_TRUE(IsAggrGemBarcodeList(list));
    EXPECT_FALSE(IsAggrGemBarcodeList(Texts{Gem(0, 3), Gem(1, 3)}));
    EXPECT_FALSE(IsAggrGemBarcodeList(Texts{}));
    // The check stops at the second group: later texts are not examined.
    EXPECT_TRUE(IsAggrGemBarcodeList(Texts{Gem(0, 1), Gem(0, 2), "junk"}));
    // Here the bad text stands before the second group, so it is examined and reported.
    testsupport::expect_error_exact<GemBarcodeError>(
        [] {
            IsAggrGemBarcodeList(Texts{Gem(0, 1), "junk", Gem(0, 2)});
        },
        "Not a GEM barcode: junk");

    using IndexMap = std::map<std::int64_t, Indices>;
    EXPECT_EQ(GetBarcodeIndicesByGemGroup(list), (IndexMap{{1, {1, 3}}, {2, {0, 2}}}));
    EXPECT_EQ(SplitBarcodesByGemGroup(list),
              (std::map<std::int64_t, Texts>{{1, {Gem(1, 1), Gem(0, 1)}}, {2, {Gem(0, 2), Gem(2, 2)}}}));
    // Barcode 0 appears twice in the result: dropping the suffix does not merge entries, and the
    // output stays parallel to the input.
    EXPECT_EQ(RemoveGemGroups(list), (Texts{Nucleotides(0), Nucleotides(1), Nucleotides(2), Nucleotides(0)}));

    testsupport::expect_error_exact<EmptyBarcodeListError>([] { GetBarcodeIndicesByGemGroup(Texts{}); },
                                                           "empty barcode list");
    testsupport::expect_error_exact<GemBarcodeError>([] { SplitBarcodesByGemGroup(Texts{Nucleotides(0)}); },
                                                     "Not a GEM barcode: " + Nucleotides(0));
    testsupport::expect_error<GemBarcodeError>([] { RemoveGemGroups(Texts{Gem(0, 1), "x"}); }, "x");
}

// Each list here holds one group or is empty, and an empty list counts as not aggregated. The
// comparison therefore uses whole texts, suffix included.
TEST(BarcodeMatching, NeitherListAggregated) {
    const Texts target{Gem(0, 1), Gem(1, 1), Gem(2, 1), Gem(1, 1)};
    // Whole texts: a target text present twice maps to its later position.
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{Gem(2, 1), Gem(1, 1), Gem(5, 1)}, target), (Indices{2, 3, -1}));
    // Group 1 against group 2 only: the suffixes differ, nothing matches.
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{Gem(0, 1), Gem(1, 1)}, Texts{Gem(0, 2), Gem(1, 2)}), (Indices{-1, -1}));
    // Against an empty target every barcode is unmatched.
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{Gem(0, 1), Gem(1, 1)}, Texts{}), (Indices{-1, -1}));
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{}, Texts{}), Indices{});
}

// The imported parts 1, 2, 3 and 9 score one hit in target group 1 (barcode 1) and three in group
// 2, so group 2 is used. The answers are positions in the whole target list, not inside the group:
// barcode 1 gives 2, the entry in group 2, and not 1.
TEST(BarcodeMatching, SingleGroupAgainstAggregatedTarget) {
    // Target: group 1 holds barcodes 0, 1; group 2 holds 1, 2, 3.
    const Texts target{Gem(0, 1), Gem(1, 1), Gem(1, 2), Gem(2, 2), Gem(3, 2)};
    // Imported in group 1, but its barcode parts are mostly in group 2.
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{Gem(1, 1), Gem(2, 1), Gem(3, 1), Gem(9, 1)}, target),
              (Indices{2, 3, 4, -1}));
    // Ties keep the smallest group: barcode 1 is in both groups.
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{Gem(1, 7)}, target), (Indices{1}));
    // No hit anywhere.
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{Gem(8, 1), Gem(9, 1)}, target), (Indices{-1, -1}));
}

TEST(BarcodeMatching, BothAggregated) {
    // The imported list numbers the libraries the other way round.
    const Texts target{Gem(0, 1), Gem(1, 1), Gem(2, 2), Gem(3, 2)};
    // Imported group 1 sits at positions 0 and 2 with barcodes 3 and 2. Target group 2 holds them
    // at in-group positions 1 and 0, which are positions 3 and 2 of the whole target, hence the 3
    // and 2 in slots 0 and 2 of the answer.
    const Texts imported{Gem(3, 1), Gem(0, 2), Gem(2, 1), Gem(1, 2), Gem(7, 2), Gem(9, 3)};
    std::map<std::int64_t, TargetAssignment> assignments;
    EXPECT_EQ(detail::aggrGemBarcodeIndices(imported, target, &assignments), (Indices{3, 0, 2, 1, -1, -1}));
    EXPECT_EQ(assignments.at(1).TargetGemGroup, 2);
    EXPECT_EQ(assignments.at(1).TargetIndices, (Indices{1, 0}));
    EXPECT_EQ(assignments.at(2).TargetGemGroup, 1);
    EXPECT_EQ(assignments.at(2).TargetIndices, (Indices{0, 1, -1}));
    // A group without a single hit has no target and an empty index list, not a list of -1 values;
    // its barcodes still get -1 in the overall answer.
    EXPECT_EQ(assignments.at(3).TargetGemGroup, -1);
    EXPECT_TRUE(assignments.at(3).TargetIndices.empty());
    EXPECT_EQ(TargetGemBarcodeIndices(imported, target), (Indices{3, 0, 2, 1, -1, -1}));
}

TEST(BarcodeMatching, AggregatedImportAgainstSingleGroupTarget) {
    // Target in one group; the imported group 2 matches it best.
    const Texts target{Gem(0, 1), Gem(1, 1), Gem(2, 1)};
    // Imported group 1 shares just barcode 0 with the target, group 2 shares all three. The first
    // entry therefore yields -1 although its whole text is in the target: only members of the
    // chosen group are matched.
    const Texts imported{Gem(0, 1), Gem(0, 2), Gem(1, 2), Gem(2, 2), Gem(5, 1)};
    EXPECT_EQ(TargetGemBarcodeIndices(imported, target), (Indices{-1, 0, 1, 2, -1}));
    // A target text present twice: the later target position wins.
    EXPECT_EQ(TargetGemBarcodeIndices(Texts{Gem(0, 1), Gem(4, 2)}, Texts{Gem(0, 1), Gem(0, 1)}), (Indices{1, -1}));
    // An aggregated import against an empty target is an error, unlike the non-aggregated case,
    // which answers -1 for each barcode.
    testsupport::expect_error_exact<EmptyBarcodeListError>([&] { TargetGemBarcodeIndices(imported, Texts{}); },
                                                           "empty barcode list");
    testsupport::expect_error_exact<GemBarcodeError>(
        [&] {
            TargetGemBarcodeIndices(Texts{Gem(0, 1), Nucleotides(1)}, target);
        },
        "Not a GEM barcode: " + Nucleotides(1));
}

TEST(BarcodeMatching, DuplicatesAndTolerance) {
    // B is repeated first and occurs three times, yet the result is A, B: sorted, with each text
    // once. The texts need not be barcodes.
    const DuplicateBarcodes dups = DetectDuplicates(Texts{"B", "A", "B", "C", "A", "B"});
    EXPECT_TRUE(dups.Found);
    EXPECT_EQ(dups.Barcodes, (Texts{"A", "B"}));
    EXPECT_FALSE(DetectDuplicates(Texts{"A", "B"}).Found);
    EXPECT_TRUE(DetectDuplicates(Texts{"A", "B"}).Barcodes.empty());

    struct Case {
        std::int64_t n, m;
        float f;
        std::int64_t threshold;
    };
    // For n = 1200 and m = 1000 the result is 200 surplus barcodes plus 0.25 * 1000, so 450. Equal
    // sizes take the same branch with a surplus of 0. For n = 3 the product 0.75 is cut to 0. In
    // the last row the product is already clamped to the maximum, so adding the surplus of 100
    // must not overflow.
    const Case cases[] = {
        {100, 1000, 0.25f, 25},
        {1200, 1000, 0.25f, 450},
        {1000, 1000, 0.25f, 250},
        {3, 10, 0.25f, 0},
        // 0.1f is slightly above 0.1, and 0.1f * 10.0f rounds to exactly 1.0f
        {10, 100, 0.1f, 1},
        {10, 100, std::nanf(""), 0},
        {10, 100, std::numeric_limits<float>::infinity(), std::numeric_limits<std::int64_t>::max()},
        {10, 100, -std::numeric_limits<float>::infinity(), std::numeric_limits<std::int64_t>::min()},
        {200, 100, std::numeric_limits<float>::infinity(), std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " " << c.m << " " << c.f);
        EXPECT_EQ(GetMissThreshold(c.n, c.m, c.f), c.threshold);
    }

    // Two entries are -1, so a threshold of 2 is just enough and 1 is not.
    const Indices matches{0, -1, 2, -1};
    EXPECT_TRUE(SufficientBarcodeOverlap(matches, 2));
    EXPECT_FALSE(SufficientBarcodeOverlap(matches, 1));
    EXPECT_TRUE(SufficientBarcodeOverlap(Indices{}, 0));
}

} // namespace
} // namespace peltakit::barcodes
