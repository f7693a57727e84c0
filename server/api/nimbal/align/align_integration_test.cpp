// The alignment routes served by a running peltaserver on 127.0.0.1: the
// route table wiring, the error layer's answers and a file round trip.

#include "peltakit/imaging/encoders.h"
#include "server/testing/integration_suite.h"
#include "server/testing/peltaserver_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using ::server::testing::Query;

// The fixture adds nothing of its own: `server` and `Path`, used below, are inherited from the
// suite.
class AlignServer : public ::server::testing::IntegrationSuite<AlignServer> {};

TEST_F(AlignServer, RoutesAnswerThroughTheFrame) {
    peltakit::imaging::Image image = peltakit::imaging::Image::Make(peltakit::imaging::PixelKind::Gray8, 40, 30);
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the server is asked to read it.
    std::ofstream(Path("img.png"), std::ios::binary) << peltakit::imaging::EncodePNG(image);
    std::ofstream(Path("s.gpr"), std::ios::binary)
        << "ATF\t1.0\n1\t8\n\"Barcode=V1-A\"\nBlock\tColumn\tRow\tName\tX\tY\tDia.\tFlags\n2\t1\t1\tACGT\t1\t2\t3\t0\n";

    auto pages = server->Get("/nimbal/align/image/pages" + Query({{"ImportPath", Path("img.png")}}));
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->status, 200);
    EXPECT_EQ(pages->body, "{\"pages\":1}");

    // "Z9" is no area of a V1 slide. The error layer must pass the message on as a JSON body with
    // status 400.
    auto area = server->Get("/nimbal/align/gpr/file" + Query({{"ImportPath", Path("s.gpr")}, {"Area", "Z9"}}));
    ASSERT_TRUE(area);
    EXPECT_EQ(area->status, 400);
    EXPECT_EQ(area->body, "{\"error\":\"The specified area is invalid for the slide version: Z9\"}");

    // The image path is valid here, so the extra query key alone causes the 500.
    auto busted =
        server->Get("/nimbal/align/image/import" + Query({{"ImportPath", Path("img.png")}, {"nocache", "1"}}));
    ASSERT_TRUE(busted);
    EXPECT_EQ(busted->status, 500);

    // An empty spot list and a missing transform are accepted. The image path must name a real
    // image, since the export checks it.
    const nlohmann::json body = {
        {"oligo", nlohmann::json::array()}, {"serialNumber", "V1-A"}, {"area", "A1"}, {"imagePath", Path("img.png")}};
    auto exported = server->Post("/nimbal/align/export" + Query({{"ExportPath", Path("a.json")}}), body.dump());
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200) << exported->body;
    auto imported = server->Get("/nimbal/align/import" + Query({{"ImportPath", Path("a.json")}}));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->status, 200);
    EXPECT_EQ(nlohmann::json::parse(imported->body)["serialNumber"], "V1-A");

    // Three numbers are no 3 x 3 transform, and this route answers such a failure with an empty
    // body.
    auto registered = server->Post("/nimbal/align/register_images", "{\"transform\":[1,2,3]}");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->status, 500);
    EXPECT_EQ(registered->body, "");
}

} // namespace
