#include "tools/shapegen/shapegen.h"
#include "tools/shapegen/type_selection.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"
#include "tools/common/subprocess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tools::shapegen {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GetTypedefs, SelectsStateRecordsAndRecordsWithJsonTags) {
    testsupport::TempDir dir;
    WriteFile(dir / "pkg" / "records.h", R"(
#include "not/there.h"
namespace server::api::clonotypes {
struct ListState { int page; };
struct Plain { int a; };
struct Tagged {
    [[clang::annotate("json:\"name\"")]] std::string name;
};
struct OtherTag { [[clang::annotate("db:name")]] int x; };
class ViewState { public: int y; };
struct Declared;
namespace { struct HiddenState {}; }
}
)");
    WriteFile(dir / "pkg" / "sub" / "handler.cpp", R"(
namespace charts {
void Handle() {
    struct LocalState { int z; };
    struct Answer { [[clang::annotate("json:\"value\"")]] double v; };
}
}
struct TopState {};
)");
    WriteFile(dir / "pkg" / "notes.txt", "struct IgnoredState {};");
    EXPECT_EQ(
        GetTypedefs((dir / "pkg").string()),
        (std::vector<std::string>{"sub.TopState", "clonotypes.ViewState", "clonotypes.Tagged", "clonotypes.ListState",
                                  "clonotypes.HiddenState", "charts.LocalState", "charts.Answer"}));
}

TEST(GetTypedefs, MissingFolderIsAnError) {
    testsupport::expect_error<SourceError>([] { GetTypedefs("/nonexistent/pkg"); }, "cannot read folder");
}

struct CleanCase {
    const char* input;
    std::vector<std::string> types;
    const char* output;
};

TEST(CleanTypeScript, Cases) {
    const CleanCase cases[] = {
        {"export interface A {\n    names: string | null;\n}", {}, "export interface A {\n    names: string;\n}"},
        {"\n    grid: [][]Foo;", {}, "\n    grid: Foo[];"},
        {"\n    list: []Foo;", {}, "\n    list: Foo[];"},
        {"\n    cube: [][][]Foo;", {}, "\n    cube: Foo[];"},
        {"\n    fixed: [3]number;", {}, "\n    fixed: number[];"},
        {"\n    counts: map[string]number;", {}, "\n    counts: Record<string, number>;"},
        {"\n    -: number;\n    ok?: string;", {}, "\n    '-': number;\n    ok?: string;"},
        {"\n    $?: number;", {}, "\n    '$'?: number;"},
        // The type name glued to the front of a longer name is stripped...
        {"export interface ListStateRow {}", {"clonotypes.ListState"}, "export interface Row {}"},
        // ...unless it occurs in another entry of the list.
        {"export interface StateRow {}", {"a.ViewState", "a.State"}, "export interface StateRow {}"},
        {"export interface ViewStateRow {}", {"a.ViewState", "a.State"}, "export interface Row {}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(CleanTypeScript(c.input, c.types), c.output);
    }
}

// A generator run by a runner, for the tests: logs its arguments and prints
// one interface per type name, or fails for a type named Broken.
const char* const kFakeRunner = R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args.log"
shift 3
for t in "$@"; do
  case "$t" in *Broken*) echo "cannot generate" >&2; exit 4 ;; esac
  name="${t#*.}"
  printf 'export interface %s {\n    items: [][]string | null;\n}\n' "$name"
done
)";

class ShapegenProgram : public ::testing::Test {
protected:
    void SetUp() override {
        runner = (dir / "runner.sh").string();
        WriteFile(runner, kFakeRunner);
        ::chmod(runner.c_str(), 0755);
        ::setenv(kRunnerVariable, runner.c_str(), 1);
        ::setenv(kGeneratorVariable, "example.org/struct2ts", 1);
        WriteFile(dir / "pkg" / "a.h", "namespace views { struct PageState { int n; }; }");
        fs::create_directories(dir / "out");
    }
    void TearDown() override {
        ::unsetenv(kRunnerVariable);
        ::unsetenv(kGeneratorVariable);
    }
    common::SubprocessResult Run(const std::vector<std::string>& args) {
        const char* bin = std::getenv("PELTA_BUILD_BIN");
        std::vector<std::string> argv = {std::string(bin != nullptr ? bin : "bin") + "/shapegen"};
        argv.insert(argv.end(), args.begin(), args.end());
        return common::RunProgram(argv, common::Capture::StdoutAndStderr);
    }
    testsupport::TempDir dir;
    std::string runner;
};

TEST_F(ShapegenProgram, AppendsDeclarationsAndExportsOnEveryRun) {
    const std::string out = (dir / "out" / "page.views.ts").string();
    ASSERT_EQ(Run({(dir / "pkg").string(), out}).status, 0);
    EXPECT_EQ(ReadFile(dir / "args.log"), "run\nexample.org/struct2ts\n-mCTDHNi\nviews.PageState\n");
    const std::string declaration = "export interface PageState {\n    items: string[];\n}\n";
    EXPECT_EQ(ReadFile(out), declaration);
    ASSERT_EQ(Run({(dir / "pkg").string(), out}).status, 0);
    EXPECT_EQ(ReadFile(out), declaration + declaration);
    EXPECT_EQ(ReadFile(dir / "out" / "index.ts"), "// this file was automatically generated, DO NOT EDIT\n"
                                                  "export * as page.views from './page.views';\n"
                                                  "export * as page.views from './page.views';\n");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ShapegenProgram, FailuresAndTheirStatuses) {
    const std::string out = (dir / "out" / "x.ts").string();
    // A failing generator writes nothing.
    WriteFile(dir / "bad" / "b.h", "namespace v { struct BrokenState {}; }");
    const auto failed = Run({(dir / "bad").string(), out});
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.output.find("failed with exit status 4"), std::string::npos) << failed.output;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir / "out" / "index.ts"));

    EXPECT_EQ(Run({(dir / "missing").string(), out}).status, 2);
    const auto unwritable = Run({(dir / "pkg").string(), (dir / "no" / "such" / "x.ts").string()});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.output.find("open "), std::string::npos);

    ::unsetenv(kRunnerVariable);
    const auto unset = Run({(dir / "pkg").string(), out});
    EXPECT_EQ(unset.status, 2);
    EXPECT_NE(unset.output.find("SHAPEGEN_RUNNER is not set"), std::string::npos);
}

TEST_F(ShapegenProgram, CommandLine) {
    const auto help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, std::string(kUsage) + "\n");
    const auto version = Run({"--version"});
    EXPECT_EQ(version.status, 2);
    EXPECT_NE(version.output.find("missing <pkgPath>"), std::string::npos) << version.output;
    const auto wrong = Run({"a"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.output,
              "Usage:\n    shapegen <pkgPath> <output> [options]\n    shapegen -h | --help | --version\n");
}

} // namespace
} // namespace tools::shapegen
