/*
 * Tests the licence collector with a shell script in the role of the licence-saving tool. The
 * fixture writes that script into a temporary folder, and the tests feed it small lists whose
 * second field picks what the script saves. In-process tests call generateDisclaimer and look at
 * the notices, the error text and the script's call log. The last test starts the built program
 * instead and checks its exit statuses and output streams.
 */
#include "tools/licensor/licensor.h"

#include "testsupport/expect_error.h"
#include "testsupport/temp_dir.h"
#include "tools/common/subprocess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tools::licensor {
namespace {

namespace fs = std::filesystem;

// A licence-saving tool for the tests: logs its arguments one per line and
// saves licence files by the package reference it is given.
const char* const kFakeTool = R"(#!/bin/sh
log="$(dirname "$0")/calls.log"
for a in "$@"; do echo "$a" >> "$log"; done
echo "--" >> "$log"
dir="${3#--save_path=}"
case "$2" in
  mit) mkdir -p "$dir/a/b/c" && printf 'MIT text' > "$dir/a/b/c/LICENSE" ;;
  mit-too) mkdir -p "$dir/x/y/z" && printf 'MIT text' > "$dir/x/y/z/LICENSE" ;;
  two) mkdir -p "$dir/a/b/c" "$dir/a/b/d" && printf 'BSD text' > "$dir/a/b/c/LICENSE" && printf 'ISC text' > "$dir/a/b/d/LICENSE" ;;
  elsewhere) mkdir -p "$dir/a/b/c/d" && printf 'deep' > "$dir/a/b/c/d/LICENSE" && printf 'shallow' > "$dir/a/b/LICENSE" &&
             printf 'md' > "$dir/a/b/c/LICENSE.md" && printf 'txt' > "$dir/a/b/c/LICENSE.txt" && printf 'lower' > "$dir/a/b/c/license" ;;
  links) mkdir -p "$dir/a/b" "$dir/a/b/f" "$dir/a/b/g" "$dir/../outside/p/q" &&
         printf 'outside' > "$dir/../outside/p/q/LICENSE" && ln -s "$dir/../outside/p/q" "$dir/a/b/linked" &&
         ln -s "$dir/../outside/p" "$dir/a/linked" && ln -s "$dir/../outside/p/q/LICENSE" "$dir/a/b/g/LICENSE" &&
         mkfifo "$dir/a/b/f/LICENSE" ;;
  fail) echo "could not fetch $2"; echo "network down" >&2; exit 3 ;;
esac
exit 0
)";

