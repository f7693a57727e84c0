/*
 * Checks the record types and the section object by sending them through JSON: text is parsed into
 * a record, fields are inspected, and the record is written back and compared. Small cases pin
 * single behaviours, such as the lifting of old matrix layouts, key order, accessor fallbacks,
 * stamped versions and exact error texts. The broad round trip hands a Filler to a record's own
 * Bind, so the record's field list decides which values get set before WriteRecord and ReadRecord
 * run. Each case builds its own data, so the cases can run in any order.
 */
#include "peltakit/nimbal/nimbal_records.h"
#include "peltakit/nimbal/nimbal_section.h"
#include "peltakit/nimbal/record_contents.h"

#include "testsupport/expect_error.h"
#include "testsupport/json_round_trip.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

namespace peltakit::nimbal {
namespace {

// Relies on ordered_json iterating in insertion order, which makes the result the order of
// writing; the plain json type would sort the keys and hide a change in order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) {
        keys.push_back(k);
    }
    return keys;
}

TEST(MatrixRecord, OldLayoutIsLiftedBelowVersionTwo) {
    // Both old keys, "Genes" and "GeneNames", get this same descriptor.
    const char* block = R"({"Start":100,"End":200,"Kind":24,"ArraySize":5,"ArrayWidth":8})";
    // Only old key names appear here, so a FeatureCount of 5 can come from nowhere but
    // "GeneCount", and a BarcodeCount of 7 from "CellCount".
    const std::string text = std::string(R"({"FormatVersion":"1.2.0","GeneCount":5,"CellCount":7,"Genes":)") + block +
                             R"(,"GeneNames":)" + block + "}";
    const auto old = ParseRecord<NimbalFeatureBarcodeMatrix>(text);
    EXPECT_EQ(old.FeatureCount, 5);
    EXPECT_EQ(old.BarcodeCount, 7);
    EXPECT_EQ(old.FeatureIds, old.Genes);
    EXPECT_EQ(old.FeatureNames, old.GeneNames);
    // Two absent optionals also compare equal, so the comparisons above prove a lifted block only
    // together with this check.
    ASSERT_TRUE(old.FeatureIds.has_value());

    std::string current = text;
    // Swaps just the version, five characters for five, so every difference in the second result
    // is due to the version alone.
    current.replace(current.find("1.2.0"), 5, "2.0.0");
    const auto now = ParseRecord<NimbalFeatureBarcodeMatrix>(current);
    // From 2.0.0 on the old keys no longer feed the new fields, which keep their defaults although
    // "GeneCount" is still 5 in the text.
    EXPECT_FALSE(now.FeatureIds.has_value());
    EXPECT_EQ(now.FeatureCount, 0);
    EXPECT_EQ(now.BarcodeCount, 0);

    // A matrix nested in a section list is read by the same decoder.
    const auto list =
        FromJsonValue<std::vector<NimbalFeatureBarcodeMatrix>>(nlohmann::json::parse("[" + text + "]"), "Matrices");
    EXPECT_EQ(list.at(0).FeatureCount, 5);
}

TEST(MatrixRecord, KeysAreWrittenInTheirOrder) {
    // A default record is enough to see the full list, because absent blocks still get their key.
    // The four old keys come first, ahead of "Name" and "Uuid".
    EXPECT_EQ(Keys(WriteRecord(NimbalFeatureBarcodeMatrix{})), (std::vector<std::string>{"GeneCount",
                                                                                         "CellCount",
                                                                                         "Genes",
                                                                                         "GeneNames",
                                                                                         "Name",
                                                                                         "Uuid",
                                                                                         "FormatVersion",
                                                                                         "ParentUuid",
                                                                                         "Reference",
                                                                                         "FeatureCount",
                                                                                         "BarcodeCount",
                                                                                         "Metadata",
                                                                                         "Barcodes",
                                                                                         "FeatureIds",
                                                                                         "FeatureNames",
                                                                                         "FeatureSecondaryNames",
                                                                                         "FeatureTypeOffsets",
                                                                                         "FeatureTypeIndices",
                                                                                         "CSCValues",
                                                                                         "CSCPointers",
                                                                                         "CSCIndices",
                                                                                         "CSRValues",
                                                                                         "CSRPointers",
                                                                                         "CSRIndices",
                                                                                         "UMICounts"}));
    EXPECT_EQ(Keys(WriteRecord(NimbalSpatialEnrichment{})),
              (std::vector<std::string>{"Uuid", "ParentUuid", "FormatVersion", "Metadata", "FeatureNames", "FeatureIds",
                                        "I", "P", "AdjustedP", "UMICountsPerFeature", "MNACountsPerFeature",
                                        "BarcodesPerFeature"}));
}

