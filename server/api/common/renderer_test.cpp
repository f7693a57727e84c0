/*
 * Checks each kind of answer by rendering into a fresh ResponseWriter and reading back status,
 * content type and body. The escaping is also tested directly on long texts, with offsets picked
 * to fall on the edges of the scan's blocks.
 */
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
    // In turn: keys keep their insertion order, values and keys are both escaped, NaN becomes
    // null, the invalid byte FF becomes the three bytes of U+FFFD, and an empty object stays an
    // object.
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
    // Text encoded by the caller must come out escaped just like a value.
    renderer.JSONEncoded(w, 200, R"({"a":"<"})");
    EXPECT_EQ(w.Body(), R"({"a":"\u003c"})");
}

TEST(Renderer, EscapesHTMLCharactersAnywhereInLongText) {
    // Long answers are scanned in blocks: a character to escape is found at
    // a block's first and last byte, past the first block and at the end.
    const std::string_view specials[] = {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    const std::string_view escaped[] = {"\\u003c", "\\u003e", "\\u0026", "\\u2028", "\\u2029"};
    // With blocks of 256 bytes, 255 is the last byte of the first block, 256 the first of the
    // second, 1000 lies in the fourth and 4095 ends the sixteenth. At 255 a three-byte character
    // also straddles two blocks, which works because the scan looks only for its first byte.
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{1000}, std::size_t{4095}}) {
        for (std::size_t k = 0; k < std::size(specials); ++k) {
            SCOPED_TRACE(std::to_string(at) + " " + std::to_string(k));
            std::string text(at, '1');
            text += specials[k];
            // The closing bracket shows that the text after the escaped character is kept and that
            // no byte too many was skipped.
            text += ']';
            const std::string expected = std::string(at, '1') + std::string(escaped[k]) + "]";
            EscapeJSONForHTML(text);
            EXPECT_EQ(text, expected);
        }
    }
    // A lone 0xE2 that is not U+2028 or U+2029 stays, as does plain text.
    std::string other = std::string(300, '2') + "\xE2\x82\xAC";
    // E2 82 AC is the euro sign: it trips the quick scan, but the counting pass finds nothing to
    // rewrite.
    const std::string unchanged = other;
    EscapeJSONForHTML(other);
    EXPECT_EQ(other, unchanged);
}

TEST(Renderer, TextAndDataContentTypes) {
    const Renderer renderer;
    ResponseWriter text;
    renderer.Text(text, 200, "This works!");
    EXPECT_EQ(text.Header().Get("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(text.Body(), "This works!");

    ResponseWriter bytes;
    // The length is given explicitly because the literal starts with a NUL, which would otherwise
    // end the string at once.
    renderer.Data(bytes, 200, std::string("\0\1", 2));
    EXPECT_EQ(bytes.Header().Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(bytes.Body().size(), 2u);

    ResponseWriter typed;
    // A type set beforehand must win over the binary default.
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
    // The title is escaped for HTML when it is inserted, so "&" becomes "&amp;".
    EXPECT_EQ(page.Body(), "<title>Pelta &amp; Co</title>");

    ResponseWriter missing;
    // The call asks for 200, but the page is unknown: the exception comes out and the writer
    // already holds the 500 answer checked below.
    EXPECT_THROW(renderer.HTML(missing, 200, "debug", Page{"Debugger"}), RenderError);
    EXPECT_EQ(missing.Status(), 500);
    EXPECT_EQ(missing.Header().Get("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(missing.Body(), "template: \"debug\" is undefined");
}

} // namespace
} // namespace server::api::common
