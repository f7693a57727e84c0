/*
 * Exercises loading from a temporary folder and parsing from strings, comparing rendered text and
 * error messages. The table of string cases builds a fresh set for each row, so no row sees the
 * template of another.
 */
#include "server/api/common/template_set.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace server::api::common {
namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(TemplateSet, LoadsTmplAndHtmlFilesByRelativeName) {
    testsupport::TempDir dir;
    WriteFile(dir / "app.tmpl", "A {{.Title}}");
    WriteFile(dir / "sub/debug.html", "D {{.Title}}");
    // The unclosed action would make Load throw if this file were parsed, so the successful load
    // also proves that other extensions are skipped.
    WriteFile(dir / "notes.txt", "{{ broken");
    const TemplateSet set = TemplateSet::Load(dir.path());
    EXPECT_TRUE(set.Has("app"));
    EXPECT_TRUE(set.Has("sub/debug"));
    EXPECT_FALSE(set.Has("notes"));
    EXPECT_EQ(set.Execute("app", {{"Title", "x"}}), "A x");
    EXPECT_EQ(set.Execute("sub/debug", {{"Title", "<y>"}}), "D &lt;y&gt;");
}

TEST(TemplateSet, MissingFolderIsEmptyAndBrokenFileFailsLoad) {
    testsupport::TempDir dir;
    EXPECT_FALSE(TemplateSet::Load(dir / "nothing").Has("app"));
    WriteFile(dir / "app.tmpl", "line one\n{{ .Title");
    testsupport::expect_error<TemplateError>([&] { TemplateSet::Load(dir.path()); },
                                             "template: app:2: unclosed action");
}

TEST(TemplateSet, ActionsTrimMarkersAndErrors) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The second row keeps its space because the comment has no trim markers; the empty text still
    // makes a template, which renders as nothing.
    const Case cases[] = {
        {"a {{- .Title -}} b", "aTb"},
        {"a {{/* note */}}b", "a b"},
        {"{{.Title}}{{.Title}}", "TT"},
        {"no actions", "no actions"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TemplateSet set;
        set.Add("t", c.text);
        EXPECT_EQ(set.Execute("t", {{"Title", "T"}}), c.expected);
    }
    TemplateSet set;
    testsupport::expect_error<TemplateError>([&] { set.Add("t", "{{range .X}}"); }, "unsupported action");
    testsupport::expect_error<TemplateError>([&] { set.Add("t", "{{ }}"); }, "missing value");
    // Parsing accepts the name Other, since field names are checked against the map only in
    // Execute.
    set.Add("t", "{{.Other}}");
    testsupport::expect_error<TemplateError>([&] { set.Execute("t", {{"Title", "T"}}); }, "can't evaluate field Other");
    testsupport::expect_error_exact<TemplateError>([&] { set.Execute("none", {}); }, "template: \"none\" is undefined");
}

} // namespace
} // namespace server::api::common
