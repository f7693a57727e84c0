// The differential-expression routes through a running peltaserver whose
// analysis servers are the scripted fake (VANTU_PATH): the answers on the
// wire, two overlapping dynamic requests, the export and the stored table.
#include "peltakit/testing/nimbal_fixtures.h"
#include "peltakit/util/csv/csv.h"
#include "server/testing/peltaserver_process.h"
#include "server/testing/fake_vantu.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>

namespace server::api::nimbal::diffexp {
namespace {

namespace pt = peltakit::testing;
using nlohmann::json;
using ::server::testing::Query;

// One server process, one dataset and one scripted analysis-server directory serve all tests of
// the suite, so the log grows from test to test. The tests use separate window numbers for their
// dynamic requests.
class DiffExpRoutes : public ::testing::Test {
protected:
    // The signing key and VANTU_PATH are set before the server is started, because a child process
    // takes its environment at launch. The dataset is written into the fake's capture directory.
    static void SetUpTestSuite() {
        pt::UseTestSigningKey();
        fake = new server::testing::FakeVantuDir(FAKE_VANTU_SERVER);
        ::setenv("VANTU_PATH", fake->Path().c_str(), 1);
        gex = new pt::GeneExpressionFixture(
            pt::WriteGeneExpressionDataset(std::filesystem::path(fake->CaptureDir()) / "gex.nimbal"));
        server = new ::server::testing::PeltaServer(fake->CaptureDir());
    }
    // Takes things down in reverse order, so the server is gone before the dataset and the
    // directory it works in.
    static void TearDownTestSuite() {
        delete server;
        delete gex;
        delete fake;
    }

