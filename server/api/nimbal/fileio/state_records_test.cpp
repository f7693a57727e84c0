/*
 * Checks how the Nimbal state records are turned into JSON and read back. The first tests write
 * records through JsonStream and parse the text with nlohmann::json, to pin which missing values
 * become null, an empty container or no key. The posted-body tests go the other way, through
 * UnmarshalJSONFromBody, and cover the nesting limit and the exact error texts. The Full...
 * builders feed one another, from a track and a projection up to a whole run, and the round-trip
 * test sends their results out and back. A field added to a record belongs in its builder too, or
 * the round trip sees only its default.
 */
#include "server/api/nimbal/fileio/state_records.h"

#include "peltakit/testing/nimbal_fixtures.h"
#include "server/api/nimbal/fileio/projection_export.h"
#include "server/api/utils/json_body.h"
#include "testsupport/expect_error.h"
#include "testsupport/json_round_trip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace server::api::nimbal::fileio {
namespace {

// Goes through text rather than building a JSON value directly, so output that is not valid JSON
// throws in parse before a test can look at any key.
nlohmann::json Encoded(const auto& record) {
    JsonStream out;
    WriteJson(out, record);
    return nlohmann::json::parse(out.Text());
}

TEST(JsonStream, NonFiniteNumbersBecomeNullAndTextStaysValid) {
    JsonStream out;
    out.BeginObject();
    out.Key("values");
    // JSON has no spelling for NaN or infinity, so the writer must put null in their place and
    // keep the positions of the neighbours: 1.5 stays at index 0 and 1e300 at index 4.
    const std::vector<double> values = {1.5, std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(), -0.0, 1e300};
    out.Doubles(values);
    out.Key("text");
    // Mixes characters that need escaping (quote, backslash, newline, control byte 1) with 0xFF,
    // which can never occur in UTF-8. The invalid byte is expected back as U+FFFD, the bytes EF BF
    // BD. The space after \xff matters: a hex escape takes as many hex digits as follow, so it
    // would otherwise swallow the "e" of "end".
    out.String(std::string("a\"b\\c\n\x01 \xff end"));
    out.EndObject();
    const nlohmann::json j = nlohmann::json::parse(out.Text());
    EXPECT_EQ(j["values"][0], 1.5);
    EXPECT_TRUE(j["values"][1].is_null());
    EXPECT_TRUE(j["values"][2].is_null());
    EXPECT_EQ(j["values"][4], 1e300);
    EXPECT_EQ(j["text"], "a\"b\\c\n\x01 \xEF\xBF\xBD end");
}

TEST(StateRecords, ProjectionNullVersusEmptyVersusAbsent) {
    NimbalProjectionState p;
    // The NaN sits in row 1, column 1, so it must show up as null at coords[1][1] without
    // shortening the row.
    p.Coordinates = {{1, 2}, {3, std::numeric_limits<double>::quiet_NaN()}};
    p.Type = 2;
    p.Name = "umap";
    nlohmann::json j = Encoded(p);
    // "nulls" and "spotDiameters" are always written, null when absent.
    ASSERT_TRUE(j.contains("nulls"));
    EXPECT_TRUE(j["nulls"].is_null());
    ASSERT_TRUE(j.contains("spotDiameters"));
    EXPECT_TRUE(j["spotDiameters"].is_null());
    EXPECT_TRUE(j["fiducials"].is_null());
    EXPECT_TRUE(j["coords"][1][1].is_null());

    // A list that is set but has no entries is a different state from one never set: the same key
    // now gives [] where it gave null above. Likewise a default-constructed fiducial frame gives
    // an object, not null.
    p.NullIndices = std::vector<std::uint32_t>{};
    p.Fiducials = std::make_unique<NimbalProjectionState>();
    j = Encoded(p);
    EXPECT_EQ(j["nulls"], nlohmann::json::array());
    EXPECT_TRUE(j["fiducials"].is_object());
}

TEST(StateRecords, TrackStateIsOneFlatObject) {
    NimbalTrackState t;
    t.Track.Name = "custom";
    t.Track.GroupNames = {"a", "b"};
    t.Track.GroupAssignments = {0, 1, -1};
    t.Track.GroupColors = {{1, 2, 3}, {4, 5, 6}};
    t.Track.UUID = "u";
    t.Visibility = {true, false};
    const nlohmann::json j = Encoded(t);
    // The fields of the inner Track and those of the track state itself must sit side by side at
    // the top level, with no nested "track" object. GroupClusters was never set, yet "clusters"
    // still has to be present, as null.
    for (const char* key : {"name", "names", "assignments", "clusters", "colors", "uuid", "overrideUUID", "userCreated",
                            "visibility", "selectedMember", "dirty", "clusterScore", "clusterType"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_TRUE(j["clusters"].is_null());
    EXPECT_EQ(j["assignments"], nlohmann::json({0, 1, -1}));
    EXPECT_EQ(j["selectedMember"], -1);

    // The same object reads back (keys without regard to case).
    nlohmann::json posted = j;
    // The original spelling is erased so that only the upper-case key can supply the value; with
    // both present, the check could pass without the case-insensitive lookup working.
    posted["USERCREATED"] = true;
    posted.erase("userCreated");
    const NimbalTrackState back = posted.get<NimbalTrackState>();
    EXPECT_EQ(back.Track.GroupAssignments, t.Track.GroupAssignments);
    EXPECT_EQ(back.Visibility, t.Visibility);
    EXPECT_TRUE(back.UserCreated);
}

TEST(StateRecords, OmittedKeysOfTheDocument) {
    // A default state shows three kinds of "nothing": boolFilterInfo has no key at all, the
    // optional parts of the run are written as null, and plain containers are written as an empty
    // object or array. Readers of the document can tell these apart, so moving a field from one
    // kind to another changes the format.
    NimbalState state;
    state.Version = "6.3.0";
    nlohmann::json j = Encoded(state);
    EXPECT_FALSE(j.contains("boolFilterInfo"));
    const nlohmann::json& run = j["run"];
    for (const char* key : {"scaffold", "genes", "fragmentsInfo", "spatialImages", "spatialEnrichment", "targetedInfo",
                            "clonotypeFiles"}) {
        ASSERT_TRUE(run.contains(key)) << key;
        EXPECT_TRUE(run[key].is_null()) << key;
    }
    EXPECT_EQ(run["projections"], nlohmann::json::object());
    EXPECT_EQ(run["featureTypes"], nlohmann::json::array());
    EXPECT_EQ(run["diffExpHashes"], nlohmann::json::array());
    EXPECT_EQ(run["initialGenomicRange"], "");

    // Now the optional parts are set, but with their own optional fields left out. The outer keys
    // must appear while geneCount, dims and settings stay omitted rather than turning into null.
    state.BoolFilters = NimbalBoolFilterInfo{};
    state.Run.TargetedInfo = NimbalTargetedInfo{"panel", false, std::nullopt};
    state.Run.ClonotypeFiles = std::vector<ClonotypeFileInfo>{{"/a.trevik", "a", false, ""}};
    NimbalSpatialImageState image;
    image.ImageUuid = "i";
    state.Run.SpatialImages = std::vector<NimbalSpatialImageState>{image};
    j = Encoded(state);
    EXPECT_EQ(j["boolFilterInfo"],
              nlohmann::json({{"boolFilterSelected", 0}, {"boolFilters", nlohmann::json::array()}}));
    EXPECT_FALSE(j["run"]["targetedInfo"].contains("geneCount"));
    EXPECT_FALSE(j["run"]["clonotypeFiles"][0].contains("actualFileName"));
    EXPECT_FALSE(j["run"]["spatialImages"][0].contains("dims"));
    EXPECT_FALSE(j["run"]["spatialImages"][0].contains("settings"));
}

// For a posted state, an explicit null counts as absent (imageSettings), while [] counts as given
// (analyses). Keys match without regard to case, and unknown ones are ignored instead of failing
// the request. Projections is a plain map, so for it absent and empty look the same.
TEST(StateRecords, MutableStateKeepsAbsentApartFromEmpty) {
    const nlohmann::json body = nlohmann::json::parse(R"({
        "TRACKGROUPINFO": {"selectedGroup": 0, "trackGroups": []},
        "analyses": [],
        "imageSettings": null,
        "unknownKey": 1
    })");
    const NimbalMutableState state = body.get<NimbalMutableState>();
    ASSERT_TRUE(state.TrackGroupInfo.has_value());
    EXPECT_TRUE(state.TrackGroupInfo->TrackGroups.empty());
    ASSERT_TRUE(state.Analyses.has_value());
    EXPECT_FALSE(state.SpatialImageSettings.has_value());
    EXPECT_FALSE(state.GeneListInfo.has_value());
    EXPECT_FALSE(state.ClonotypeFiles.has_value());
    EXPECT_TRUE(state.Projections.empty());
}

/// A posted projection whose fiducial frames nest `levels` deep.
std::string DeepFiducials(std::size_t levels) {
    std::string body = R"({"projections":{"spots":)";
    for (std::size_t i = 0; i < levels; ++i) {
        body += R"({"type":3,"fiducials":)";
    }
    body += "null";
    body += std::string(levels, '}');
    return body + "}}";
}

TEST(StateRecords, PostedStateNestedTooDeeplyIsRefused) {
    struct Case {
        std::size_t levels;
        bool accepted;
    };
    // Two JSON levels above the frames, one per frame.
    for (const Case c : {Case{10, true}, Case{1022, true}, Case{1023, false}, Case{50000, false}}) {
        SCOPED_TRACE(c.levels);
        common::Request request;
        request.body = DeepFiducials(c.levels);
        NimbalMutableState state;
        if (c.accepted) {
            api::utils::UnmarshalJSONFromBody(request, state);
            std::size_t depth = 0;
            // Walks the chain of owned frames. The outermost counts as 1 and the innermost has a
            // null pointer, so the count equals the number of frames posted; a reader that
            // silently cut the nesting short would fail here.
            for (const NimbalProjectionState* p = &state.Projections.at("spots"); p != nullptr;
                 p = p->Fiducials.get()) {
                ++depth;
            }
            EXPECT_EQ(depth, c.levels);
            // Frames are held through unique_ptr, so a copy has to clone the chain. The point is
            // that copying, and later destroying, the deepest accepted state completes; the size
            // check looks only at the outer map.
            const NimbalMutableState copy = state;
            EXPECT_EQ(copy.Projections.size(), 1u);
        } else {
            testsupport::expect_error<api::utils::JSONDecodeError>(
                [&] { api::utils::UnmarshalJSONFromBody(request, state); },
                "json: JSON nested more than 1024 levels deep");
        }
    }
}

// ---- Write-then-read round trips of every state record.

namespace sj = peltakit::util::json;

using testsupport::ExpectRoundTrip;

// Builds a fixture value from JSON text, so the fixture spells out just the keys it needs. T_
// cannot be deduced from the argument and must be named at the call.
template <class T_>
T_ FromText(const char* json) {
    return sj::FromJsonValue<T_>(nlohmann::json::parse(json), "fixture");
}

// Values are picked to differ from what an untouched record would give, such as 3 for
// SelectedMember where the default is written as -1. A field that the writer or reader forgets
// then shows up as a difference.
NimbalTrackState FullTrack() {
    NimbalTrackState t;
    t.Track.Name = "custom";
    t.Track.GroupNames = {"a", "b\"\n"};
    t.Track.GroupAssignments = {0, 1, -1};
    // The second cluster is an empty inner list, which has to stay in place as [] so that the
    // outer list keeps its two entries.
    t.Track.GroupClusters = std::vector<std::vector<std::int64_t>>{{0}, {}};
    t.Track.GroupColors = {{1, 2, 3}, {4, 5, 6}};
    t.Track.UUID = "u";
    t.Track.OverrideUUID = "o";
    t.UserCreated = true;
    t.Visibility = {true, false};
    t.SelectedMember = 3;
    t.Dirty = true;
    t.ClusterScore = 0.25;
    t.ClusterType = "kmeans";
    return t;
}

NimbalProjectionState FullProjection() {
    NimbalProjectionState p;
    // The NaN is written as null, so the reader has to accept null inside a coordinate row,
    // although it refuses a string there. The tiny -4e-300 needs its exponent kept.
    p.Coordinates = {{1, 2.5}, {std::numeric_limits<double>::quiet_NaN(), -4e-300}};
    p.NullIndices = std::vector<std::uint32_t>{};
    p.UserCreated = true;
    p.SpotDiameters = std::vector<double>{55.5};
    p.Type = 3;
    p.Uuid = "p";
    p.Name = "spatial";
    p.ParentUuid = "a";
    // One nested frame is enough to exercise the recursion, which ends there because the inner
    // frame's own Fiducials is left unset.
    p.Fiducials = std::make_unique<NimbalProjectionState>();
    p.Fiducials->Coordinates = {{7}, {8}};
    // 4294967295 is the largest 32-bit unsigned value, the upper edge of what an index may be; a
    // negative index is refused in the wrong-type test below.
    p.Fiducials->NullIndices = std::vector<std::uint32_t>{0, 4294967295U};
    p.MicronsPerPixel = 0.5;
    return p;
}

NimbalAnalysisSubmatrixState FullSubmatrix() {
    NimbalAnalysisSubmatrixState s;
    s.Name = "subset";
    s.Uuid = "s";
    s.UserCreated = true;
    s.FeatureIndices = std::vector<std::int64_t>{};
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. If the value
    // passed through a double on the way it would come back as 9007199254740992.
    s.BarcodeIndices = std::vector<std::int64_t>{0, 9007199254740993};
    s.FilterParams = FromText<peltakit::nimbal::SubmatrixFilterParams>(
        R"({"uploadBarcodes":[1],"minUMI":1.5,"umiScale":"log","featureFracList":[]})");
    return s;
}

NimbalAnalysisState FullAnalysis() {
    NimbalAnalysisState a;
    a.CallerID = 7;
    a.Name = "again";
    a.Uuid = "a";
    a.ParentUuid = "r";
    a.Default = true;
    a.UserCreated = true;
    a.InitialTrackState = FullTrack();
    a.DimRedParams = FromText<peltakit::nimbal::DimensionalityReductionParams>(
        R"({"num_pcs":10,"perplexity":30,"umap_params":{"min_dist":0.1,"num_neighbors":15}})");
    a.Submatrix = FullSubmatrix();
    a.Projections.emplace("umap", FullProjection());
    return a;
}

NimbalGeneListInfo FullGeneLists() {
    NimbalGeneListInfo info;
    info.SelectedList = 1;
    // The second list is an empty object, so a gene list with no keys given must also survive the
    // trip.
    info.GeneLists = FromText<std::vector<peltakit::nimbal::GeneList>>(
        R"([{"name":"l","genes":[{"name":"G","id":"E1","type":"Gene Expression"}],"combineMethod":"sum"},{}])");
    return info;
}

NimbalBoolFilterInfo FullFilters() {
    NimbalBoolFilterInfo info;
    info.SelectedFilter = 2;
    peltakit::nimbal::filters::BoolFilter filter;
    // The filter fills itself through its own UnmarshalJSON rather than through FromText. Its "or"
    // and "not" are null beside a real "and", so unused branches are covered along with the used
    // one.
    filter.UnmarshalJSON(R"({"logic":{"and":[{">":[{"feature_id":"B"},2]}],"or":null,"not":null},"name":"x"})");
    info.BoolFilters = {filter};
    return info;
}

NimbalSpatialImageState FullImage() {
    NimbalSpatialImageState image;
    image.ImageUuid = "i";
    image.ParentUuid = "p";
    image.Dims = ImageDims{640, 480};
    image.Channel = 2;
    // Settings take free-form JSON, so the sample has both a plain number and a nested value.
    image.Settings = {{"brightness", 1.5}, {"channels", {{{"on", true}}}}};
    image.Type = "fluorescence";
    image.MinDZI = 1;
    image.MaxDZI = 12;
    return image;
}

NimbalRunMetadata FullMetadata() {
    // The initialiser goes by position, and many of the members take strings, so reordering them
    // in the struct could still compile while putting values under the wrong keys.
    // 18446744073709551615 is 2^64 - 1, which fits neither a signed 64-bit integer nor, exactly, a
    // double.
    return NimbalRunMetadata{"customer",         "three prime", {{"antibody", 18446744073709551615ULL}},
                             {true, true, true}, "human",       "9.0.0",
                             "spatial",          "count",       "targeted"};
}

// The counterpart of the omitted-keys test: the optional parts of the run that are null there are
// filled here, so their contents get written and read as well.
NimbalRunState FullRun() {
    NimbalRunState run;
    run.Info = NimbalRunInfoState{"/d/x.nimbal", "x", "Nimbal", "about", FullMetadata(), true, "old version"};
    run.Analyses = {FullAnalysis()};
    run.Projections.emplace("tsne", FullProjection());
    run.Barcodes = {"AAAC-1", "GGGT-1", "CCCA-1"};
    utils::NimbalFeature feature{"E1", "G", "g", "Gene Expression", 4, 1, std::nullopt};
    // One list has features and the other has none set, which keeps the optional vector covered in
    // both states.
    run.FeatureLists = {NimbalFeatureList{"Genes", std::vector<utils::NimbalFeature>{feature}},
                        NimbalFeatureList{"Peaks", std::nullopt}};
    run.TrackGroupInfo = NimbalTrackGroupInfo{1, {NimbalTrackGroup{"g", 0, {FullTrack()}, "a"}}};
    run.GeneListInfo = FullGeneLists();
    // The fixture goes through a JSON value to become the Scaffold type that the run holds.
    run.Scaffold = nlohmann::json(peltakit::testing::FixtureScaffold()).get<peltakit::peltaio::Scaffold>();
    run.Genes = std::vector<std::pair<std::string, std::string>>{{"E1", "G"}, {"E2", ""}};
    // ordered_json keeps keys in insertion order, so "path" stays ahead of "kind"; a plain
    // nlohmann::json object would sort them the other way round.
    run.FragmentsInfo = nlohmann::ordered_json{{"path", "/f.tsv.gz"}, {"kind", 1}};
    run.InitialRange = "chr1:1-100";
    run.FeatureTypes = {"Gene Expression", "Peaks"};
    run.DiffExpHashes = {"abc"};
    // Puts a complete image next to a default one, so keys that are left out for the second cannot
    // shift or borrow values from the first.
    run.SpatialImages = std::vector<NimbalSpatialImageState>{FullImage(), NimbalSpatialImageState{}};
    run.SpatialEnrichment = NimbalSpatialEnrichmentState{{"G"}, {"E1"}, {0.5}, {1.5}, {3}};
    run.TargetedInfo = NimbalTargetedInfo{"panel", true, 1000};
    run.ClonotypeFiles = std::vector<ClonotypeFileInfo>{{"/c.trevik", "c", true, "/moved/c.trevik"}};
    return run;
}

TEST(StateRecords, EveryRecordReadsBackWhatItWrites) {
    ExpectRoundTrip(FullTrack(), "track");
    NimbalTrackState hidden = FullTrack();
    hidden.Visibility.clear(); // [] when empty, never null
    ExpectRoundTrip(hidden, "track with empty visibility", {"visibility"});
    ExpectRoundTrip(NimbalTrackGroup{"g", 2, {FullTrack(), hidden}, "p"}, "track group");
    ExpectRoundTrip(NimbalTrackGroupInfo{1, {NimbalTrackGroup{"g", 0, {FullTrack()}, "a"}}}, "track group info");
    ExpectRoundTrip(FullProjection(), "projection");
    ExpectRoundTrip(FullSubmatrix(), "submatrix");
    ExpectRoundTrip(FullAnalysis(), "analysis");
    ExpectRoundTrip(NimbalLibraryTypes{true, true, true}, "library types");
    ExpectRoundTrip(FullMetadata(), "run metadata");
    ExpectRoundTrip(NimbalRunInfoState{"f", "n", "t", "d", FullMetadata(), true, "r"}, "run info");
    ExpectRoundTrip(NimbalFeatureList{"Genes", std::vector<utils::NimbalFeature>{{"E1", "G", "g", "t", 1, 0, 5}}},
                    "feature list");
    ExpectRoundTrip(utils::NimbalFeature{"E1", "G", "g", "t", 1, 2, 5}, "feature");
    ExpectRoundTrip(FullGeneLists(), "gene list info");
    ExpectRoundTrip(FullFilters(), "filter info");
    ExpectRoundTrip(ImageDims{3, 4}, "dims");
    ExpectRoundTrip(FullImage(), "image state");
    ExpectRoundTrip(NimbalSpatialEnrichmentState{{"G"}, {"E1"}, {0.5}, {1.5}, {3}}, "spatial enrichment");
    // A gene count of zero that has been set is not the same as no count: it must come back as 0,
    // whereas an unset one is omitted.
    ExpectRoundTrip(NimbalTargetedInfo{"panel", true, 0}, "targeted info");
    ExpectRoundTrip(ClonotypeFileInfo{"/c.trevik", "c", true, "/moved/c.trevik"}, "clonotype file");
    ExpectRoundTrip(FullRun(), "run");
    ExpectRoundTrip(NimbalState{FullRun(), FullFilters(), "6.3.0"}, "state document");

    // Combines filled members with ones that are set but empty, such as a group info without
    // groups and an image settings list without images. Those must read back as given, not as
    // absent.
    NimbalMutableState posted;
    posted.TrackGroupInfo = NimbalTrackGroupInfo{0, {}};
    posted.GeneListInfo = FullGeneLists();
    posted.OverrideGroupInfo = NimbalTrackGroupInfo{1, {NimbalTrackGroup{"o", 0, {hidden}, ""}}};
    posted.BoolFilterInfo = FullFilters();
    posted.Projections.emplace("umap", FullProjection());
    posted.SpatialImageSettings = std::vector<NimbalSpatialImageState>{};
    posted.Analyses = std::vector<NimbalAnalysisState>{FullAnalysis()};
    posted.ClonotypeFiles = std::vector<ClonotypeFileInfo>{{"/c.trevik", "c", false, ""}};
    ExpectRoundTrip(posted, "mutable state");

    ProjectionExportBody exported;
    // The track of an exported projection is optional, so one entry carries it and the next does
    // not.
    exported.Projections.push_back(ProjectionExportData{FullTrack(), FullProjection()});
    exported.Projections.push_back(ProjectionExportData{std::nullopt, FullProjection()});
    ExpectRoundTrip(exported.Projections.front(), "projection export");
    ExpectRoundTrip(exported, "projection export body");
}

TEST(StateRecords, ProjectionExportBodiesOfTheWrongShapeFail) {
    struct Case {
        const char* body;
        const char* message;
    };
    // The bad value moves inward from case to case: the list itself, an entry of it, the entry's
    // track, and the coordinates of its projection. The expected text names the innermost record
    // or key that failed, not the path leading to it.
    for (const Case& c : {
             Case{R"({"projections": 5})", "json: cannot read \"projections\": is not a list"},
             Case{R"({"projections": [5]})", "json: projection export is not an object"},
             Case{R"({"projections": [{"track": [], "projection": {}}]})", "json: track is not an object"},
             Case{R"({"projections": [{"projection": {"coords": {}}}]})", "json: \"coords\" is not a list"},
         }) {
        SCOPED_TRACE(c.body);
        common::Request request;
        request.body = c.body;
        // A new body for each case keeps anything filled in before a failure from reaching the
        // next one.
        ProjectionExportBody body;
        testsupport::expect_error<api::utils::JSONDecodeError>(
            [&] { api::utils::UnmarshalJSONFromBody(request, body); }, c.message);
    }
}

TEST(StateRecords, PostedValuesOfTheWrongTypeFailAsDecodeErrors) {
    struct Case {
        const char* body;
        const char* message;
    };
    // Nothing is converted to fit: 1 is not taken for a boolean, an empty object is not taken for
    // an empty list, and an empty array is not taken for an object. Numbers are also checked
    // against the range of their field: 40000 is past the 32767 that a signed 16-bit integer can
    // hold, and -1 cannot be an unsigned index. Failures deep inside tracks or submatrices must
    // still surface as JSONDecodeError with exactly these texts, so rewording a message means
    // changing its case here.
    for (const Case& c : {
             Case{R"([])", "json: state is not an object"},
             Case{R"({"trackGroupInfo": []})", "json: track group info is not an object"},
             Case{R"({"trackGroupInfo": {"trackGroups": [{"tracks": [{"visibility": [1]}]}]}})",
                  "json: cannot read \"visibility\": is not a boolean"},
             Case{R"({"trackGroupInfo": {"trackGroups": [{"tracks": [{"assignments": [40000]}]}]}})",
                  "json: cannot read \"assignments\": is out of range: 40000"},
             Case{R"({"projections": {"p": {"coords": [[1, "x"]]}}})", "json: \"coords\" value is not a number"},
             Case{R"({"projections": {"p": {"coords": [1]}}})", "json: \"coords\" row is not a list"},
             Case{R"({"projections": {"p": {"fiducials": 3}}})", "json: projection is not an object"},
             Case{R"({"projections": {"p": {"nulls": [-1]}}})", "json: cannot read \"nulls\": is out of range: -1"},
             Case{R"({"imageSettings": [{"settings": []}]})", "json: \"settings\" is not an object"},
             Case{R"({"analyses": [{"submatrix": {"barcodeIndices": {}}}]})",
                  "json: cannot read \"barcodeIndices\": is not a list"},
             Case{R"({"clonotypeFiles": [{"actualFileName": false}]})",
                  "json: cannot read \"actualFileName\": is not a string"},
         }) {
        SCOPED_TRACE(c.body);
        common::Request request;
        request.body = c.body;
        NimbalMutableState state;
        testsupport::expect_error<api::utils::JSONDecodeError>(
            [&] { api::utils::UnmarshalJSONFromBody(request, state); }, c.message);
    }
}

} // namespace
} // namespace server::api::nimbal::fileio
