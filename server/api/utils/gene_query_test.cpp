/*
 * Checks gene and transcript queries from table to result: lane assignment, lookups, window
 * searches, attribute parsing, UI records, window flanking and the hash-keyed cache. Most tests
 * turn a few rows into an annotation table over one small scaffold, build a query from it and
 * compare ids or lanes with literal lists. The fixture test instead takes its annotations from a
 * generated dataset and joins genes with transcript parts. The cache test works on state shared by
 * the whole process, so its hash must be one that no other code stores there.
 */
#include "server/api/utils/gene_query.h"

#include "peltakit/peltaio/genes/annotation_error.h"
#include "peltakit/testing/nimbal_fixtures.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace server::api::utils {
namespace {

namespace genes = peltakit::peltaio::genes;
using peltakit::peltaio::Coordinate;

// chr1 covers bases 1..10000, chr2 1..500, chr3 1..300.
nlohmann::json TestScaffold() {
    // The ends used here are multiples of 100, so the division is exact: chr1 gets 100 bins, chr2
    // gets 5 and chr3 gets 3.
    auto contig = [](const std::string& name, std::int64_t end) {
        return nlohmann::json{{"name", name},
                              {"bins", end / 100},
                              {"binWidth", 100},
                              {"pos", {{"chrom", name}, {"start", 1}, {"end", end}}}};
    };
    return {{"name", "GRCh38"},
            {"contigs", {contig("chr1", 10000), contig("chr2", 500), contig("chr3", 300)}},
            {"species", nlohmann::json::array()}};
}

// One gene of a test table. The ref is a zero-based index into the scaffold's contigs, so 0 is
// chr1, 1 is chr2 and 2 is chr3.
struct Row {
    std::int64_t ref, start, end;
    std::string name, id;
};

// Turns the rows into parallel columns, where entry i of each array belongs to row i, and loads
// them through FromJson.
genes::GeneAnnotations GeneTable(const std::vector<Row>& rows) {
    nlohmann::json j = {{"scaffold", TestScaffold()}};
    // The arrays are made before the rows are read, so an empty table still carries five empty
    // columns instead of lacking the keys.
    for (const char* key : {"refs", "starts", "ends", "names", "ids"}) {
        j[key] = nlohmann::json::array();
    }
    for (const Row& r : rows) {
        j["refs"].push_back(r.ref);
        j["starts"].push_back(r.start);
        j["ends"].push_back(r.end);
        j["names"].push_back(r.name);
        j["ids"].push_back(r.id);
    }
    return genes::GeneAnnotations::FromJson(j);
}

// Lists the lanes in the order RefMap holds the contig's features. The at() call throws for a
// contig without an entry, so ask for contigs that have rows.
std::vector<int> Lanes(const GeneQuery& q, std::int64_t contig) {
    std::vector<int> lanes;
    for (const FeaturePtr& f : q.RefMap.at(contig)) {
        lanes.push_back(GetFeatureZ(*f));
    }
    return lanes;
}

// Keeps the order of the features, so comparing the result with a literal list checks the order of
// a query's answer as well as its content.
std::vector<std::string> Ids(const FeatureList& features) {
    std::vector<std::string> ids;
    for (const FeaturePtr& f : features) {
        ids.push_back(GetFeatureGeneId(*f));
    }
    return ids;
}

TEST(GeneQuery, AssignsDisplayLanesPerContig) {
    struct Case {
        std::vector<Row> rows;
        std::vector<int> lanes0, lanes1;
    };
    // In the last case [1, 50] on chr2 gets lane 0 although chr1 has already used lanes 0 and 1,
    // which shows that lanes do not carry over between contigs.
    const Case cases[] = {
        // The stated rule: the top entry goes whenever a lower one is passed,
        // so [20, 30] shares lane 1 with [5, 100].
        {{{0, 0, 10, "a", "A"}, {0, 5, 100, "b", "B"}, {0, 20, 30, "c", "C"}}, {0, 1, 1}, {}},
        // A start equal to a stacked end does not overlap.
        {{{0, 0, 10, "a", "A"}, {0, 10, 20, "b", "B"}}, {0, 0}, {}},
        // Every contig starts from lane 0.
        {{{0, 0, 10, "a", "A"}, {0, 5, 100, "b", "B"}, {1, 1, 50, "c", "C"}, {1, 20, 60, "d", "D"}}, {0, 1}, {0, 1}},
    };
    for (const Case& c : cases) {
        // The row counts 3, 2 and 4 differ, so the count is enough to tell which case failed.
        SCOPED_TRACE(c.rows.size());
        const GeneQuery q = NewGeneQuery(GeneTable(c.rows));
        EXPECT_EQ(Lanes(q, 0), c.lanes0);
        // An empty lanes1 means that the case has no rows on chr2, so that contig is not looked
        // up.
        if (!c.lanes1.empty()) {
            EXPECT_EQ(Lanes(q, 1), c.lanes1);
        }
    }
}

TEST(GeneQuery, LooksUpByIdAndName) {
    const GeneQuery q = NewGeneQuery(GeneTable({{0, 100, 200, "TWIN", "ENSG1"},
                                                {0, 300, 400, "Other", "ENSG2"},
                                                {1, 10, 20, "TWIN", "ENSG3"},
                                                {1, 30, 40, "Late", "ENSG2"}}));
    ASSERT_NE(q.FeatureById("ENSG1"), nullptr);
    // Ids are matched with regard to case.
    EXPECT_EQ(q.FeatureById("ensg1"), nullptr);
    // A later row with the same id replaces the earlier one.
    EXPECT_EQ(GetFeatureGeneName(*q.FeatureById("ENSG2")), "Late");
    // Names need not be unique: both TWIN genes come back, chr1 before chr2, as in the table.
    EXPECT_EQ(Ids(q.FeaturesByName("TWIN")), (std::vector<std::string>{"ENSG1", "ENSG3"}));
    EXPECT_TRUE(q.FeaturesByName("twin").empty());
    using Pair = std::array<std::string, 2>;
    // Pairs are {id, name}, one for each distinct id. The four rows give three pairs because ENSG2
    // occurs twice, and its pair carries the name of the later row.
    EXPECT_EQ(q.GeneNameTuples(), (std::vector<Pair>{{"ENSG1", "TWIN"}, {"ENSG2", "Late"}, {"ENSG3", "TWIN"}}));
}

TEST(GeneQuery, FeaturesInReturnsOverlappingGenes) {
    const GeneQuery q = NewGeneQuery(
        GeneTable({{0, 100, 200, "a", "A"}, {0, 300, 400, "b", "B"}, {2, 10, 50, "c", "C"}, {2, 60, 90, "d", "D"}}));
    struct Case {
        std::string from_chrom;
        std::int64_t from;
        std::string to_chrom;
        std::int64_t to;
        std::vector<std::string> ids;
    };
    // For 150-350 on chr1, A (100-200) reaches past the window start and B (300-400) begins before
    // its end, so both match. The window 201-299 lies in the gap between them.
    const Case cases[] = {
        {"chr1", 150, "chr1", 350, {"A", "B"}},
        {"chr1", 201, "chr1", 299, {}},
        // A gene ending exactly at the window start is in, one starting at
        // the window end is out.
        {"chr1", 200, "chr1", 300, {"A"}},
        {"chr2", 1, "chr2", 500, {}}, // no rows on chr2
        // Across contigs: the tail of chr1, nothing of chr2, the head of chr3.
        {"chr1", 250, "chr3", 55, {"B", "C"}},
        {"1", 1, "chr3", 300, {"A", "B", "C", "D"}}, // loosely typed names resolve
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from_chrom + ":" + std::to_string(c.from) + "-" + c.to_chrom + ":" + std::to_string(c.to));
        EXPECT_EQ(Ids(q.FeaturesIn({c.from_chrom, c.from}, {c.to_chrom, c.to})), c.ids);
    }
    // Contig order decides before the base does: chr3 to chr1 is reversed even though base 1 is
    // less than base 10.
    testsupport::expect_error_exact<GeneQueryError>(
        [&] {
            q.FeaturesIn({"chr3", 1}, {"chr1", 10});
        },
        "End comes before start");
    // On a single contig the bases decide, so 500 to 400 is refused.
    testsupport::expect_error_exact<GeneQueryError>(
        [&] {
            q.FeaturesIn({"chr1", 500}, {"chr1", 400});
        },
        "End comes before start");
    // A contig that cannot be resolved has no place in the order, so the name error is expected
    // here and not the one about order.
    testsupport::expect_error_exact<peltakit::peltaio::ContigNameError>(
        [&] {
            q.FeaturesIn({"chrX", 1}, {"chr1", 10});
        },
        "invalid contig name: chrX");
}

