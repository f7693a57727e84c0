#include "server/api/common/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace server::api::common {
namespace {

TEST(Renderer, JSONIsCompactAndEscapesHTMLCharacters) {
    struct Case {
        nlohmann::ordered_json value;
        std::string expected;
    };
    const Case cases[] = {
        {{{"b", 1}, {"a", "x"}}, R"({"b":1,"a":"x"})"},
        {{{"error", "<b>&</b>"}}, R"({"error":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
        {{{"k<", "\xE2\x80\xA8"}}, R"({"k\u003c":"\u2028"})"},
        {nlohmann::ordered_json::array({std::numeric_limits<double>::quiet_NaN(), 1.5}), "[null,1.5]"},
        {"bad \xFF utf8", "\"bad \xEF\xBF\xBD utf8\""},
        {nlohmann::ordered_json::object(), "{}"},
    };
    const Renderer renderer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ResponseWriter w;
        renderer.JSON(w, 201, c.value);
        EXPECT_EQ(w.Status(), 201);
        EXPECT_EQ(w.Body(), c.expected);
        EXPECT_EQ(w.Header().Get("Content-Type"), "application/json; charset=UTF-8");
    }
    ResponseWriter w;
    renderer.JSONEncoded(w, 200, R"({"a":"<"})");
    EXPECT_EQ(w.Body(), R"({"a":"\u003c"})");
}

TEST(Renderer, TextAndDataContentTypes) {
    const Renderer renderer;
    ResponseWriter text;
    renderer.Text(text, 200, "This works!");
    EXPECT_EQ(text.Header().Get("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(text.Body(), "This works!");

    ResponseWriter bytes;
    renderer.Data(bytes, 200, std::string("\0\1", 2));
    EXPECT_EQ(bytes.Header().Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bytes.Body().size(), 2u);

    ResponseWriter typed;
    typed.Header().Set("Content-Type", "image/png");
    renderer.Data(typed, 200, "png");
    EXPECT_EQ(typed.Header().Get("Content-Type"), "image/png");
}

TEST(Renderer, HTMLPagesAndMissingTemplate) {
    TemplateSet templates;
    templates.Add("app", "<title>{{ .Title }}</title>");
    const Renderer renderer(std::move(templates));

    ResponseWriter page;
    renderer.HTML(page, 200, "app", Page{"Pelta & Co"});
    EXPECT_EQ(page.Status(), 200);
    EXPECT_EQ(page.Header().Get("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(page.Body(), "<title>Pelta &amp; Co</title>");

    ResponseWriter missing;
    EXPECT_THROW(renderer.HTML(missing, 200, "debug", Page{"Debugger"}), RenderError);
    EXPECT_EQ(missing.Status(), 500);
    EXPECT_EQ(missing.Header().Get("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(missing.Body(), "template: \"debug\" is undefined");
}

} // namespace
} // namespace server::api::common
