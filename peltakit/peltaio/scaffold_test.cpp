/*
 * Pins down the scaffold model's observable behaviour: loose name resolution, coordinate-to-bin
 * arithmetic, downsampling, slicing, error texts and JSON forms. The tests build small scaffolds
 * in memory through shared helpers, so expected bins can be worked out by hand. Most bin and slice
 * tests use the same two-contig scaffold, whose contigs differ in bin width and end on different
 * kinds of boundary. That makes a mix-up of local and global bins, or of the two widths, show up
 * in the numbers. The tests share no mutable state and can run in any order.
 */
#include "peltakit/peltaio/scaffold.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace peltakit::peltaio {
namespace {

// Derives the bin count by rounding up, so a partial last bin counts: 1..250 at width 100 gives
// (249 + 100) / 100 = 3. The width must be positive because it is the divisor; tests of bad widths
// fill in the Contig directly instead.
Contig MakeContig(const std::string& name, std::int64_t start, std::int64_t end, std::int64_t width) {
    const std::int64_t bins = (end - start + width) / width;
    return Contig{name, bins, width, CoordinateRange{name, start, end}};
}

// Gives every contig the same range, 1..1000 in 10 bins, since the name tests depend only on
// names, species and order.
Scaffold NamedScaffold(const std::vector<std::string>& names, std::vector<std::string> species = {}) {
    Scaffold s{"S", {}, std::move(species)};
    for (const std::string& n : names) {
        s.Contigs.push_back(MakeContig(n, 1, 1000, 100));
    }
    return s;
}

// chr1: 3 bins of 100 over 1..250; chr2: 5 bins of 10 over 1..50.
Scaffold TwoContigs() { return Scaffold{"S", {MakeContig("chr1", 1, 250, 100), MakeContig("chr2", 1, 50, 10)}, {}}; }

TEST(ScaffoldNames, ResolvesLooseNames) {
    const Scaffold ucsc = NamedScaffold({"chr1", "chr2", "chrX", "chrM"});
    const Scaffold ensembl = NamedScaffold({"1", "2", "X", "MT"});
    const Scaffold lower_mt = NamedScaffold({"1", "mt"});
    const Scaffold species_ab = NamedScaffold({"A_1", "B_1"}, {"A", "B"});
    const Scaffold species_chr = NamedScaffold({"A_chr1", "A_chrM"}, {"A"});
    // Non-ASCII names show that folding works on code points rather than bytes, both on a whole
    // name and on one found behind "chr".
    const Scaffold unicode = NamedScaffold({"Ärger", "chrStraße"});
    struct Case {
        const Scaffold* scaffold;
        std::string name;
        // Expected position in Contigs; −1 here means that the call must throw, not that it
        // returns −1.
        std::int64_t index;
    };
    // "STRASSE" must fail because simple folding maps one code point to one code point, so "ß"
    // never equals "SS". "straße" does reach "chrStraße", by adding the prefix and folding the
    // case of the "S".
    const Case cases[] = {
        {&ucsc, "chr1", 0},     {&ucsc, "1", 0},           {&ucsc, "CHR1", 0},      {&ucsc, "x", 2},
        {&ucsc, "MT", 3},       {&ucsc, "mt", 3},          {&ensembl, "chr1", 0},   {&ensembl, "chrM", 3},
        {&ensembl, "chrm", 3},  {&ensembl, "mt", 3},       {&species_ab, "A_1", 0}, {&species_ab, "b_1", 1},
        {&species_chr, "1", 0}, {&species_chr, "chr1", 0}, {&species_chr, "MT", 1}, {&species_chr, "chrM", 1},
        {&unicode, "äRGER", 0}, {&unicode, "STRASSE", -1}, {&unicode, "straße", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.index >= 0) {
            EXPECT_EQ(c.scaffold->GetContigIndexByName(c.name), c.index);
        } else {
            EXPECT_THROW(c.scaffold->GetContigIndexByName(c.name), ContigNameError);
        }
    }
}

TEST(ScaffoldNames, Errors) {
    // "chrm" reaches the exact alias "MT" only, so a contig named "mt" stays unfound.
    testsupport::expect_error_exact<ContigNameError>(
        [] {
            NamedScaffold({"1", "mt"}).GetContigIndexByName("chrm");
        },
        "invalid contig name: chrm");
    testsupport::expect_error_exact<ContigNameError>(
        [] {
            // Both "A_1" and "B_1" answer to a bare "1", so the lookup must refuse instead of
            // returning the first one.
            NamedScaffold({"A_1", "B_1"}, {"A", "B"}).GetContigIndexByName("1");
        },
        "ambiguous contig name (multiple species match): 1");
    // An incomplete "chr" is an ordinary unknown name, not a prefix with nothing behind it.
    testsupport::expect_error_exact<ContigNameError>([] { NamedScaffold({"chr1"}).GetContigIndexByName("ch"); },
                                                     "invalid contig name: ch");
    // Species prefixes are tried only when the scaffold lists species.
    testsupport::expect_error_exact<ContigNameError>([] { NamedScaffold({"A_1"}).GetContigIndexByName("1"); },
                                                     "invalid contig name: 1");
    // The boundary lookup passes on the name error of the resolution unchanged.
    testsupport::expect_error_exact<ContigNameError>([] { TwoContigs().ContigBinBoundaries("chr9"); },
                                                     "invalid contig name: chr9");
}

TEST(ScaffoldBins, ContigLookups) {
    const Contig c = MakeContig("chr1", 1, 250, 100);
    ASSERT_EQ(c.Bins, 3);
    struct Case {
        std::int64_t base, bin, nearest;
    };
    // The bases sit on both sides of each edge: 100 is the last base of bin 0, as (100 − 1) / 100
    // = 0, and 101 opens bin 1. Bases 0 and 251 are one step outside the range, where the exact
    // lookup gives −1 and the nearest one clamps to bin 0 or 2.
    for (const Case& k :
         {Case{1, 0, 0}, Case{100, 0, 0}, Case{101, 1, 1}, Case{250, 2, 2}, Case{251, -1, 2}, Case{0, -1, 0}}) {
        SCOPED_TRACE(k.base);
        EXPECT_EQ(c.BinForCoordinate({"chr1", k.base}), k.bin);
        EXPECT_EQ(c.NearestBinForCoordinate({"chr1", k.base}), k.nearest);
    }
    // The chrom is compared exactly with the range's chrom.
    EXPECT_EQ(c.BinForCoordinate({"1", 50}), -1);
    EXPECT_EQ(c.NearestBinForCoordinate({"CHR1", 50}), -1);

    EXPECT_EQ(c.CoordinatesOfBin(0), (CoordinateRange{"chr1", 1, 100}));
    // The last bin is cut at the contig's end, so it holds 50 bases rather than 100.
    EXPECT_EQ(c.CoordinatesOfBin(2), (CoordinateRange{"chr1", 201, 250}));
    EXPECT_FALSE(c.CoordinatesOfBin(3));
    EXPECT_FALSE(c.CoordinatesOfBin(-1));
}

TEST(ScaffoldBins, GlobalBins) {
    const Scaffold s = TwoContigs();
    EXPECT_EQ(s.TotalBins(), 8);
    EXPECT_EQ(s.TotalBases(), 300);
    EXPECT_EQ(s.ContigStartBinBoundaries(), (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(s.ContigEndBinBoundaries(), (std::vector<std::int64_t>{3, 8}));
    EXPECT_EQ(s.ContigBinBoundaries("2"), (std::array<std::int64_t, 2>{3, 8}));

    // Base 25 lies in local bin (25 − 1) / 10 = 2, and chr2 starts at global bin 3. The loose name
    // "2" is resolved before the bin is looked up.
    EXPECT_EQ(s.GetBinIndexByCoordinate({"2", 25}), 3 + 2);
    EXPECT_EQ(s.GetBinIndexByCoordinate({"chr2", 51}), -1);
    EXPECT_EQ(s.GetBinIndexByCoordinate({"nope", 5}), -1);
    // One base past the end clamps to chr2's last local bin, 4, which is global bin 3 + 4 = 7.
    EXPECT_EQ(s.GetNearestBinIndexByCoordinate({"chr2", 51}), 7);
    EXPECT_EQ(s.GetContigIndexByCoordinate({"chr2", 5}), 1);
    EXPECT_EQ(s.GetContigIndexByCoordinate({"2", 5}), -1);

    // Comparing addresses checks that the result points into this scaffold's own Contigs and not
    // at a copy. Global bin 4 is chr2's local bin 4 − 3 = 1.
    EXPECT_EQ(s.ContigOffsetAtBin(4), (std::pair<const Contig*, std::int64_t>{&s.Contigs[1], 1}));
    EXPECT_EQ(s.ContigOffsetAtBin(2).first, &s.Contigs[0]);
    // With 8 bins in total, 7 is the last valid index, so 8 is the first that has no owner.
    EXPECT_EQ(s.ContigOffsetAtBin(8), (std::pair<const Contig*, std::int64_t>{nullptr, 0}));
    EXPECT_EQ(s.ContigOffsetAtBin(-1), (std::pair<const Contig*, std::int64_t>{nullptr, 0}));

    EXPECT_EQ(s.GetStartCoordinate(), (Coordinate{"chr1", 1}));
    EXPECT_EQ(s.GetEndCoordinate(), (Coordinate{"chr2", 50}));
    EXPECT_FALSE(Scaffold{}.GetStartCoordinate());
    EXPECT_FALSE(Scaffold{}.GetEndCoordinate());
}

TEST(ScaffoldBins, Downsampling) {
    const Contig c{"chr1", 5, 10, CoordinateRange{"chr1", 1, 50}};
    // Five bins do not divide evenly by 2, so the leftover bin 4 forms a group of its own.
    EXPECT_EQ(c.DownsampleBins(2), (std::vector<BinSpan>{{0, 2}, {2, 4}, {4, 5}}));
    EXPECT_FALSE(c.DownsampleBins(0));
    EXPECT_FALSE(c.GetDownsampledContig(-1));
    // The width doubles while the base range stays as it was, so the third bin is a short one
    // covering 41..50.
    EXPECT_EQ(c.GetDownsampledContig(2), (Contig{"chr1", 3, 20, c.Coordinates}));

    const Scaffold s = TwoContigs();
    // Groups never span two contigs: chr1's odd bin 2 stays alone instead of merging with chr2's
    // first bin, and chr2's pairs are shifted by 3.
    EXPECT_EQ(s.DownsampleBins(2), (std::vector<BinSpan>{{0, 2}, {2, 3}, {3, 5}, {5, 7}, {7, 8}}));
    const auto down = s.GetDownsampledScaffold(2);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->TotalBins(), 5);
    EXPECT_EQ(down->Contigs[1].BinWidth, 20);
    EXPECT_FALSE(s.GetDownsampledScaffold(0));
}

TEST(ScaffoldSlices, SliceByName) {
    const Scaffold s = TwoContigs();
    const Scaffold slice = s.GetContigSliceByName({"chr2", "nope", "chr1", "2"});
    // The name joins the names as requested, so it keeps "nope", which adds no contig, and "2" in
    // its unresolved form.
    EXPECT_EQ(slice.Name, "S:chr2,nope,chr1,2");
    ASSERT_EQ(slice.Contigs.size(), 3u);
    EXPECT_EQ(slice.Contigs[0], s.Contigs[1]);
    EXPECT_EQ(slice.Contigs[1], s.Contigs[0]);
    EXPECT_EQ(slice.Contigs[2], s.Contigs[1]);
}

TEST(ScaffoldSlices, SubScaffold) {
    const Scaffold s = TwoContigs();
    // Bases 150 and 180 both fall in bin 1, so the window widens to that whole bin, 101..200. The
    // two ends spell the contig differently and still count as the same one.
    const Scaffold one = s.GetSubScaffold("w", {"chr1", 150}, {"1", 180});
    EXPECT_EQ(one.Name, "w");
    ASSERT_EQ(one.Contigs.size(), 1u);
    EXPECT_EQ(one.Contigs[0], (Contig{"chr1", 1, 100, CoordinateRange{"chr1", 101, 200}}));

    // Across contigs: chr1 from bin 1 to its end, then chr2 cut after bin 0.
    const Scaffold two = s.GetSubScaffold("w", {"chr1", 150}, {"chr2", 5});
    ASSERT_EQ(two.Contigs.size(), 2u);
    EXPECT_EQ(two.Contigs[0], (Contig{"chr1", 2, 100, CoordinateRange{"chr1", 101, 250}}));
    EXPECT_EQ(two.Contigs[1], (Contig{"chr2", 1, 10, CoordinateRange{"chr2", 1, 10}}));

    // Ending in the last bin keeps the contig's own end.
    const Scaffold tail = s.GetSubScaffold("w", {"chr1", 1}, {"chr1", 250});
    EXPECT_EQ(tail.Contigs[0], s.Contigs[0]);

    struct Case {
        Coordinate start, end;
        std::string message;
    };
    // Messages quote the chrom as the caller typed it, hence "1" and not "chr1". When neither name
    // resolves, the start's name is the one reported.
    const Case cases[] = {
        {{"chr2", 5}, {"chr1", 5}, "end chromosome before start"},
        {{"chr1", 180}, {"chr1", 150}, "end position before start"},
        {{"1", 300}, {"chr1", 310}, "invalid coordinate for 1: 300"},
        {{"chr1", 5}, {"chr2", 60}, "invalid coordinate for chr2: 60"},
        {{"chr9", 5}, {"chrZ", 60}, "invalid contig name: chr9"},
        {{"chr1", 5}, {"chrZ", 60}, "invalid contig name: chrZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testsupport::expect_error_exact<ScaffoldError>([&] { s.GetSubScaffold("w", c.start, c.end); }, c.message);
    }
}

TEST(ScaffoldBins, BadBinWidthIsAnError) {
    // A stored contig with a zero or negative bin width must fail cleanly
    // instead of dividing by zero.
    for (std::int64_t width : {0, -5}) {
        SCOPED_TRACE(width);
        // Filled in directly because MakeContig would itself divide by the zero width.
        const Contig c{"chr1", 3, width, CoordinateRange{"chr1", 1, 250}};
        const Scaffold s{"S", {c}, {}};
        testsupport::expect_error_exact<ScaffoldError>(
            [&] {
                // Base 5 lies inside the range, so the lookup gets as far as needing the width.
                c.BinForCoordinate({"chr1", 5});
            },
            "invalid bin width " + std::to_string(width) + " for contig chr1");
        EXPECT_THROW(c.CoordinatesOfBin(1), ScaffoldError);
        EXPECT_THROW(s.GetBinIndexByCoordinate({"chr1", 5}), ScaffoldError);
        EXPECT_THROW(s.GetSubScaffold("w", {"chr1", 5}, {"chr1", 9}), ScaffoldError);
        // Off the contig nothing is divided, so the answer stays −1.
        EXPECT_EQ(c.BinForCoordinate({"chr1", 900}), -1);
    }
    // Index 5 is within the 10 bins, so the throw comes from the arithmetic: 5 × (max / 2) exceeds
    // a 64-bit signed integer, as does the downsampled width 4 × (max / 2).
    const Contig huge{"chr1", 10, std::numeric_limits<std::int64_t>::max() / 2,
                      CoordinateRange{"chr1", 0, std::numeric_limits<std::int64_t>::max()}};
    EXPECT_THROW(huge.CoordinatesOfBin(5), ScaffoldError);
    EXPECT_THROW(huge.GetDownsampledContig(4), ScaffoldError);
}

TEST(ScaffoldJson, RoundTripAndCaseInsensitiveRead) {
    const Scaffold s{"GRCh38", {MakeContig("chr1", 1, 250, 100)}, {"A", "B"}};
    // Only ordered_json keeps insertion order; plain nlohmann::json sorts its keys, so the dump
    // below could not check the documented order with it.
    nlohmann::ordered_json j = s;
    EXPECT_EQ(j.dump(), R"({"name":"GRCh38","contigs":[{"name":"chr1","bins":3,"binWidth":100,)"
                        R"("pos":{"chrom":"chr1","start":1,"end":250}}],"species":["A","B"]})");
    EXPECT_EQ(j.get<Scaffold>(), s);

    // Mixes key spellings and adds a null list and an unknown key; the null must read as an empty
    // species list.
    const auto read =
        nlohmann::json::parse(
            R"({"Name":"x","CONTIGS":[{"name":"1","Bins":2,"binwidth":5,"POS":{"Chrom":"1","start":1,"end":10}}],)"
            R"("species":null,"extra":1})")
            .get<Scaffold>();
    EXPECT_EQ(read, (Scaffold{"x", {Contig{"1", 2, 5, CoordinateRange{"1", 1, 10}}}, {}}));

    // One wrong type at each level: text for a number inside a contig, an object for a list, and a
    // number inside a list of strings.
    EXPECT_THROW(nlohmann::json::parse(R"({"contigs":[{"bins":"3"}]})").get<Scaffold>(), PeltaFormatError);
    EXPECT_THROW(nlohmann::json::parse(R"({"contigs":{}})").get<Scaffold>(), PeltaFormatError);
    EXPECT_THROW(nlohmann::json::parse(R"({"species":[1]})").get<Scaffold>(), PeltaFormatError);
}

} // namespace
} // namespace peltakit::peltaio