TEST(GeneQuery, FeaturesInFindsLongGenesWhoseEndsAreOutOfOrder) {
    // Rows are sorted by start, so ends are not: a binary search over the
    // ends alone misses [100, 900] for 500-600 and takes [200, 250] for
    // 300-400.
    const GeneQuery q = NewGeneQuery(GeneTable(
        {{0, 100, 150, "a", "A"}, {0, 120, 900, "b", "B"}, {0, 200, 250, "c", "C"}, {0, 700, 800, "d", "D"}}));
    // B (120-900) spans the whole window, while A and C end before 500 and D starts at 700.
    EXPECT_EQ(Ids(q.FeaturesIn({"chr1", 500}, {"chr1", 600})), (std::vector<std::string>{"B"}));
    // C ends at 250, before the window, so B is again the sole match.
    EXPECT_EQ(Ids(q.FeaturesIn({"chr1", 300}, {"chr1", 400})), (std::vector<std::string>{"B"}));
    // A ends at 150, after the window start of 140, and D starts at 700, before 750, so both outer
    // genes belong to the answer.
    EXPECT_EQ(Ids(q.FeaturesIn({"chr1", 140}, {"chr1", 750})), (std::vector<std::string>{"A", "B", "C", "D"}));
    // The same over contigs: the long gene of the start contig is kept.
    EXPECT_EQ(Ids(q.FeaturesIn({"chr1", 850}, {"chr2", 10})), (std::vector<std::string>{"B"}));
}

