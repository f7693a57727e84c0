/*
 * Builds whole routers from template and debug folders on disk and checks their answers through
 * ServeHTTP, without a network. The fixture writes the files first because NewRouter reads the
 * templates while it runs; a test that needs another template must add it before that call. Each
 * request is reduced to status, content type, body and access line, which is enough to tell a page
 * from a router refusal or a recovered failure.
 */
#include "server/api/new_router.h"

#include "server/api/common/renderer.h"
#include "server/api/common/template_set.h"
#include "server/testing/request.h"
#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace server::api {
namespace {

// What one request produced; the log holds standard output only, which is where the access line
// goes.
struct Answer {
    int status;
    std::string type;
    std::string body;
    std::string log;
};

// Sends one request through the full middleware chain. Both output streams are captured so that
// error reports stay out of the test output, but the standard error text is thrown away.
Answer Serve(const Router& router, const std::string& method, const std::string& path) {
    common::Request r = testing::MakeRequest(method, path);
    common::ResponseWriter w;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    router.ServeHTTP(w, r);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return Answer{w.Status(), w.Header().Get("Content-Type"), w.Body(), log};
}

class NewRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The subfolder is for the test that adds a template below the root.
        std::filesystem::create_directories(templates / "x");
        std::ofstream(templates / "app.tmpl") << "<title>{{ .Title }}</title>";
        std::ofstream(templates / "debug.html") << "<h1>{{.Title}}</h1>";
        std::filesystem::create_directories(debug / "dir");
        std::ofstream(debug / "x") << "debug file";
    }
    testsupport::TempDir templates;
    testsupport::TempDir debug;
};