TEST(Records, Accessors) {
    // A run whose Type was never set reports "GEX"; a Type that is set is returned as it stands.
    EXPECT_EQ(NimbalRun{}.GetRunType(), "GEX");
    NimbalRun atac;
    atac.Type = "ATAC";
    EXPECT_EQ(atac.GetRunType(), "ATAC");
    EXPECT_EQ(NimbalSpatialImage{}.GetImageType(), "brightfield");

    // Aggregate order is Name, SecondaryName, Id, Ensembl, Type, so Id is "X" and Ensembl is "E1".
    // The non-empty Ensembl decides both accessors and masks the stored Type.
    GeneRecord gene{"CD3E", "", "X", "E1", "Antibody Capture"};
    EXPECT_EQ(gene.GetID(), "E1");
    EXPECT_EQ(gene.GetFeatureType(), "Gene Expression");
    // Both accessors look at Ensembl on each call, so clearing it switches them to Id and Type at
    // once.
    gene.Ensembl.clear();
    EXPECT_EQ(gene.GetID(), "X");
    EXPECT_EQ(gene.GetFeatureType(), "Antibody Capture");
}

TEST(Records, DimRedParamsNormalizeOnlyOldRecords) {
    // None of the nested objects is in the text, which is what marks a record as old for
    // Normalize.
    auto old = ParseRecord<DimensionalityReductionParams>(R"({"num_pcs":10,"num_tsne_pcs":5,"perplexity":30})");
    old.Normalize();
    EXPECT_EQ(old.PcaParams, PcaParams{10});
    EXPECT_EQ(old.TsneParams, (TsneParams{5, 30}));
    EXPECT_FALSE(old.UmapParams.has_value());
    // The top-level values stay beside the nested copies. Perplexity was read from the integer 30
    // but is held as a double, hence 30.0, and the absent "umap_params" is left out rather than
    // written as null.
    EXPECT_EQ(WriteRecord(old).dump(),
              R"({"num_pcs":10,"num_tsne_pcs":5,"perplexity":30.0,"pca_params":{"num_pcs":10},)"
              R"("tsne_params":{"num_pcs":5,"perplexity":30.0}})");

    // One nested object is enough to stop Normalize: PcaParams stays absent even though "num_pcs"
    // is 10.
    auto current = ParseRecord<DimensionalityReductionParams>(
        R"({"num_pcs":10,"umap_params":{"min_dist":0.3,"num_neighbors":15}})");
    current.Normalize();
    EXPECT_FALSE(current.PcaParams.has_value());
    EXPECT_FALSE(current.TsneParams.has_value());
    EXPECT_EQ(current.UmapParams, (UmapParams{0.3, 15}));
}

TEST(Records, ConstructorsStampVersionsAndFreshUuids) {
    // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
    // variant bits. regex_match covers the whole string, so extra characters fail too.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Both projections get the same name, so the differing UUIDs cannot stem from it.
    const auto a = NewNimbalProjection("p");
    const auto b = NewNimbalProjection("p");
    EXPECT_EQ(a.FormatVersion.String(), "4.1.0");
    EXPECT_TRUE(std::regex_match(a.Uuid, uuid)) << a.Uuid;
    EXPECT_NE(a.Uuid, b.Uuid);
    EXPECT_EQ(a.Name, "p");
    // The braced list holds its own SemanticVersion values, so they outlive the temporary records
    // they are taken from and stay valid throughout the loop.
    for (const peltaio::SemanticVersion& v :
         {NewNimbalFeatureBarcodeSubmatrix("x").FormatVersion, NewNimbalAnalysis("x").FormatVersion,
          NewNimbalClustering("x").FormatVersion, NewNimbalCellTrack("x").FormatVersion,
          NewNimbalGeneList("x").FormatVersion, NewNimbalBoolFilter("x").FormatVersion,
          NewNimbalSpatialImageSettings("x", "img").FormatVersion, NewNimbalClonotypeFile("x", "/f").FormatVersion}) {
        EXPECT_EQ(v.String(), "1.0.0");
    }
    EXPECT_EQ(NewNimbalSpatialImageSettings("s", "img").ParentUuid, "img");
    EXPECT_EQ(NewNimbalClonotypeFile("c", "/data/c.trv").Filename, "/data/c.trv");
    EXPECT_FALSE(NewNimbalAnalysis("x").DimRedParams.has_value());
}