TEST(GeneQuery, RefusesMalformedTables) {
    // The table is well formed when loaded and is damaged afterwards, so the refusal has to come
    // from NewGeneQuery's own check of the column lengths.
    genes::GeneAnnotations short_names = GeneTable({{0, 1, 2, "a", "A"}, {0, 3, 4, "b", "B"}});
    short_names.Names.pop_back();
    EXPECT_THROW(NewGeneQuery(short_names), genes::AnnotationError);
    // Ref 7 points past the three contigs. GeneTable runs outside the EXPECT_THROW, so loading
    // accepts the value and building the query refuses it.
    genes::GeneAnnotations bad_ref = GeneTable({{7, 1, 2, "a", "A"}});
    EXPECT_THROW(NewGeneQuery(bad_ref), genes::AnnotationError);

    // A blank query still needs the scaffold: chr1 and chr3 must resolve before the window can
    // come back empty instead of throwing.
    const GeneQuery blank = GetBlankGeneQuery(GeneTable({}).Scaffold);
    EXPECT_TRUE(blank.FeaturesIn({"chr1", 1}, {"chr3", 10}).empty());
    EXPECT_TRUE(blank.GeneNameTuples().empty());
}

TEST(GeneQuery, ReadsAttributes) {
    genes::GffFeature f;
    // Blanks and quotes around a value are stripped, and the first of two attributes with the same
    // key wins, so the name is GATA1 and not "second".
    f.Attributes = {{"gene_name", " \"GATA1\" "}, {"gene_id", "ENSG7"}, {"gene_name", "second"}};
    EXPECT_EQ(GetFeatureGeneName(f), "GATA1");
    EXPECT_EQ(GetFeatureGeneId(f), "ENSG7");
    // A feature without a Z attribute reports lane -1.
    EXPECT_EQ(GetFeatureZ(f), -1);
    struct Case {
        std::string z;
        int lane;
    };
    // The whole text must be a number that fits an int: "2a" fails on its tail and 99999999999 on
    // its size, and both give -1 like the empty text.
    for (const Case& c : {Case{"3", 3}, Case{"", -1}, Case{"x", -1}, Case{"2a", -1}, Case{"99999999999", -1}}) {
        SCOPED_TRACE(c.z);
        genes::GffFeature g;
        // The second Z is there to show that an unreadable first value is not skipped in favour of
        // a later one: "x" gives -1, not 5.
        g.Attributes = {{"Z", c.z}, {"Z", "5"}};
        EXPECT_EQ(GetFeatureZ(g), c.lane);
    }
    genes::GffFeature h;
    SetFeatureZ(h, 4);
    // The lane is stored as text, in the same form that GetFeatureZ reads back.
    EXPECT_EQ(h.Attributes.back(), genes::GffAttribute("Z", "4"));
    EXPECT_EQ(StrandText(1), "+");
    EXPECT_EQ(StrandText(-1), "-");
    EXPECT_EQ(StrandText(0), ".");
    EXPECT_EQ(StrandText(2), "undefined");
}