// GoogleTest builds a new fixture object for each test, so tool_output starts empty. Within one
// test both it and calls.log keep growing, so the order of the checks matters.
class Licensor : public ::testing::Test {
protected:
    void SetUp() override {
        tool = (dir / "tool.sh").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script. It has to be closed before it runs, because Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream(tool) << kFakeTool;
        ::chmod(tool.c_str(), 0755);
        fs::create_directories(dir / "licenses");
    }
    // Each call overwrites the same list.csv, so a returned path stands for the latest text only.
    std::string List(const std::string& text) {
        const std::string path = (dir / "list.csv").string();
        std::ofstream(path) << text;
        return path;
    }
    // If the script never ran, calls.log does not exist, nothing is copied from the unopened
    // stream and the result is "". An empty string therefore means no tool run.
    std::string Calls() {
        std::ifstream in(dir / "calls.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    testsupport::TempDir dir;
    std::string tool;
    std::ostringstream tool_output;
};

// Five rows give three groups. Rows one and two save the same "MIT text" and merge, while row
// three saves two texts and appears in two notices. Row four adds nothing, as its files lie two or
// four levels down or have names such as LICENSE.md. Row five adds nothing either: its LICENSE
// files are reached through symbolic links, or are a FIFO, which would block a reader that opened
// it with no writer.
TEST_F(Licensor, GroupsIdenticalTextsAndRunsTheToolWithExactArguments) {
    const auto groups = generateDisclaimer(
        List(
            "one,mit,https://example.org/one\ntwo,mit-too,https://example.org/two\nthree,two,https://example.org/three\n"
            "four,elsewhere,https://example.org/four\nfive,links,https://example.org/five\n"),
        (dir / "licenses").string(), tool, tool_output);
    // A notice ends with a newline and this opening starts with one, so a blank line separates two
    // notices.
    const std::string notice = "\n-----\n\nThe following software may be included in this product: ";
    EXPECT_EQ(
        FormatNotices(groups),
        notice +
            "one, two. A copy of the source may be downloaded from https://example.org/one, "
            "https://example.org/two. This software contains the following license and notice below:\n\nMIT text\n" +
            notice +
            "three. A copy of the source may be downloaded from https://example.org/three. This software "
            "contains the following license and notice below:\n\nBSD text\n" +
            notice +
            "three. A copy of the source may be downloaded from https://example.org/three. This software "
            "contains the following license and notice below:\n\nISC text\n");
    const std::string licenses = (dir / "licenses").string();
    // The script logs one argument per line and then "--", so this pins the argument count, their
    // order and the order of the rows. The second field is visible only here, since LicenseRecord
    // does not keep it.
    EXPECT_EQ(Calls(), "save\nmit\n--save_path=" + licenses + "/one\n--\nsave\nmit-too\n--save_path=" + licenses +
                           "/two\n--\nsave\ntwo\n--save_path=" + licenses +
                           "/three\n--\nsave\nelsewhere\n--save_path=" + licenses +
                           "/four\n--\nsave\nlinks\n--save_path=" + licenses + "/five\n--\n");
}

// Rows without a source field are passed over without an error as long as the whole list has two
// fields. A list that mixes three and two fields is refused, as the next test shows.
TEST_F(Licensor, RowsWithTwoFieldsRunNoTool) {
    EXPECT_TRUE(generateDisclaimer(List("a,mit\nb,mit\n"), (dir / "licenses").string(), tool, tool_output).empty());
    EXPECT_EQ(Calls(), "");
}

// The cases share one log and one output stream, so they run from those that start no tool to
// those that do.
TEST_F(Licensor, FailuresStopTheRun) {
    // Rows are checked before the tool runs for any of them: a reference the
    // tool would take for an option runs no tool at all.
    for (const char* reference : {"--save_path=/elsewhere", "-h"}) {
        // Adds the current reference to a failure message, which would otherwise not tell the loop
        // rounds apart.
        SCOPED_TRACE(reference);
        testsupport::expect_error<LicensorError>(
            [&] {
                generateDisclaimer(List("a,mit,s\nb," + std::string(reference) + ",s\n"), (dir / "licenses").string(),
                                   tool, tool_output);
            },
            "begins with \"-\" and would be taken for an option of the licence tool");
    }
    // This must come before the next case, which runs the tool for row a and leaves entries that
    // nothing clears.
    EXPECT_EQ(Calls(), "");
    // Row a succeeds first, then the script exits with 3 for row b. The message names the package,
    // b, and not its reference, fail.
    testsupport::expect_error<LicensorError>(
        [&] { generateDisclaimer(List("a,mit,s\nb,fail,s\n"), (dir / "licenses").string(), tool, tool_output); },
        "failed for b with exit status 3");
    // Both streams of the failing run arrive, followed by one extra newline. The equality also
    // shows that the earlier cases and the successful row a wrote nothing here.
    EXPECT_EQ(tool_output.str(), "could not fetch fail\nnetwork down\n\n");
    testsupport::expect_error<LicensorError>(
        [&] { generateDisclaimer(List("a,mit,s\nb,mit\n"), (dir / "licenses").string(), tool, tool_output); },
        "record on line 2: wrong number of fields");
    testsupport::expect_error<LicensorError>(
        [&] { generateDisclaimer((dir / "none.csv").string(), (dir / "licenses").string(), tool, tool_output); },
        "cannot open list file");
    // "../escape" and "a/../.." climb out of the licence folder, "/abs" would replace it when the
    // paths are joined, and "" and "." mean the folder itself, which is refused as well.
    for (const char* name : {"../escape", "/abs", "", ".", "a/../.."}) {
        SCOPED_TRACE(name);
        testsupport::expect_error<LicensorError>(
            [&] {
                generateDisclaimer(List(std::string(name) + ",mit,s\n"), (dir / "licenses").string(), tool,
                                   tool_output);
            },
            "does not name a folder inside");
    }
}

// Without PELTA_BUILD_BIN the program is looked for in "bin" relative to the working directory.
std::string Program() {
    const char* bin = std::getenv("PELTA_BUILD_BIN");
    return std::string(bin != nullptr ? bin : "bin") + "/licensor";
}

// Status 0 means success or help, 1 a command line that does not fit the usage, and 2 a failure
// while collecting.
TEST_F(Licensor, ProgramCommandLineAndExitStatuses) {
    const auto help = common::RunProgram({Program(), "-h"}, common::Capture::StdoutOnly);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, std::string(kUsage) + "\n");
    const auto version = common::RunProgram({Program(), "--version"}, common::Capture::StdoutOnly);
    EXPECT_EQ(version.output, "2.5.0\n");
    const auto wrong = common::RunProgram({Program(), "only-one"}, common::Capture::StdoutAndStderr);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.output, "Usage:\n    licensor <license_file> <license_dir_path> <bin_path> [options]\n"
                            "    licensor -h | --help | --version\n");
    const auto ok = common::RunProgram({Program(), List("one,mit,src1\n"), (dir / "licenses").string(), tool},
                                       common::Capture::StdoutOnly);
    EXPECT_EQ(ok.status, 0);
    EXPECT_NE(ok.output.find("one. A copy of the source may be downloaded from src1."), std::string::npos);
    // Row one has already saved its licence when row two fails, yet standard output must stay
    // empty: no partial notices.
    const auto failed = common::RunProgram(
        {Program(), List("one,mit,s\ntwo,fail,s\n"), (dir / "licenses").string(), tool}, common::Capture::StdoutOnly);
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.output, "");
}

} // namespace
} // namespace tools::licensor