TEST(Records, NestedObjectsRoundTrip) {
    // The tile key contains a slash and a dot and must survive as one plain map key. "Dims" is an
    // empty list, which has to be read as present and empty, not as absent.
    const char* text = R"({"Name":"tiles","Tiles":{"0/0_0.jpeg":{"Start":1,"End":2,"Kind":28,"ArraySize":1}},)"
                       R"("Dims":[]})";
    const auto tiles = ParseRecord<NimbalSpatialImageTiles>(text);
    ASSERT_TRUE(tiles.Tiles.has_value());
    EXPECT_EQ(tiles.Tiles->at("0/0_0.jpeg").Kind, 28);
    ASSERT_TRUE(tiles.Dims.has_value());
    EXPECT_TRUE(tiles.Dims->empty());
    EXPECT_EQ(ReadRecord<NimbalSpatialImageTiles>(WriteRecord(tiles)), tiles);

    const auto peaks = ParseRecord<NimbalPeakLocations>(
        R"({"Scaffold":{"name":"GRCh38","contigs":[{"name":"chr1","bins":2,"binWidth":10,)"
        R"("pos":{"chrom":"chr1","start":1,"end":20}}],"species":[]}})");
    ASSERT_TRUE(peaks.Scaffold.has_value());
    EXPECT_EQ(peaks.Scaffold->Contigs.at(0).BinWidth, 10);
    EXPECT_EQ(ReadRecord<NimbalPeakLocations>(WriteRecord(peaks)), peaks);

    const auto analysis = ParseRecord<NimbalAnalysis>(R"({"InitialTrackVisibility":[true,false]})");
    EXPECT_EQ(analysis.InitialTrackVisibility, (std::vector<bool>{true, false}));
    // The elements must come out as JSON booleans, not as 0 and 1.
    EXPECT_EQ(WriteRecord(analysis)["InitialTrackVisibility"].dump(), "[true,false]");
}

/// A binder that gives every listed field a value unlike its default, each
/// number and block a different one.
struct Filler {
    // Shared by all numeric fields of one record and incremented before use, so the values start
    // at 1 and differ from a default of 0.
    std::int64_t n = 0;

    // The trailing pack swallows extra arguments that a Bind passes for some fields, such as
    // WhenAbsent::Omit. The field's type picks the Set overload; a type without one does not
    // compile, so a new kind of field needs a new Set.
    template <class T_, class... Rest_>
    void operator()(std::string_view key, T_& field, Rest_&&...) {
        Set(field, key);
    }

    // Building the text from the key keeps string fields apart: "Name" gets "Name text".
    void Set(std::string& v, std::string_view key) { v = std::string(key) + " text"; }
    void Set(bool& v, std::string_view) { v = true; }
    void Set(std::int32_t& v, std::string_view) { v = static_cast<std::int32_t>(++n); }
    void Set(std::int64_t& v, std::string_view) { v = ++n; }
    // A quarter is exact in binary, so the value compares equal after the trip through text, and
    // the fraction shows whether a double was cut to an integer.
    void Set(double& v, std::string_view) { v = static_cast<double>(++n) + 0.25; }
    // At or above 2.0.0, where no older layout is lifted on reading.
    void Set(peltaio::SemanticVersion& v, std::string_view) {
        v = peltaio::SemanticVersion(2, 1, static_cast<std::uint64_t>(++n));
    }
    void Set(OptionalBlock& v, std::string_view) { v = Block(); }
    void Set(std::optional<std::vector<std::int64_t>>& v, std::string_view) { v = std::vector<std::int64_t>{++n, 0}; }
    void Set(std::optional<std::vector<bool>>& v, std::string_view) { v = std::vector<bool>{true, false}; }
    void Set(std::optional<std::map<std::string, peltaio::PeltaBlock>>& v, std::string_view) {
        v = std::map<std::string, peltaio::PeltaBlock>{{"0/0_0.jpeg", Block()}};
    }
    // Goes through the JSON decoder instead of setting members, and gives a fixed value without
    // advancing n.
    void Set(std::optional<peltaio::Scaffold>& v, std::string_view) {
        v = FromJsonValue<peltaio::Scaffold>(
            nlohmann::json::parse(R"({"name":"GRCh38","contigs":[{"name":"chr1","bins":2,"binWidth":10,)"
                                  R"("pos":{"chrom":"chr1","start":1,"end":20}}],"species":[]})"),
            "scaffold");
    }