TEST(GeneQuery, GenomeViewRecordsOfTheChromatinFixture) {
    testsupport::TempDir dir;
    const auto fx = peltakit::testing::WriteChromatinDataset(dir.path() / "atac.nimbal");
    // Dumping and parsing again gives FromJson a plain nlohmann::json built from the fixture's
    // value.
    const GeneQuery genes_q =
        NewGeneQuery(genes::GeneAnnotations::FromJson(nlohmann::json::parse(fx.GeneAnnotations.dump())));
    const TranscriptQuery parts_q = NewTranscriptQuery(
        genes::TranscriptAnnotations::FromJson(nlohmann::json::parse(fx.TranscriptAnnotations.dump())));

    // Both queries use the same window, from the start of chr1 into chr2, so the parts belonging
    // to the genes found are found with them.
    const FeatureList chr1_genes = genes_q.FeaturesIn({"chr1", 1}, {"chr2", 500});
    const FeatureList chr1_parts = parts_q.FeaturesIn({"chr1", 1}, {"chr2", 500});
    // These sizes are asserted, not just expected, because the records are indexed below and a
    // shorter list would be read out of range.
    ASSERT_EQ(chr1_genes.size(), 3u);
    ASSERT_EQ(chr1_parts.size(), 3u);
    const std::vector<GeneUIFeature> records = GetGeneUIFeatures(chr1_genes, chr1_parts);
    // There is one record per gene, not per part: two of the three parts belong to ENSG1, and
    // ENSG3 has none.
    ASSERT_EQ(records.size(), 3u);
    // ENSG1: an untyped part 50-120 and an exon 300-400; no UTRs.
    EXPECT_EQ(
        nlohmann::ordered_json(records[0]).dump(),
        R"({"id":"ENSG1","name":"GENEA","chrom":"chr1","start":50,"end":400,"Z":0,"strand":"+",)"
        R"("transcript":{"id":"ENST1","exons":[{"start":300,"end":400,"strand":"+"}],"utrs":[],"start":50,"end":400}})");
    ASSERT_TRUE(records[1].Transcript.has_value());
    // The gene's part is not listed as an exon, yet it still sets the transcript's start to 700.
    // ENSG1 likewise starts at 50 because of its untyped part.
    EXPECT_TRUE(records[1].Transcript->Exons.empty());
    EXPECT_EQ(records[1].Transcript->Start, 700);
    EXPECT_EQ(records[1].Strand, "-");
    // ENSG3 has no transcript parts.
    EXPECT_EQ(nlohmann::ordered_json(records[2])["transcript"], nullptr);
    EXPECT_EQ(records[2].Strand, ".");

    // A feature that was given no lane keeps -1 in its record instead of being shown in lane 0.
    genes::GffFeature no_lane;
    no_lane.Attributes = {{"gene_id", "X"}};
    EXPECT_EQ(NewGeneUIFeature(no_lane).Z, -1);

    genes::TranscriptAnnotations bad =
        genes::TranscriptAnnotations::FromJson(nlohmann::json::parse(fx.TranscriptAnnotations.dump()));
    // The index is changed after loading, so the check under test is the one made while the query
    // is built.
    bad.GeneIndices[0] = 9;
    EXPECT_THROW(NewTranscriptQuery(bad), genes::AnnotationError);
}

