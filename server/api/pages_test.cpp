/*
 * Runs the static file handler against a small folder tree and the page handler against a template
 * set that lacks one template. Handlers are called directly with a made-up request and a fresh
 * response writer, so no router or socket takes part. Paths are therefore given in full, with the
 * group prefix the file handler has to cut off.
 */
#include "server/api/pages.h"

#include "server/api/common/renderer.h"
#include "server/testing/request.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace server::api {
namespace {

TEST(StaticFilesHandler, FilesFoldersAndMissingFiles) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_directories(dir / "site");
    // Has no extension, so its type comes from its content.
    std::ofstream(dir / "x") << "plain text";
    std::ofstream(dir / "app.js") << "let a;";
    // The ampersand shows the escaping in the listing of "sub".
    std::ofstream(dir / "sub/a&b.txt") << "1";
    std::ofstream(dir / "site/index.html") << "<p>index</p>";
    const common::Handler handler = StaticFilesHandler(dir.path().string(), "/nimbal/debug/");

    // An empty `type` or `location` means that the header must read back as empty.
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* type;
        const char* location;
    };
    // "x/y" goes below a regular file and must look like a missing one. "sub" without its slash is
    // redirected, "sub/" is listed, and "site/" answers its index page rather than a listing.
    const Case cases[] = {
        {"/nimbal/debug/x", 200, "plain text", "text/plain; charset=utf-8", ""},
        {"/nimbal/debug/app.js", 200, "let a;", "text/javascript; charset=utf-8", ""},
        {"/nimbal/debug/missing", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
        {"/nimbal/debug/x/y", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
        {"/nimbal/debug/sub", 301, "", "", "sub/"},
        {"/nimbal/debug/sub/", 200, "<pre>\n<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n</pre>\n",
         "text/html; charset=utf-8", ""},
        {"/nimbal/debug/site/", 200, "<p>index</p>", "text/html; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        common::Request r = testing::MakeRequest("GET", c.path);
        common::ResponseWriter w;
        handler(w, r);
        EXPECT_EQ(w.Status(), c.status);
        EXPECT_EQ(w.Body(), c.body);
        EXPECT_EQ(w.Header().Get("Content-Type"), c.type);
        EXPECT_EQ(w.Header().Get("Location"), c.location);
    }
    common::Request root = testing::MakeRequest("GET", "/nimbal/debug/");
    common::ResponseWriter w;
    handler(w, root);
    // The path equals the prefix, so the root itself is listed; one folder link, with its slash,
    // is enough to show it.
    EXPECT_NE(w.Body().find("<a href=\"sub/\">sub/</a>"), std::string::npos) << w.Body();
}

TEST(PageHandler, RenderErrorsAreDroppedOrRaised) {
    common::TemplateSet templates;
    // Only "app" is defined, so rendering "debug" below must fail.
    templates.Add("app", "<h1>{{.Title}}</h1>");
    const auto renderer = std::make_shared<const common::Renderer>(templates);
    common::Request r = testing::MakeRequest("GET", "/nimbal/app");

    common::ResponseWriter page;
    PageHandler(renderer, "app", "Pelta Cell Browser", false)(page, r);
    EXPECT_EQ(page.Body(), "<h1>Pelta Cell Browser</h1>");

    common::ResponseWriter dropped;
    PageHandler(renderer, "debug", "Debugger", false)(dropped, r);
    // The error is dropped as an exception, yet the client still gets the 500 and its text.
    EXPECT_EQ(dropped.Status(), 500);
    EXPECT_EQ(dropped.Body(), "template: \"debug\" is undefined");

    common::ResponseWriter raised;
    EXPECT_THROW(PageHandler(renderer, "debug", "Debugger", true)(raised, r), common::RenderError);
}

} // namespace
} // namespace server::api
