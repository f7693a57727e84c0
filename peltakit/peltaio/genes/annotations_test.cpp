/*
 * Exercises the gene and transcript tables in memory: sorting, swapping, viewing a row as a GFF
 * feature, hashing, and conversion to and from JSON. Two small unsorted three-row tables serve as
 * the starting point for most row tests, which spoil one column and check the exact complaint. The
 * JSON tests compare whole texts, because the hash is taken over the stored form and any change in
 * key order, null or number format would alter it.
 */
#include "peltakit/peltaio/genes/annotation_error.h"
#include "peltakit/peltaio/genes/gene_annotations.h"
#include "peltakit/peltaio/genes/transcript_annotations.h"
#include "peltakit/peltaio/pelta_errors.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace peltakit::peltaio::genes {
namespace {

// Index 0 is chr1 and index 1 is chr2, so a ref of 2 is the first one outside.
Scaffold TwoContigScaffold() {
    return Scaffold{"g",
                    {Contig{"chr1", 1, 1000, CoordinateRange{"chr1", 1, 1000}},
                     Contig{"chr2", 1, 1000, CoordinateRange{"chr2", 1, 1000}}},
                    {}};
}

// Rows (ref 1, start 5), (ref 0, start 9), (ref 1, start 2), stored without strands.
GeneAnnotations UnsortedGenes() {
    // "Names" and "IDS" differ in case from the keys "names" and "ids" and must still be found,
    // while "unknown" must be ignored.
    return GeneAnnotations::FromJson(nlohmann::json::parse(R"({
        "scaffold": {"name": "g", "contigs": [
            {"name": "chr1", "bins": 1, "binWidth": 1000, "pos": {"chrom": "chr1", "start": 1, "end": 1000}},
            {"name": "chr2", "bins": 1, "binWidth": 1000, "pos": {"chrom": "chr2", "start": 1, "end": 1000}}]},
        "refs": [1, 0, 1], "starts": [5, 9, 2], "ends": [50, 90, 20],
        "Names": ["C", "A", "B"], "IDS": ["G3", "G1", "G2"], "unknown": true})"));
}

TEST(GeneAnnotations, SortsAndViewsRowsWithoutStrands) {
    GeneAnnotations genes = UnsortedGenes();
    ASSERT_EQ(genes.Len(), 3u);
    EXPECT_TRUE(genes.Strands.empty());
    // Row 1 is on ref 0 and row 0 on ref 1, so the ref decides although row 1 has the larger start
    // (9 against 5).
    EXPECT_TRUE(genes.Less(1, 0));
    // Rows 0 and 2 share ref 1, so the starts decide: 5 is not below 2.
    EXPECT_FALSE(genes.Less(0, 2));

    genes.Sort();
    // The new order is old rows 1, 2, 0, and each column below must show that same permutation.
    EXPECT_EQ(genes.Refs, (std::vector<std::int64_t>{0, 1, 1}));
    EXPECT_EQ(genes.Starts, (std::vector<std::int64_t>{9, 2, 5}));
    EXPECT_EQ(genes.Names, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(genes.IDs, (std::vector<std::string>{"G1", "G2", "G3"}));
    // An empty strand column stays empty; sorting must not fill it up to the row count.
    EXPECT_TRUE(genes.Strands.empty());

    // Row 1 is now gene B on ref 1, hence chr2. Without a strand column the feature's strand is 0.
    const GffFeature f = genes.Get(1);
    EXPECT_EQ(f,
              (GffFeature{
                  "chr2", "", "gene", 2, 20, std::nullopt, 0, std::nullopt, {{"gene_name", "B"}, {"gene_id", "G2"}}}));

    // Swap moves strands only when the column is as long as Names.
    genes.Strands = {1, -1, 0};
    // With three strands for three rows the column takes part, so {1,-1,0} becomes {-1,1,0}.
    genes.Swap(0, 1);
    EXPECT_EQ(genes.Strands, (std::vector<std::int8_t>{-1, 1, 0}));
    EXPECT_EQ(genes.Get(0).Strand, -1);
}

TEST(GeneAnnotations, HashIsMd5OfTheStoredForm) {
    // The digest of this exact text was computed with python3 hashlib.md5.
    const std::string stored =
        R"({"scaffold":{"name":"g","contigs":[{"name":"chr1","bins":1,"binWidth":1000,)"
        R"("pos":{"chrom":"chr1","start":1,"end":1000}}],"species":[]},"refs":[0],"starts":[5],"ends":[50],)"
        R"("names":["A"],"ids":["G1"],"strands":null})";
    GeneAnnotations genes = GeneAnnotations::FromJson(nlohmann::json::parse(stored));
    EXPECT_EQ(genes.ToJson().dump(), stored);
    EXPECT_EQ(genes.Hash(), "88f844756df745de5051b5f4a53b43a1");
    // Source and Filter come from the record and are not part of the stored JSON, so setting them
    // must leave the hash alone.
    genes.Source = "GENCODE";
    genes.Filter = "protein_coding";
    EXPECT_EQ(genes.Hash(), "88f844756df745de5051b5f4a53b43a1");
    // Changing a single stored number must change the digest.
    genes.Starts[0] = 6;
    EXPECT_NE(genes.Hash(), "88f844756df745de5051b5f4a53b43a1");
}

TEST(GeneAnnotations, InvalidRowsFailInAnOrderlyWay) {
    GeneAnnotations short_ids = UnsortedGenes();
    // Three rows but only two ids, so row 2 is the first without one.
    short_ids.IDs.pop_back();
    testsupport::expect_error_exact<AnnotationError>([&] { short_ids.Get(2); },
                                                     "gene annotations row 2: column \"ids\" has only 2 entries");
    testsupport::expect_error<AnnotationError>([&] { short_ids.Sort(); }, "column \"ids\" has only 2 entries");
    EXPECT_EQ(short_ids.Refs, (std::vector<std::int64_t>{1, 0, 1})); // nothing moved
    // Swap checks both rows, and row 2 has no id.
    EXPECT_THROW(short_ids.Swap(0, 2), AnnotationError);

    GeneAnnotations bad_ref = UnsortedGenes();
    bad_ref.Refs[0] = 2;
    testsupport::expect_error_exact<AnnotationError>(
        [&] { bad_ref.Get(0); }, "gene annotations row 0: contig index 2 outside the scaffold (2 contigs)");
    // An empty strand column is allowed, but one with a single entry must cover the row asked for.
    // Row 1 has a valid ref (0), so the missing strand is what fails.
    bad_ref.Strands = {1};
    EXPECT_THROW(bad_ref.Get(1), AnnotationError);
    // The table has rows 0 to 2, so row 3 is outside it.
    EXPECT_THROW(bad_ref.Get(3), AnnotationError);

    // In turn: an object instead of a list, 200 in an 8-bit column, a number among texts, a
    // fraction among integers, and a top-level value that is not an object.
    for (const char* text :
         {R"({"refs": {}})", R"({"strands": [200]})", R"({"names": [1]})", R"({"refs": [1.5]})", R"([])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(GeneAnnotations::FromJson(nlohmann::json::parse(text)), PeltaFormatError);
    }
}

// A consistent table that tests copy and then damage. Type 3 is included because it has no name,
// which a row view must tolerate.
TranscriptAnnotations ThreeParts() {
    TranscriptAnnotations t;
    t.Scaffold = TwoContigScaffold();
    t.GeneIDs = {"G1", "G2"};
    t.TranscriptIDs = {"T1", "T2"};
    // Two parts of G2 (rows 0 and 2) and one of G1, stored out of order.
    t.Types = {1, 2, 3};
    t.GeneIndices = {1, 0, 1};
    t.TranscriptIndices = {1, 0, 1};
    t.Refs = {1, 0, 1};
    t.Starts = {500, 10, 100};
    t.Ends = {600, 20, 200};
    t.Strands = {-1, 1, -1};
    return t;
}

TEST(TranscriptAnnotations, SortsIndicesNotDictionaries) {
    TranscriptAnnotations t = ThreeParts();
    // Refs {1,0,1} and starts {500,10,100} give the old rows in the order 1, 2, 0.
    t.Sort();
    // The dictionaries must keep their order, since the index columns refer to positions in them;
    // moving "G2" to the front would reassign each part to the wrong gene.
    EXPECT_EQ(t.GeneIDs, (std::vector<std::string>{"G1", "G2"}));
    EXPECT_EQ(t.GeneIndices, (std::vector<std::int64_t>{0, 1, 1}));
    EXPECT_EQ(t.Types, (std::vector<TranscriptAnnotationType>{2, 3, 1}));
    EXPECT_EQ(t.Starts, (std::vector<std::int64_t>{10, 100, 500}));
    EXPECT_EQ(t.Strands, (std::vector<std::int8_t>{1, -1, -1}));

    EXPECT_EQ(
        t.Get(0),
        (GffFeature{
            "chr1", "", "UTR", 10, 20, std::nullopt, 1, std::nullopt, {{"gene_id", "G1"}, {"transcript_id", "T1"}}}));
    EXPECT_EQ(t.Get(1).Type, ""); // type 3 is not in the table
    EXPECT_EQ(t.Get(2).Type, "exon");
    // Gene index 1 is resolved through the dictionary to "G2".
    EXPECT_EQ(t.Get(2).Attributes[0].second, "G2");
}

TEST(TranscriptAnnotations, JsonRoundTripAndHash) {
    TranscriptAnnotations t = ThreeParts();
    const nlohmann::ordered_json stored = t.ToJson();
    // Parsing into nlohmann::json sorts the keys, so the equal hash below shows that ToJson
    // restores the tables' own key order.
    const TranscriptAnnotations back = TranscriptAnnotations::FromJson(nlohmann::json::parse(stored.dump()));
    EXPECT_EQ(back.ToJson(), stored);
    EXPECT_EQ(back.Hash(), t.Hash());
    t.Source = "x";
    EXPECT_EQ(back.Hash(), t.Hash());
    EXPECT_EQ(t.Hash().size(), 32u);

    // A missing column reads as empty and is hashed as null.
    const TranscriptAnnotations sparse = TranscriptAnnotations::FromJson(nlohmann::json::parse(R"({"refs": []})"));
    // "refs" was given as an empty list and stays one, while "strands" was not given and becomes
    // null.
    EXPECT_EQ(sparse.ToJson()["refs"], nlohmann::ordered_json::array());
    EXPECT_TRUE(sparse.ToJson()["strands"].is_null());
}

TEST(TranscriptAnnotations, InvalidRowsFailInAnOrderlyWay) {
    // Each spoil function damages one column of a fresh table. The lambdas capture nothing, which
    // is what lets them convert to plain function pointers.
    struct Case {
        void (*spoil)(TranscriptAnnotations&);
        std::size_t row;
        const char* message;
    };
    // Index 5 and index -1 both fall outside two-entry dictionaries. Clearing the strands is an
    // error here, whereas a gene table may go without them.
    const Case cases[] = {
        {[](TranscriptAnnotations& t) { t.GeneIndices[0] = 5; }, 0,
         "transcript annotations row 0: gene index 5 outside its dictionary (2 entries)"},
        {[](TranscriptAnnotations& t) { t.TranscriptIndices[2] = -1; }, 2,
         "transcript annotations row 2: transcript index -1 outside its dictionary (2 entries)"},
        {[](TranscriptAnnotations& t) { t.Strands.clear(); }, 0,
         "transcript annotations row 0: column \"strands\" has only 0 entries"},
        {[](TranscriptAnnotations& t) { t.Types.resize(1); }, 1,
         "transcript annotations row 1: column \"types\" has only 1 entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TranscriptAnnotations t = ThreeParts();
        c.spoil(t);
        testsupport::expect_error_exact<AnnotationError>([&] { t.Get(c.row); }, c.message);
    }

    TranscriptAnnotations short_types = ThreeParts();
    // Two types for three rows: row 2 has none, so Sort and Swap(0, 2) must both refuse.
    short_types.Types.resize(2);
    EXPECT_THROW(short_types.Sort(), AnnotationError);
    EXPECT_THROW(short_types.Swap(0, 2), AnnotationError);
    EXPECT_EQ(short_types.Refs, ThreeParts().Refs); // nothing moved
}

// Each per-row column, one entry short, is named by Sort, Swap and Get, and
// Sort then moves nothing; the dictionaries are not rows and may be short.
TEST(AnnotationTables, EveryRowColumnIsCheckedBeforeAnythingMoves) {
    // Expects a three-row table, with `column` being one of that table's own members. Dropping one
    // entry leaves 2, so row 2 is uncovered; Sort checks the last row, while Swap and Get are
    // given row 2 directly. The refs are saved first to show that a refused call left them as they
    // were.
    const auto expect_short = [](auto& table, const char* key, auto& column) {
        SCOPED_TRACE(key);
        const auto refs = table.Refs;
        column.pop_back();
        const std::string message = std::string("column \"") + key + "\" has only 2 entries";
        testsupport::expect_error<AnnotationError>([&] { table.Sort(); }, message);
        testsupport::expect_error<AnnotationError>([&] { table.Swap(0, 2); }, message);
        testsupport::expect_error<AnnotationError>([&] { (void)table.Get(2); }, message);
        EXPECT_EQ(table.Refs, refs); // nothing moved
    };
    // Pointers to members let one loop cover the columns that share the 64-bit integer type.
    const struct {
        const char* key;
        std::vector<std::int64_t> TranscriptAnnotations::*column;
    } transcript_columns[] = {{"geneIndices", &TranscriptAnnotations::GeneIndices},
                              {"transcriptIndices", &TranscriptAnnotations::TranscriptIndices},
                              {"starts", &TranscriptAnnotations::Starts},
                              {"ends", &TranscriptAnnotations::Ends}};
    for (const auto& c : transcript_columns) {
        TranscriptAnnotations t = ThreeParts();
        expect_short(t, c.key, t.*c.column);
    }
    {
        // Types and strands have element types of their own, so they cannot join the list above.
        TranscriptAnnotations t = ThreeParts();
        expect_short(t, "types", t.Types);
        TranscriptAnnotations s = ThreeParts();
        expect_short(s, "strands", s.Strands);
    }
    // Gene strands are left out: the column may be empty, and it is empty in this fixture, so
    // there is no entry to drop.
    for (const auto& [key, column] :
         {std::pair{"names", &GeneAnnotations::Names}, std::pair{"ids", &GeneAnnotations::IDs}}) {
        GeneAnnotations g = UnsortedGenes();
        expect_short(g, key, g.*column);
    }
    {
        GeneAnnotations g = UnsortedGenes();
        expect_short(g, "ends", g.Ends);
    }
    TranscriptAnnotations short_dictionaries = ThreeParts();
    // Rows still refer to transcript index 1, which no longer exists. Sort looks at row columns
    // only, so it must succeed; Get would be the call that resolves the index.
    short_dictionaries.TranscriptIDs.pop_back();
    short_dictionaries.Sort();
    EXPECT_EQ(short_dictionaries.Starts, (std::vector<std::int64_t>{10, 100, 500}));
}

// Every column of both tables, written and read back, equals what was
// written; the stored text keeps its documented key order.
TEST(AnnotationTables, EveryColumnSurvivesWriteThenRead) {
    // Uses values at the edges: a negative start, the largest 64-bit integer (which a double could
    // not hold exactly), an empty id, a non-ASCII name and the largest 8-bit strand.
    GeneAnnotations genes;
    genes.Scaffold = TwoContigScaffold();
    genes.Scaffold.Species = {"human"};
    genes.Refs = {1, 0};
    genes.Starts = {5, -9};
    genes.Ends = {50, 9223372036854775807};
    genes.Names = {"C", "\u00e9"};
    genes.IDs = {"G3", ""};
    genes.Strands = {-1, 127};
    genes.Source = "not stored";
    const std::string gene_text = genes.ToJson().dump();
    EXPECT_EQ(gene_text.substr(gene_text.find("\"refs\"")),
              R"("refs":[1,0],"starts":[5,-9],"ends":[50,9223372036854775807],"names":["C","é"],)"
              R"("ids":["G3",""],"strands":[-1,127]})");
    // Position 0 proves that the scaffold is the first key.
    EXPECT_EQ(gene_text.find("{\"scaffold\":"), 0u);
    const GeneAnnotations genes_back = GeneAnnotations::FromJson(nlohmann::json::parse(gene_text));
    EXPECT_EQ(genes_back.Scaffold, genes.Scaffold);
    EXPECT_EQ(genes_back.Refs, genes.Refs);
    EXPECT_EQ(genes_back.Starts, genes.Starts);
    EXPECT_EQ(genes_back.Ends, genes.Ends);
    EXPECT_EQ(genes_back.Names, genes.Names);
    EXPECT_EQ(genes_back.IDs, genes.IDs);
    EXPECT_EQ(genes_back.Strands, genes.Strands);
    // Source was set before writing but has no place in the JSON, so it comes back empty.
    EXPECT_TRUE(genes_back.Source.empty());
    // Each column was written as a list, so none counts as absent after reading.
    EXPECT_TRUE(genes_back.AbsentKeys.empty());
    EXPECT_EQ(genes_back.Hash(), genes.Hash());

    TranscriptAnnotations t = ThreeParts();
    // 4294967295 is 2^32 - 1, the largest type value accepted; it must not come back negative or
    // rounded.
    t.Types = {1, 2, 4294967295u};
    const std::string transcript_text = t.ToJson().dump();
    EXPECT_EQ(transcript_text.substr(transcript_text.find("\"geneIds\"")),
              R"("geneIds":["G1","G2"],"transcriptIds":["T1","T2"],"types":[1,2,4294967295],)"
              R"("geneIndices":[1,0,1],"transcriptIndices":[1,0,1],"refs":[1,0,1],"starts":[500,10,100],)"
              R"("ends":[600,20,200],"strands":[-1,1,-1]})");
    const TranscriptAnnotations back = TranscriptAnnotations::FromJson(nlohmann::json::parse(transcript_text));
    EXPECT_EQ(back.Scaffold, t.Scaffold);
    EXPECT_EQ(back.GeneIDs, t.GeneIDs);
    EXPECT_EQ(back.TranscriptIDs, t.TranscriptIDs);
    EXPECT_EQ(back.Types, t.Types);
    EXPECT_EQ(back.GeneIndices, t.GeneIndices);
    EXPECT_EQ(back.TranscriptIndices, t.TranscriptIndices);
    EXPECT_EQ(back.Refs, t.Refs);
    EXPECT_EQ(back.Starts, t.Starts);
    EXPECT_EQ(back.Ends, t.Ends);
    EXPECT_EQ(back.Strands, t.Strands);
    EXPECT_TRUE(back.AbsentKeys.empty());
}

TEST(AnnotationTables, AbsentColumnsStayApartFromEmptyOnes) {
    // Missing and null columns are remembered and written as null while they
    // stay empty; an empty list stays []; a filled column is written whole.
    GeneAnnotations genes = GeneAnnotations::FromJson(nlohmann::json::parse(R"({"refs":[],"starts":null,"Names":[]})"));
    // "Names" matches "names" and "refs" is an empty list, so neither is absent. "starts" is null
    // and the other three are missing, which counts the same.
    EXPECT_EQ(genes.AbsentKeys, (std::set<std::string>{"ends", "ids", "starts", "strands"}));
    const std::string text = genes.ToJson().dump();
    // A missing scaffold is written as an empty object, not as null: the null rule covers columns
    // only.
    EXPECT_EQ(text, R"({"scaffold":{"name":"","contigs":[],"species":[]},"refs":[],"starts":null,"ends":null,)"
                    R"("names":[],"ids":null,"strands":null})");
    // Nulls are read back as absent, so a second round gives the same text and therefore the same
    // hash.
    EXPECT_EQ(GeneAnnotations::FromJson(nlohmann::json::parse(text)).ToJson().dump(), text);
    // "starts" is still listed in AbsentKeys, but null is written only while the column is empty.
    genes.Starts = {3};
    EXPECT_EQ(genes.ToJson()["starts"], nlohmann::ordered_json::parse("[3]"));

    // A table built in memory writes every empty column as [].
    EXPECT_EQ(TranscriptAnnotations{}.ToJson().dump(),
              R"({"scaffold":{"name":"","contigs":[],"species":[]},"geneIds":[],"transcriptIds":[],"types":[],)"
              R"("geneIndices":[],"transcriptIndices":[],"refs":[],"starts":[],"ends":[],"strands":[]})");
    const TranscriptAnnotations sparse =
        TranscriptAnnotations::FromJson(nlohmann::json::parse(R"({"scaffold":null,"geneIds":["G"]})"));
    // Of nine columns only "geneIds" is given, which leaves 8. The null scaffold is not a column
    // and is not counted.
    EXPECT_EQ(sparse.AbsentKeys.size(), 8u);
    EXPECT_EQ(sparse.AbsentKeys.count("geneIds"), 0u);
    EXPECT_EQ(sparse.Scaffold, Scaffold{});
}

TEST(AnnotationTables, ReadRulesAndErrorTexts) {
    // An exact key wins over one that differs only in case.
    const GeneAnnotations exact = GeneAnnotations::FromJson(nlohmann::json::parse(R"({"REFS":[2],"refs":[1]})"));
    EXPECT_EQ(exact.Refs, (std::vector<std::int64_t>{1}));

    // `transcripts` selects which table's FromJson reads the text.
    struct Case {
        bool transcripts;
        std::string_view text, message;
    };
    // The numbers sit just past each limit: -129 and 128 for 8-bit strands, 2^63 for 64-bit ends,
    // -1 and 2^32 for unsigned types. 1e3 is a whole number but is parsed as floating point, so it
    // is refused. "Strands" is reported as "strands", because messages use the table's key and not
    // the spelling found.
    const Case cases[] = {
        {false, R"([1])", "gene annotations: not a JSON object"},
        {true, R"("x")", "transcript annotations: not a JSON object"},
        {false, R"({"refs":{}})", "gene annotations: \"refs\" is not a list"},
        {false, R"({"names":"A"})", "gene annotations: \"names\" is not a list"},
        {false, R"({"ids":["a",null]})", "gene annotations: \"ids\" holds a value that is not a string"},
        {false, R"({"starts":[1,null]})", "gene annotations: \"starts\" holds a value that is not an integer"},
        {false, R"({"ends":[1e3]})", "gene annotations: \"ends\" holds a value that is not an integer"},
        {false, R"({"ends":[9223372036854775808]})", "gene annotations: \"ends\" holds an integer out of range"},
        {false, R"({"strands":[-129]})", "gene annotations: \"strands\" holds an integer out of range"},
        {false, R"({"Strands":[128]})", "gene annotations: \"strands\" holds an integer out of range"},
        {true, R"({"types":[-1]})", "transcript annotations: \"types\" holds an integer out of range"},
        {true, R"({"types":[4294967296]})", "transcript annotations: \"types\" holds an integer out of range"},
        {true, R"({"geneIds":[1]})", "transcript annotations: \"geneIds\" holds a value that is not a string"},
        {true, R"({"transcriptIndices":[true]})",
         "transcript annotations: \"transcriptIndices\" holds a value that is not an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsed outside the checked call, so the expected error can come only from FromJson.
        const nlohmann::json j = nlohmann::json::parse(c.text);
        if (c.transcripts) {
            testsupport::expect_error_exact<PeltaFormatError>([&] { TranscriptAnnotations::FromJson(j); }, c.message);
        } else {
            testsupport::expect_error_exact<PeltaFormatError>([&] { GeneAnnotations::FromJson(j); }, c.message);
        }
    }
}

} // namespace
} // namespace peltakit::peltaio::genes