TEST_F(NewRouterTest, PagesOfBothGroups) {
    // The members are set by position: web root, debug root, dataset readers, extra routes, then
    // the two route tables. Adding or moving a member of RouterConfig shifts these values.
    const auto router = NewRouter(RouterConfig{templates.path().string(), "", {}, {}, {}, {}});
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
        bool logged;
    };
    // The 404 and 405 rows expect no access line, as no handler runs to its end for them.
    // "/nimbal/" differs from "/nimbal" only by its slash and is not found.
    const Case cases[] = {
        {"GET", "/nimbal", 200, "This works!", true},
        {"GET", "/trevik", 200, "This works!", true},
        {"GET", "/nimbal/", 404, "404 page not found\n", false},
        {"GET", "/nimbal/app", 200, "<title>Pelta Cell Browser</title>", true},
        {"GET", "/trevik/app", 200, "<title>Pelta VDJ Browser</title>", true},
        {"GET", "/nimbal/tracer", 404, "404 page not found\n", false},
        {"GET", "/nimbal/debug/x", 404, "404 page not found\n", false},
        {"GET", "/bugreport", 405, "", false},
        {"POST", "/nimbal", 405, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Answer a = Serve(*router, c.method, c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(!a.log.empty(), c.logged) << a.log;
    }
    EXPECT_EQ(Serve(*router, "GET", "/nimbal").type, "text/plain; charset=UTF-8");
    EXPECT_EQ(Serve(*router, "GET", "/trevik/app").type, "text/html; charset=UTF-8");
}

TEST_F(NewRouterTest, DebugRoutesOnlyWithDebugRoot) {
    const auto router = NewRouter(RouterConfig{templates.path().string(), debug.path().string(), {}, {}, {}, {}});
    EXPECT_EQ(Serve(*router, "GET", "/nimbal/debug/x").body, "debug file");
    // POST is used on purpose: the debug files do not answer to GET alone.
    EXPECT_EQ(Serve(*router, "POST", "/trevik/debug/x").body, "debug file");
    // The tracer page exists only when a debug root is set; without one the same path gives 404 in
    // the test above.
    EXPECT_EQ(Serve(*router, "GET", "/nimbal/tracer").body, "<h1>Debugger</h1>");
    // A folder asked for without its trailing slash is answered with a redirect.
    EXPECT_EQ(Serve(*router, "GET", "/nimbal/debug/dir").status, 301);
}

TEST_F(NewRouterTest, MissingTemplates) {
    // A template folder that does not exist does not stop construction; the failure shows only
    // when a page is rendered.
    const auto router = NewRouter(RouterConfig{(templates / "none").string(), debug.path().string(), {}, {}, {}, {}});
    // The expression group keeps the renderer's plain-text answer.
    const Answer nimbal = Serve(*router, "GET", "/nimbal/app");
    EXPECT_EQ(nimbal.status, 500);
    EXPECT_EQ(nimbal.type, "text/plain; charset=UTF-8");
    EXPECT_EQ(nimbal.body, "template: \"app\" is undefined");
    // The repertoire group raises the error: the recovery layer answers.
    const Answer trevik = Serve(*router, "GET", "/trevik/tracer");
    EXPECT_EQ(trevik.status, 500);
    EXPECT_EQ(trevik.body, "");
    // The exception passes through the request log layer, which prints only after a normal return.
    EXPECT_EQ(trevik.log, "");
}

TEST_F(NewRouterTest, BrokenTemplateStopsConstruction) {
    // The "if" is never closed, so parsing fails. The expected message names the template by its
    // path below the root without the extension, followed by the line.
    std::ofstream(templates / "x/broken.tmpl") << "{{ if .Title }}";
    testsupport::expect_error<common::TemplateError>(
        [&] {
            NewRouter(RouterConfig{templates.path().string(), "", {}, {}, {}, {}});
        },
        "template: x/broken:1");
}

// Each group gets its own table, after its pages, with its own renderer and
// the entries' names; the frame adds no handler route of its own.
TEST_F(NewRouterTest, TablesJoinTheirGroups) {
    // Makes a route factory: the group calls it with its own renderer and gets back the handler.
    // The text is captured by value because the handler outlives this call.
    const auto echo = [](std::string text) {
        return [text](const common::RendererPtr& renderer) -> common::Handler {
            return
                [renderer, text](common::ResponseWriter& w, const common::Request&) { renderer->Text(w, 200, text); };
        };
    };
    RouterConfig config{templates.path().string(), "", {}, {}, {}, {}};
    // The first entry leaves out the optional name, the second sets it; the RouteName checks at
    // the end rely on that difference.
    config.nimbal_routes = {{{"GET"}, "/x/{id}", echo("nimbal x")},
                            {{"POST", "DELETE"}, "/y", echo("nimbal y"), "NimbalY"}};
    config.trevik_routes = {{{"GET"}, "/x/{id}", echo("trevik x")}};
    const auto router = NewRouter(config);
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // Both groups register "/x/{id}" with different texts, so a mixed-up table would show in the
    // body. "/y" exists only under "/nimbal": a wrong method there gives 405, while the same path
    // under "/trevik" gives 404.
    const Case cases[] = {
        {"GET", "/nimbal/x/1", 200, "nimbal x"},
        {"GET", "/trevik/x/1", 200, "trevik x"},
        {"DELETE", "/nimbal/y", 200, "nimbal y"},
        {"GET", "/nimbal/y", 405, ""},
        {"POST", "/trevik/y", 404, "404 page not found\n"},
        {"GET", "/nimbal/app", 200, "<title>Pelta Cell Browser</title>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Answer a = Serve(*router, c.method, c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(router->RouteName("POST", "/nimbal/y"), "NimbalY");
    EXPECT_EQ(router->RouteName("GET", "/trevik/x/1"), "");
}

TEST(RouterConfig, CleansTheEnvironment) {
    ::setenv("WEB_ROOT", "/srv//web/./t/", 1);
    ::setenv("DEBUG_ROOT", "", 1);
    // The variables are removed right after this read, before the checks, so that later tests do
    // not see them.
    const RouterConfig config = RouterConfig::FromEnvironment();
    ::unsetenv("WEB_ROOT");
    ::unsetenv("DEBUG_ROOT");
    // The doubled slash, the "." element and the trailing slash are all gone.
    EXPECT_EQ(config.web_root, "/srv/web/t");
    EXPECT_EQ(config.debug_root, "");
}

} // namespace
} // namespace server::api
