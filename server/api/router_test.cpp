/*
 * Checks the header and path helpers on tables of values, then the router as a whole through
 * ServeHTTP. The fixture registers a small set of routes whose handlers note their own id and the
 * variables they received, so a test can tell which route ran or that none did. Middleware order
 * has a test with a router of its own, since it depends on when routes and middleware are added.
 */
#include "server/api/router.h"

#include "server/testing/request.h"

#include <gtest/gtest.h>

namespace server::api {
namespace {

TEST(IsLoopbackHost, OnlyLoopbackNamesWithOptionalPort) {
    for (const char* ok : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost:1", "[::1]", "[::1]:9"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(IsLoopbackHost(ok));
    }
    // The near misses matter most here: a loopback name as the start of a longer name, a colon
    // without digits, a port of seven digits, and "::1" without its brackets.
    for (const char* bad : {"", "evil.example", "127.0.0.1.evil.example", "localhost:", "localhost:abc", "localhostx",
                            "[::1]x", "127.0.0.2", "localhost:1234567", "::1", "0.0.0.0:80"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsLoopbackHost(bad));
    }
}

TEST(IsForeignWebOrigin, WebOriginsOfOtherSites) {
    // Foreign also covers values that merely resemble the server's own origin, such as a loopback
    // host followed by a path, because nothing but a port may follow the name.
    for (const char* foreign :
         {"http://evil.example", "https://evil.example:443", "HTTP://127.0.0.1.evil.example", "http://127.0.0.2",
          "https://localhost.evil.example", "http://", "http://[::1]x", "https://localhost:8080/path"}) {
        SCOPED_TRACE(foreign);
        EXPECT_TRUE(IsForeignWebOrigin(foreign));
    }
    // An empty value and the schemes "file" and "app" match neither web scheme, so they are not
    // foreign.
    for (const char* own : {"http://127.0.0.1", "http://127.0.0.1:5173", "https://localhost", "HTTPS://LocalHost:1",
                            "http://[::1]:9", "", "file://", "app://desktop"}) {
        SCOPED_TRACE(own);
        EXPECT_FALSE(IsForeignWebOrigin(own));
    }
}

// Covers both repairs at the edges: a missing first slash is added, and ".." above the root stays
// at the root. "/a/../b/" shows that the last slash survives the removal of segments.
TEST(CanonicalRequestPath, KeepsTheTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"/nimbal//load", "/nimbal/load"},
        {"/nimbal/", "/nimbal/"},
        {"/a/./b", "/a/b"},
        {"/a/../b/", "/b/"},
        {"", "/"},
        {"a", "/a"},
        {"/..", "/"},
        {"//", "/"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(CanonicalRequestPath(in), out);
    }
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes a handler that reports under `id`. The id is copied into the handler because
        // `mark` has returned by the time a request arrives, while `this` stays valid as the
        // fixture owns the router.
        auto mark = [this](std::string id) {
            return [this, id](common::ResponseWriter& w, const common::Request& r) {
                reached = id;
                vars = r.vars;
                w.Write(id);
            };
        };
        router.Handle({"GET"}, "/nimbal", mark("test"));
        // An empty method list accepts any method, and the slash at the end keeps "/nimbal/debug"
        // itself outside the prefix.
        router.HandlePrefix({}, "/nimbal/debug/", mark("debug"));
        router.Handle({"POST"}, "/nimbal/analysis/recluster", mark("recluster"));
        // Shares its path with the POST route above, so a DELETE must get past a method mismatch
        // before it is found.
        router.Handle({"DELETE"}, "/nimbal/analysis/recluster", mark("cancel"), "NimbalAnalysisReclusterCancel");
        router.Handle({"GET"}, "/nimbal/spatial/tile_files/{zoom}/{tilename}", mark("tile"));
        router.Handle({"GET", "POST"}, "/trevik/load", mark("load"));
        router.Handle({"POST"}, "/bugreport", mark("bugreport"));
    }

    // Clears the notes of the last request first, so an empty `reached` afterwards means that no
    // handler ran for this one.
    common::ResponseWriter Serve(const std::string& method, const std::string& path, const std::string& query = "") {
        reached.clear();
        vars.clear();
        common::Request r = testing::MakeRequest(method, path, query);
        common::ResponseWriter w;
        router.ServeHTTP(w, r);
        return w;
    }

    Router router;
    std::string reached;
    std::map<std::string, std::string, std::less<>> vars;
};

TEST_F(RouterTest, MatchesMethodsAndPaths) {
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* reached;
    };
    // "/nimbal/" splits into three segments against the two of "/nimbal", hence 404. Under
    // tile_files, "12/" has the right number of segments but an empty tilename, while "12" has one
    // segment too few. GET on recluster is 405 because both routes with that path want another
    // method.
    const Case cases[] = {
        {"GET", "/nimbal", 200, "test"},
        {"GET", "/nimbal/", 404, ""},
        {"POST", "/nimbal", 405, ""},
        {"POST", "/nimbal/analysis/recluster", 200, "recluster"},
        {"DELETE", "/nimbal/analysis/recluster", 200, "cancel"},
        {"delete", "/nimbal/analysis/recluster", 200, "cancel"},
        {"GET", "/nimbal/analysis/recluster", 405, ""},
        {"GET", "/trevik/load", 200, "load"},
        {"POST", "/trevik/load", 200, "load"},
        {"GET", "/bugreport", 405, ""},
        {"PUT", "/nimbal/debug/a/b.js", 200, "debug"},
        {"GET", "/nimbal/debug", 404, ""},
        {"GET", "/nimbal/spatial/tile_files/12/", 404, ""},
        {"GET", "/nimbal/spatial/tile_files/12", 404, ""},
        {"GET", "/nowhere", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const common::ResponseWriter w = Serve(c.method, c.path);
        // The marking handlers never set a status, so the 200 expected here is what the writer
        // reports after a plain Write.
        EXPECT_EQ(w.Status(), c.status);
        EXPECT_EQ(reached, c.reached);
        if (c.status == 404) {
            EXPECT_EQ(w.Body(), "404 page not found\n");
            EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
        }
        if (c.status == 405) {
            EXPECT_EQ(w.Body(), "");
        }
    }
    EXPECT_EQ(router.RouteName("DELETE", "/nimbal/analysis/recluster"), "NimbalAnalysisReclusterCancel");
}