    // A track of ten barcodes in two groups, even indices in A and odd ones in B; assignments and
    // clusters state the same split and must be changed together. Barcode 8, a member of A, is
    // listed as null. The track name doubles as the script for the fake analysis server:
    // "features:3" yields a table of three rows.
    static std::string Track(const std::string& name) {
        return json({{"name", name},
                     {"names", {"A", "B"}},
                     {"assignments", {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
                     {"clusters", {{0, 2, 4, 6, 8}, {1, 3, 5, 7, 9}}},
                     {"colors", json::array()},
                     {"uuid", "t"},
                     {"overrideUUID", ""},
                     {"nullIndices", {8}}})
            .dump();
    }
    // Sends "Checked" twice, one flag for each group of the track. Each call has its own client,
    // so overlapping requests do not share a connection, and the 60 second read timeout leaves
    // room for a scripted sleep.
    static httplib::Result Dynamic(int window, const std::string& name, bool within = false) {
        httplib::Client client("127.0.0.1", server->Port());
        client.set_read_timeout(60, 0);
        return client.Post(("/nimbal/diffexp/track" + Query({{"Path", gex->Path.string()},
                                                             {"WindowID", std::to_string(window)},
                                                             {"Checked", "true"},
                                                             {"Checked", "true"},
                                                             {"WithinChecked", within ? "true" : "false"}}))
                               .c_str(),
                           {{"Host", "127.0.0.1"}}, Track(name), "application/json");
    }

    static std::string ReadLog() {
        std::ifstream in(fake->CaptureDir() + "/peltaserver.err");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static server::testing::FakeVantuDir* fake;
    static pt::GeneExpressionFixture* gex;
    static ::server::testing::PeltaServer* server;
};
server::testing::FakeVantuDir* DiffExpRoutes::fake = nullptr;
pt::GeneExpressionFixture* DiffExpRoutes::gex = nullptr;
::server::testing::PeltaServer* DiffExpRoutes::server = nullptr;

TEST_F(DiffExpRoutes, TheTableOnTheWire) {
    const auto answer = Dynamic(1, "features:3");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // The ordered type keeps the keys as they came over the wire; plain json would sort them and
    // the order check below would prove nothing.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(answer->body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "numGroups", "cellAssignmentHash", "cellAssignments",
                                              "featureIndices", "featureNames", "featureSecondaryNames", "featureIds",
                                              "groupStats", "featureType"}));
    EXPECT_EQ(j["featureIndices"], nlohmann::ordered_json({0, 3, 6}));
    EXPECT_EQ(j["numGroups"], 2);
    EXPECT_EQ(j["groupStats"][1]["name"], "B");
    EXPECT_EQ(j["groupStats"][1]["PValues"].size(), 3u);
}

// Shows that the computation token spans windows: window 3 is refused while window 2 computes, and
// is served once that is done.
TEST_F(DiffExpRoutes, OverlappingRequestsOfTwoWindows) {
    auto first = std::async(std::launch::async, [] { return Dynamic(2, "sleep:2000/features:2"); });
    // The first holds the token once its analysis server is computing; the
    // server's output reaches peltaserver's log.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the log instead of sleeping for a guessed time, so the second request is not sent
    // before the first is computing. The 20 second limit keeps a server that never gets there from
    // hanging the test.
    while (ReadLog().find("vantu 1> diffexp sleeping") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Tells a found line from a timeout. If this fails, leaving the test still waits for the first
    // request, since a future from std::async blocks in its destructor.
    ASSERT_NE(ReadLog().find("vantu 1> diffexp sleeping"), std::string::npos) << ReadLog();
    // Must be sent within the first request's 2000 ms sleep. The refusal comes back as a plain 500
    // with a general message, without naming the running computation.
    const auto second = Dynamic(3, "features:2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 500);
    EXPECT_EQ(json::parse(second->body), json({{"error", "Internal Peltaserver error"}}));
    const auto done = first.get();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200) << done->body;
    // Repeats the refused request unchanged: its success shows that the token was released and
    // that the refusal left window 3 usable.
    const auto third = Dynamic(3, "features:2");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 200) << third->body;
}

TEST_F(DiffExpRoutes, ErrorAnswers) {
    // One flag for a track of two groups, with the comparison limited to checked groups, is
    // answered as bad input.
    const auto within_one = server->Post(
        "/nimbal/diffexp/track" +
            Query({{"Path", gex->Path.string()}, {"WindowID", "4"}, {"Checked", "true"}, {"WithinChecked", "true"}}),
        Track("features:1"));
    ASSERT_TRUE(within_one);
    EXPECT_EQ(within_one->status, 400);
    EXPECT_EQ(json::parse(within_one->body), json({{"error", "Bad Input Parameters (PeltaServer)"}}));
    // The strict decoder rejects a key the form does not declare, which happens before the dataset
    // is opened.
    const auto unknown_key =
        server->Get("/nimbal/diffexp/clustering" + Query({{"Path", gex->Path.string()}, {"Bogus", "1"}}));
    ASSERT_TRUE(unknown_key);
    EXPECT_EQ(unknown_key->status, 400);
    // The parameters are well formed but name no stored clustering; the handler raises that under
    // its dataset IO kind, and the answer is 500.
    const auto no_match =
        server->Get("/nimbal/diffexp/clustering" +
                    Query({{"Path", gex->Path.string()}, {"ClusterType", "graphclust"}, {"ClusterName", "none"}}));
    ASSERT_TRUE(no_match);
    EXPECT_EQ(no_match->status, 500);
    // The path is an existing directory, while an export target must be a regular file or absent.
    const auto export_to_folder =
        server->Post("/nimbal/diffexp/export", json({{"exportPath", fake->CaptureDir()}}).dump());
    ASSERT_TRUE(export_to_folder);
    EXPECT_EQ(export_to_folder->status, 500);
}

// Covers three number forms in one row: 0.25 is written out, null is read as NaN and written
// "NaN", and 1e-300 stays scientific. The group leaves out "clusterIndex", and the request is
// still accepted.
TEST_F(DiffExpRoutes, ExportWritesTheCsv) {
    const std::string path = fake->CaptureDir() + "/table.csv";
    const json body = {
        {"exportPath", path},
        {"diffExpGroupNames", {"A"}},
        {"featureNames", {"G"}},
        {"featureIds", {"I"}},
        {"stats",
         {{{"name", "A"}, {"umiAverageCounts", {0.25}}, {"log2FoldChanges", {nullptr}}, {"PValues", {1e-300}}}}}};
    const auto answer = server->Post("/nimbal/diffexp/export", body.dump());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, "{}");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Compares parsed cells, so quoting and line endings are not pinned by this test.
    EXPECT_EQ(peltakit::util::csv::ReadAll(text.str()),
              (std::vector<std::vector<std::string>>{
                  {"FeatureID", "FeatureName", "A Average", "A Log2 Fold Change", "A P-Value"},
                  {"I", "G", "0.25", "NaN", "1e-300"}}));
}

} // namespace
} // namespace server::api::nimbal::diffexp
