/*
 * Checks the name rule by itself, then calls the handler directly with hand-made requests, without
 * a server. The good request must produce both an answer and a file on disk; the bad ones must
 * leave as the right type of exception.
 */
#include "server/api/bugreport/bug_report.h"

#include "server/api/common/renderer.h"
#include "server/api/errors/server_error.h"
#include "server/api/utils/json_body.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace server::api::bugreport {
namespace {

TEST(IsValidReportName, PlainFileNamesOnly) {
    // The empty name passes, since the rule only forbids certain characters and sequences.
    const std::pair<const char*, bool> cases[] = {
        {"report-2024", true}, {"a.b", true},  {"", true},      {"../up", false},
        {"..", false},         {"a/b", false}, {"/abs", false}, {"x..y", false},
    };
    for (const auto& [name, ok] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(IsValidReportName(name), ok);
    }
}

TEST(BugReportHandler, AnswersTheArchivePath) {
    // TMPDIR is pointed at this folder so that the site check file is written here too.
    testsupport::TempDir dir;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    std::ofstream(dir / "log.txt") << "log";
    const auto handler = Handler(std::make_shared<common::Renderer>(), DatasetInfoReaders{});
    common::Request r;
    r.method = "POST";
    const std::string app = (dir / "app").string();
    // "Paths" and "APPPATH" differ in case from the documented keys and must still be matched.
    // "peltaPath" is absent, which is allowed.
    r.body = nlohmann::json{{"name", "bug"}, {"Paths", {(dir / "log.txt").string()}}, {"APPPATH", app}}.dump();
    common::ResponseWriter w;
    handler(w, r);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(w.Body(), nlohmann::json({{"path", app + "/bugreports/bug.tar.gz"}}).dump());
    EXPECT_TRUE(std::filesystem::exists(app + "/bugreports/bug.tar.gz"));
}

TEST(BugReportHandler, BadNamesAndBodies) {
    const auto handler = Handler(std::make_shared<common::Renderer>(), DatasetInfoReaders{});
    common::Request r;
    // The name is refused before the site check and the archive are made, so nothing is written
    // under /tmp.
    r.body = R"({"name":"../../etc/x","appPath":"/tmp"})";
    common::ResponseWriter w;
    try {
        handler(w, r);
        FAIL() << "no exception";
    } catch (const errors::ServerError& e) {
        EXPECT_EQ(e.ClientErrorType(), 400);
    }
    // Undecodable bodies surface as JSONDecodeError, not as the ServerError used for a bad name.
    r.body = R"({"paths":"not a list"})";
    EXPECT_THROW(handler(w, r), utils::JSONDecodeError);
    r.body = "[1]";
    EXPECT_THROW(handler(w, r), utils::JSONDecodeError);
}

} // namespace
} // namespace server::api::bugreport
