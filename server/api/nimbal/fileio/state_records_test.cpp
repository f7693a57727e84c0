#include "server/api/nimbal/fileio/state_records.h"

#include "server/api/utils/json_body.h"
#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace server::api::nimbal::fileio {
namespace {

nlohmann::json Encoded(const auto& record) {
    JsonStream out;
    WriteJson(out, record);
    return nlohmann::json::parse(out.Text());
}

TEST(JsonStream, NonFiniteNumbersBecomeNullAndTextStaysValid) {
    JsonStream out;
    out.BeginObject();
    out.Key("values");
    const std::vector<double> values = {1.5, std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(), -0.0, 1e300};
    out.Doubles(values);
    out.Key("text");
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
    for (const char* key : {"name", "names", "assignments", "clusters", "colors", "uuid", "overrideUUID",
                            "userCreated", "visibility", "selectedMember", "dirty", "clusterScore", "clusterType"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_TRUE(j["clusters"].is_null());
    EXPECT_EQ(j["assignments"], nlohmann::json({0, 1, -1}));
    EXPECT_EQ(j["selectedMember"], -1);

    // The same object reads back (keys without regard to case).
    nlohmann::json posted = j;
    posted["USERCREATED"] = true;
    posted.erase("userCreated");
    const NimbalTrackState back = posted.get<NimbalTrackState>();
    EXPECT_EQ(back.Track.GroupAssignments, t.Track.GroupAssignments);
    EXPECT_EQ(back.Visibility, t.Visibility);
    EXPECT_TRUE(back.UserCreated);
}

TEST(StateRecords, OmittedKeysOfTheDocument) {
    NimbalState state;
    state.Version = "6.3.0";
    nlohmann::json j = Encoded(state);
    EXPECT_FALSE(j.contains("boolFilterInfo"));
    const nlohmann::json& run = j["run"];
    for (const char* key : {"scaffold", "genes", "fragmentsInfo", "spatialImages", "spatialEnrichment",
                            "targetedInfo", "clonotypeFiles"}) {
        ASSERT_TRUE(run.contains(key)) << key;
        EXPECT_TRUE(run[key].is_null()) << key;
    }
    EXPECT_EQ(run["projections"], nlohmann::json::object());
    EXPECT_EQ(run["featureTypes"], nlohmann::json::array());
    EXPECT_EQ(run["diffExpHashes"], nlohmann::json::array());
    EXPECT_EQ(run["initialGenomicRange"], "");

    state.BoolFilters = NimbalBoolFilterInfo{};
    state.Run.TargetedInfo = NimbalTargetedInfo{"panel", false, std::nullopt};
    state.Run.ClonotypeFiles = std::vector<ClonotypeFileInfo>{{"/a.trevik", "a", false, ""}};
    NimbalSpatialImageState image;
    image.ImageUuid = "i";
    state.Run.SpatialImages = std::vector<NimbalSpatialImageState>{image};
    j = Encoded(state);
    EXPECT_EQ(j["boolFilterInfo"], nlohmann::json({{"boolFilterSelected", 0}, {"boolFilters", nlohmann::json::array()}}));
    EXPECT_FALSE(j["run"]["targetedInfo"].contains("geneCount"));
    EXPECT_FALSE(j["run"]["clonotypeFiles"][0].contains("actualFileName"));
    EXPECT_FALSE(j["run"]["spatialImages"][0].contains("dims"));
    EXPECT_FALSE(j["run"]["spatialImages"][0].contains("settings"));
}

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
    for (std::size_t i = 0; i < levels; ++i) body += R"({"type":3,"fiducials":)";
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
            for (const NimbalProjectionState* p = &state.Projections.at("spots"); p != nullptr; p = p->Fiducials.get()) {
                ++depth;
            }
            EXPECT_EQ(depth, c.levels);
            const NimbalMutableState copy = state;
            EXPECT_EQ(copy.Projections.size(), 1u);
        } else {
            testsupport::expect_error<api::utils::JSONDecodeError>(
                [&] { api::utils::UnmarshalJSONFromBody(request, state); }, "json: JSON nested more than 1024 levels deep");
        }
    }
}

} // namespace
} // namespace server::api::nimbal::fileio