TEST(GeneQuery, FlanksWindows) {
    // An empty table is the shortest way to a Scaffold object with the three test contigs.
    const peltakit::peltaio::Scaffold scaffold = GeneTable({}).Scaffold;
    struct Case {
        std::string flank;
        Coordinate start, end, want_start, want_end;
    };
    // A "bp" flank is a number of bases and an "x" flank a multiple of the window's width. For
    // 1000-3000, "0.5x" is 1000 bases, giving 0-4000 and, after clamping, 1-4000. For 1001-1003,
    // "0.25x" is half a base, and 1000.5-1003.5 is widened to 1000-1004. Windows of 0-20000 lie
    // outside chr1 on purpose: coming back unchanged shows that a refused flank skips the clamping
    // too.
    const Case cases[] = {
        {"1000bp", {"chr1", 5000}, {"chr1", 6000}, {"chr1", 4000}, {"chr1", 7000}},
        {"+10bp", {"chr1", 5000}, {"chr1", 6000}, {"chr1", 4990}, {"chr1", 6010}},
        {"0.5x", {"chr1", 1000}, {"chr1", 3000}, {"chr1", 1}, {"chr1", 4000}},
        {"0.25x", {"chr1", 1001}, {"chr1", 1003}, {"chr1", 1000}, {"chr1", 1004}}, // floor and ceil
        {"0.5x", {"chr1", 1000}, {"chr2", 300}, {"chr1", 1000}, {"chr2", 300}},    // across contigs
        {"-5bp", {"chr1", 0}, {"chr1", 20000}, {"chr1", 0}, {"chr1", 20000}},
        {"abcx", {"chr1", 0}, {"chr1", 20000}, {"chr1", 0}, {"chr1", 20000}},
        {"", {"chr1", 0}, {"chr1", 20000}, {"chr1", 0}, {"chr1", 20000}},
        {"7", {"chr1", 0}, {"chr1", 20000}, {"chr1", 1}, {"chr1", 10000}}, // no unit: clamps only
        {"100bp", {"chr2", 450}, {"chr2", 490}, {"chr2", 350}, {"chr2", 500}},
        // Amounts beyond 64 bits: unparsable ones leave the window, huge ones
        // saturate and are clamped.
        {"99999999999999999999bp", {"chr1", 0}, {"chr1", 20000}, {"chr1", 0}, {"chr1", 20000}},
        {"9223372036854775807bp", {"chr1", 5000}, {"chr1", 6000}, {"chr1", 1}, {"chr1", 10000}},
        {"1e300x", {"chr1", 5000}, {"chr1", 6000}, {"chr1", 1}, {"chr1", 10000}},
        {"infx", {"chr1", 0}, {"chr1", 20000}, {"chr1", 0}, {"chr1", 20000}},
        {"nanx", {"chr1", 0}, {"chr1", 20000}, {"chr1", 0}, {"chr1", 20000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flank + " " + std::to_string(c.start.Base) + "-" + std::to_string(c.end.Base));
        const auto [s, e] = GetFlankedCoordinates(scaffold, c.flank, c.start, c.end);
        EXPECT_EQ(s, c.want_start);
        EXPECT_EQ(e, c.want_end);
    }
    // The start contig is valid here, so the error shows that the end contig is resolved as well.
    testsupport::expect_error_exact<peltakit::peltaio::ContigNameError>(
        [&] {
            GetFlankedCoordinates(scaffold, "10bp", {"chr1", 5}, {"chrZ", 10});
        },
        "invalid contig name: chrZ");
}

TEST(GeneQuery, CachesByAnnotationHash) {
    peltakit::nimbal::PeltaGeneAnnotations record;
    record.Hash = "cache-test-hash";
    // The first lookup has to miss, which holds as long as nothing in the process has stored this
    // hash before.
    EXPECT_EQ(GetCachedGeneQuery(record), nullptr);
    auto first = std::make_shared<const GeneQuery>(NewGeneQuery(GeneTable({{0, 1, 2, "a", "A"}})));
    SetCachedGeneQuery(record, first);
    // Comparing shared pointers checks that the very same query object comes back, not an equal
    // one.
    EXPECT_EQ(GetCachedGeneQuery(record), first);
    auto second = std::make_shared<const GeneQuery>(GetBlankGeneQuery(GeneTable({}).Scaffold));
    SetCachedGeneQuery(record, second);
    // Storing under a hash already present replaces the entry.
    EXPECT_EQ(GetCachedGeneQuery(record), second);

    peltakit::nimbal::PeltaTranscriptAnnotations transcripts;
    // The hash is the same as for the genes on purpose, so a map shared by both kinds would show
    // up in the next check.
    transcripts.Hash = "cache-test-hash";
    EXPECT_EQ(GetCachedTranscriptQuery(transcripts), nullptr); // a cache of its own
    auto parts = std::make_shared<const TranscriptQuery>(GetBlankTranscriptQuery(GeneTable({}).Scaffold));
    SetCachedTranscriptQuery(transcripts, parts);
    EXPECT_EQ(GetCachedTranscriptQuery(transcripts), parts);
}

} // namespace
} // namespace server::api::utils