TEST_F(RouterTest, PathVariables) {
    Serve("GET", "/nimbal/spatial/tile_files/12/3_4.png");
    EXPECT_EQ(reached, "tile");
    EXPECT_EQ(vars["zoom"], "12");
    EXPECT_EQ(vars["tilename"], "3_4.png");
}

// The query must come back exactly as sent, with "%20" not escaped a second time, while a space in
// the path is escaped. The target is computed from the path alone, so it need not belong to a
// route.
TEST_F(RouterTest, NonCanonicalPathsAreRedirected) {
    const common::ResponseWriter w = Serve("GET", "/nimbal//load", "Path=a%20b");
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.Header().Get("Location"), "/nimbal/load?Path=a%20b");
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(reached, "");
    EXPECT_EQ(Serve("GET", "/nimbal/debug/../../etc/passwd").Header().Get("Location"), "/etc/passwd");
    EXPECT_EQ(Serve("GET", "/nimbal/./x y").Header().Get("Location"), "/nimbal/x%20y");
}

TEST_F(RouterTest, ForeignHostIsRefusedBeforeAnythingElse) {
    for (const char* host : {"evil.example", ""}) {
        SCOPED_TRACE(host);
        // The double slash would earn a 301 by itself, so getting 403 shows that the Host check
        // comes before the redirect.
        common::Request r = testing::MakeRequest("GET", "/nimbal//x");
        r.headers.Set("Host", host);
        common::ResponseWriter w;
        router.ServeHTTP(w, r);
        EXPECT_EQ(w.Status(), 403);
        EXPECT_EQ(reached, "");
    }
}

TEST_F(RouterTest, CrossSiteRequestsAreRefused) {
    // A page of another site may post a simple body with its own Origin, or
    // load a GET through an image or script tag with no Origin but with the
    // browser's Sec-Fetch-Site; a loopback origin, the user's own
    // navigation, or no header at all reaches the route.
    struct Case {
        const char* method;
        const char* header;
        const char* value;
        int status;
    };
    // The path used below is not canonical, so 301 means that the request got past the origin
    // checks and 403 that it was stopped there. The last header is one the router does not read
    // and stands for a request with neither of the two.
    const Case cases[] = {
        {"POST", "Origin", "https://evil.example", 403}, {"GET", "Origin", "https://evil.example", 403},
        {"GET", "Sec-Fetch-Site", "cross-site", 403},    {"GET", "Sec-Fetch-Site", "same-site", 403},
        {"POST", "Sec-Fetch-Site", "Cross-Site", 403},   {"GET", "Origin", "http://localhost:3000", 301},
        {"GET", "Sec-Fetch-Site", "same-origin", 301},   {"GET", "Sec-Fetch-Site", "none", 301},
        {"GET", "X-No-Fetch-Metadata", "", 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.header + ": " + c.value);
        common::Request r = testing::MakeRequest(c.method, "/nimbal//x");
        r.headers.Set(c.header, c.value);
        common::ResponseWriter w;
        router.ServeHTTP(w, r);
        EXPECT_EQ(w.Status(), c.status);
        // The text tells this refusal from the one for a wrong Host, which is also a 403.
        if (c.status == 403) {
            EXPECT_NE(std::string(w.Body()).find("other sites"), std::string::npos);
        }
        EXPECT_EQ(reached, "");
    }
}

// "/a" is registered before the middleware and "/b" after it, which covers both places where the
// router wraps a route: Use and Handle. Both must show the same order.
TEST(Router, MiddlewareWrapsMatchedRoutesFirstAddedOutermost) {
    Router router;
    std::string trace;
    router.Handle({"GET"}, "/a", [&](common::ResponseWriter& w, const common::Request&) {
        trace += "handler ";
        w.WriteHeader(204);
    });
    for (const char* name : {"outer", "inner"}) {
        router.Use([&trace, name](common::Handler next) {
            // `name` and `next` are copied because the chain runs after the loop has ended;
            // `trace` is shared by reference to collect the order of calls.
            return [&trace, name, next](common::ResponseWriter& w, const common::Request& r) {
                trace += std::string(name) + " ";
                next(w, r);
            };
        });
    }
    router.Handle({"GET"}, "/b", [&](common::ResponseWriter&, const common::Request&) { trace += "b "; });
    common::ResponseWriter w;
    common::Request a = testing::MakeRequest("GET", "/a");
    router.ServeHTTP(w, a);
    // The second Use must wrap the bare handler again. Wrapping the earlier result instead would
    // give "inner outer handler ".
    EXPECT_EQ(trace, "outer inner handler ");
    trace.clear();
    common::Request b = testing::MakeRequest("GET", "/b");
    router.ServeHTTP(w, b);
    EXPECT_EQ(trace, "outer inner b ");
    // Router answers of its own bypass the middleware.
    trace.clear();
    common::Request missing = testing::MakeRequest("GET", "/c");
    router.ServeHTTP(w, missing);
    EXPECT_EQ(trace, "");
}

} // namespace
} // namespace server::api