    peltaio::PeltaBlock Block() {
        peltaio::PeltaBlock b;
        // With n going from 2 to 3 the block spans 300 to 340. The length of 40 equals ArraySize 5
        // times ArrayWidth 8, and steps of 100 keep the blocks of one record from overlapping.
        b.Start = ++n * 100;
        b.End = b.Start + 40;
        b.Kind = 24;
        b.ArraySize = 5;
        b.ArrayWidth = 8;
        b.CompressionType = 1;
        return b;
    }
};

// Runs the check once per listed type, left to right, on a default-constructed record.
template <class... Records_>
void ExpectRecordsRoundTrip() {
    const auto one = [](auto record) {
        using Record = decltype(record);
        // A new Filler for each record restarts the numbers at 1, so a record's values do not
        // depend on its place in the list.
        Filler filler;
        Record::Bind(filler, record);
        // The string copy supplies the terminating null that a string_view does not promise; it
        // lives until the call returns.
        testsupport::ExpectRoundTrip(record, std::string(Record::kJsonName).c_str());
        EXPECT_EQ(ReadRecord<Record>(WriteRecord(record)), record) << Record::kJsonName;
    };
    (one(Records_{}), ...);
}

TEST(Records, EveryRecordRoundTrips) {
    // These are the 25 record types NimbalSection keeps lists of. A new record type is covered
    // only once it is added here.
    ExpectRecordsRoundTrip<
        NimbalRun, NimbalFeatureBarcodeMatrix, NimbalFeatureBarcodeSubmatrix, NimbalAnalysis, NimbalProjection,
        NimbalClustering, NimbalCellTrack, NimbalGeneTrack, NimbalMetrics, NimbalGeneList, NimbalBoolFilter,
        NimbalSpatialImageSettings, NimbalDiffExp, NimbalFeatureClass, NimbalBarcodeClass, NimbalPeakLocations,
        NimbalFragmentsIndex, PeltaGeneAnnotations, PeltaTranscriptAnnotations, NimbalCellDataTable, NimbalSpatialImage,
        NimbalSpatialImageTiles, NimbalSpatialEnrichment, NimbalFeatureLinkage, NimbalClonotypeFile>();
}

TEST(Records, DiffExpErrorTexts) {
    // The index is the first argument but comes last in the text, after the size.
    EXPECT_STREQ(DiffExpIndexError(9, 4, "feature").what(), "Invalid feature index (size: 4): 9");
    EXPECT_STREQ(DiffExpShapeError(10, 8, "pvalue").what(), "Invalid pvalue shape (real size: 8): 10");
}

TEST(Records, SectionsNestedTooDeeplyAreRefused) {
    // A record value 200000 levels deep, as a section index could hold
    // outside the signed range: refused with an error instead of decoded.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The brackets are balanced, so the text is well-formed JSON and only its depth is out of
    // bounds.
    const std::string text = R"({"Uuid":"u","Runs":[{"Name":"r","Description":)" + deep + "}]}";
    testsupport::expect_error<RecordJSONError>([&] { NimbalSection::Parse(text); },
                                               "NimbalSection: JSON nested more than 1024 levels deep");
    // The same shape with ordinary values still parses, so the depth limit leaves normal sections
    // alone.
    EXPECT_EQ(NimbalSection::Parse(std::string(R"({"Uuid":"u","Runs":[{"Name":"r"}]})")).Runs.at(0).Name, "r");
}

} // namespace
} // namespace peltakit::nimbal
