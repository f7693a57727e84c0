/*
 * Checks RunProgram against real system programs: the bytes captured, the exit status and the
 * errors thrown.
 */
#include "tools/common/subprocess.h"

#include "testsupport/expect_error.h"

#include <gtest/gtest.h>

namespace tools::common {
namespace {

TEST(RunProgram, CapturesOutputAndStatusWithoutAShell) {
    // The argument reaches the program as one word: no shell splits or expands it.
    const auto r = RunProgram({"/bin/echo", "a  $HOME;b"}, Capture::StdoutOnly);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "a  $HOME;b\n");
}

TEST(RunProgram, StderrJoinsTheCaptureOnlyWhenAsked) {
    const std::vector<std::string> argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
    const auto both = RunProgram(argv, Capture::StdoutAndStderr);
    EXPECT_EQ(both.status, 3);
    // Both descriptors lead to one pipe and the shell writes them in turn, so the order is fixed.
    EXPECT_EQ(both.output, "out\nerr\n");
    const auto only = RunProgram(argv, Capture::StdoutOnly);
    EXPECT_EQ(only.output, "out\n");
}

TEST(RunProgram, ReadsNothingFromOurStandardInput) {
    // Without arguments cat copies its standard input, so it ends at once on /dev/null but could
    // wait for ever on an inherited terminal.
    const auto r = RunProgram({"/bin/cat"}, Capture::StdoutOnly);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

TEST(RunProgram, MissingProgramIsAnError) {
    testsupport::expect_error<SubprocessError>([] { RunProgram({"/nonexistent/program"}, Capture::StdoutOnly); },
                                               "cannot start /nonexistent/program");
    // An empty argv is refused before a pipe or a child is made.
    testsupport::expect_error<SubprocessError>([] { RunProgram({}, Capture::StdoutOnly); }, "no program to run");
}

} // namespace
} // namespace tools::common
