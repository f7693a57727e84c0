// The fragments-location routes through a running peltaserver.

#include "peltakit/testing/ranged_http_server.h"
#include "server/api/nimbal/fileio/fragments_location_test_fixture.h"
#include "server/testing/peltaserver_process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace server::api::nimbal::fileio {
namespace {

using namespace test;
using ::server::testing::PeltaServer;
using ::server::testing::Query;
namespace nbf = peltakit::nimbal::formats;

// One server and one data folder are shared by the whole suite, and the server's store outlives a
// single test. Each test therefore posts the location it wants checked and does not assume that
// the store is empty.
class FragmentsRoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves both pointers null when the prepared files are not ready. SetUp then skips each
        // test before a pointer is used, and deleting null in TearDownTestSuite does nothing.
        if (!Files().Ready) {
            return;
        }
        dir = new testsupport::TempDir();
        fs::create_directories(*dir / "atac");
        WriteFragmentsDataset(*dir / "atac" / "dataset.nimbal");
        ptest::WriteChromatinDataset(*dir / "chromatin.nimbal");
        server = new PeltaServer(dir->path());
    }
    static void TearDownTestSuite() {
        // The server goes before the folder, because it was started on that folder and its
        // datasets lie there.
        delete server;
        delete dir;
        server = nullptr;
        dir = nullptr;
    }
    void SetUp() override {
        if (!Files().Ready) {
            GTEST_SKIP() << "bgzip and tabix (Debian package tabix) are needed";
        }
        // A fatal failure in SetUp keeps the test body from running, so no request is posted
        // without a port.
        ASSERT_GT(server->Port(), 0);
    }

    static std::string Dataset() { return (*dir / "atac" / "dataset.nimbal").string(); }
    // The dataset travels in the query and the location in the JSON body, so a case can spoil one
    // and keep the other valid.
    static httplib::Result Post(const std::string& route, const std::string& dataset, const std::string& body) {
        return server->Client().Post(("/nimbal" + route + Query({{"Path", dataset}})).c_str(), body,
                                     "application/json");
    }
    static std::string PathBody(const std::string& path) { return nlohmann::json{{"fragmentPath", path}}.dump(); }
    // The assertion leaves this helper before an empty result would be dereferenced. The body is
    // compared as text, so key order and spacing of the JSON count too.
    static void ExpectAnswer(const httplib::Result& r, int status, const std::string& body) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, body);
    }

    static inline testsupport::TempDir* dir = nullptr;
    static inline PeltaServer* server = nullptr;
};

TEST_F(FragmentsRoutesTest, SetLocalFile) {
    const std::string good = GoodFragments().string();
    const auto ok =
        Post("/peaks/fragments/set", Dataset(), R"({"FRAGMENTPATH":)" + nlohmann::json(good).dump() + R"(,"extra":1})");
    ExpectAnswer(ok, 200, R"({"fragmentsInfo":{"type":"file","path":)" + nlohmann::json(good).dump() + "}}");
    // rfind with position 0 can match only at the start, so this is a prefix test and a charset
    // after the type would still pass.
    EXPECT_EQ(ok->get_header_value("Content-Type").rfind("application/json", 0), 0u);

    ExpectAnswer(Post("/peaks/fragments/set", Dataset(), PathBody((*dir / "missing.tsv.gz").string())), 404,
                 R"({"error":"The specified fragments file could not be accessed."})");
    ExpectAnswer(Post("/peaks/fragments/set", Dataset(), PathBody(OtherFragments(dir->path()).string())), 400,
                 R"({"error":"The specified fragments file is not from this dataset."})");
    // Not JSON, or not one object: the decoding error's plain 500.
    ExpectAnswer(Post("/peaks/fragments/set", Dataset(), "{not json"), 500, "");
    ExpectAnswer(Post("/peaks/fragments/set", Dataset(), "[1]"), 500, "");
    // No such dataset: the reader's own 404.
    ExpectAnswer(Post("/peaks/fragments/set", (*dir / "nowhere.nimbal").string(), PathBody(good)), 404,
                 R"({"error":"Could not find the specified .nimbal file","errorType":"nimbal"})");
    // A chromatin dataset without a fragments index cannot be checked: 500.
    ExpectAnswer(Post("/peaks/fragments/set", (*dir / "chromatin.nimbal").string(), PathBody(good)), 500, "");
}

TEST_F(FragmentsRoutesTest, SetUrl) {
    peltakit::testing::RangedHttpServer files(ptest::ReadFile(GoodFragments()));
    const std::string url = files.Url("/partial");
    ExpectAnswer(Post("/peaks/fragments/seturl", Dataset(), PathBody(url)), 200,
                 R"({"fragmentsInfo":{"type":"url","path":)" + nlohmann::json(url).dump() + "}}");
    for (const std::string& rejected :
         {files.Url("/whole"), std::string("ftp://127.0.0.1/x.tsv.gz"), "file://" + GoodFragments().string()}) {
        SCOPED_TRACE(rejected);
        ExpectAnswer(Post("/peaks/fragments/seturl", Dataset(), PathBody(rejected)), 400,
                     R"({"error":"The specified fragments file is not from this dataset."})");
    }
}

} // namespace
} // namespace server::api::nimbal::fileio
