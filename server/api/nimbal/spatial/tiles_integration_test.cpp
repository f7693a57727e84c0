// Deep-zoom descriptors and stored tiles through a running peltaserver.
#include "peltakit/testing/nimbal_fixtures.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace server::api::nimbal::spatial {
namespace {

namespace pt = peltakit::testing;
using nlohmann::json;
using ::server::testing::Query;

/// An image 4000 wide and 3000 high with two tile sets: the later one (png,
/// 254, overlap 1) answers.
void WriteTwoTileSets(const std::filesystem::path& path, const std::string& uuid) {
    pt::NimbalFileBuilder b;
    b.AddRun("tissue sample", "SPATIAL", std::nullopt, std::nullopt);
    b.AddMatrix(pt::GeneExpressionCounts());
    b.AddSpatialImage("tissue", uuid, {4000, 3000}, "png", {0x89, 'P', 'N', 'G'});
    b.AddSpatialImageTiles("old tiles", uuid, "jpeg", {4000, 3000}, 256, 0, {{"0/0_0.jpeg", {1, 2, 3}}});
    b.AddSpatialImageTiles("tiles", uuid, "png", {4000, 3000}, 254, 1,
                           {{"0/0_0.png", {0x89, 'P', 'N', 'G', 0}}, {"12/3_4.png", {0x89, 'P', 'N', 'G', 0, 255}}});
    b.WriteTo(path);
}

class TileRoutes : public ::server::testing::IntegrationSuite<TileRoutes> {
protected:
    friend class ::server::testing::IntegrationSuite<TileRoutes>;
    static void WriteFixtures() {
        spatial = new pt::SpatialFixture(pt::WriteSpatialDataset(*dir / "spatial.nimbal"));
        WriteTwoTileSets(*dir / "two.nimbal", pt::FixtureUuid(600));
    }
    static void DropFixtures() { delete spatial; }
    static httplib::Result Get(const std::string& route, const std::string& dataset, const std::string& uuid,
                               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::vector<std::pair<std::string, std::string>> q = {{"Path", dataset}, {"ImageUuid", uuid}};
        q.insert(q.end(), extra.begin(), extra.end());
        return server->Get("/nimbal" + route + Query(q));
    }

    static pt::SpatialFixture* spatial;
};
pt::SpatialFixture* TileRoutes::spatial = nullptr;

TEST_F(TileRoutes, DescriptorOfTheLastTileSet) {
    const auto answer = Get("/spatial/tile", (*dir / "two.nimbal").string(), pt::FixtureUuid(600));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    // Keys in this order, integers as decimal strings.
    EXPECT_EQ(answer->body, R"({"Image":{"xmlns":"http://schemas.microsoft.com/deepzoom/2008","Format":"png",)"
                            R"("Overlap":"1","TileSize":"254","Size":{"Height":"3000","Width":"4000"}}})");

    const auto fixture = Get("/spatial/tile", spatial->Path.string(), spatial->ImageUuid);
    ASSERT_TRUE(fixture);
    ASSERT_EQ(fixture->status, 200);
    EXPECT_EQ(json::parse(fixture->body)["Image"]["Format"], "jpeg");
}

TEST_F(TileRoutes, TilesAreTheStoredBytes) {
    for (const auto& [key, bytes] : spatial->Tiles) {
        const auto answer = Get("/spatial/tile_files/" + key, spatial->Path.string(), spatial->ImageUuid);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << key;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(answer->body, std::string(bytes.begin(), bytes.end())) << key;
    }
    const auto later = Get("/spatial/tile_files/12/3_4.png", (*dir / "two.nimbal").string(), pt::FixtureUuid(600));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, std::string("\x89PNG\0\xff", 6));
}

TEST_F(TileRoutes, FailuresNeverServeATile) {
    const std::string two = (*dir / "two.nimbal").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/spatial/tile", pt::FixtureUuid(601)},
        {"/spatial/tile_files/0/0_0.png", pt::FixtureUuid(601)},
        // The earlier tile set's tile is not served.
        {"/spatial/tile_files/0/0_0.jpeg", pt::FixtureUuid(600)},
        {"/spatial/tile_files/9/0_0.png", pt::FixtureUuid(600)},
        {"/spatial/tile_files/..%2F0/0_0.png", pt::FixtureUuid(600)},
        {"/spatial/tile_files/0/..%2F..%2Fetc", pt::FixtureUuid(600)},
    };
    for (const auto& [route, uuid] : cases) {
        const auto answer = Get(route, two, uuid);
        ASSERT_TRUE(answer);
        // Path-like names are cleaned away by the router (301) or refused (500).
        EXPECT_TRUE(answer->status == 500 || answer->status == 301) << route << " " << answer->status;
        if (answer->status == 500) {
            EXPECT_EQ(answer->body, "") << route;
        }
    }
    for (const std::string route : {"/spatial/tile", "/spatial/tile_files/0/0_0.png"}) {
        const auto extra = Get(route, two, pt::FixtureUuid(600), {{"_", "1"}});
        ASSERT_TRUE(extra);
        EXPECT_EQ(extra->status, 500) << route;
        EXPECT_EQ(extra->body, "");
    }
}

} // namespace
} // namespace server::api::nimbal::spatial
