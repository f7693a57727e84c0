/*
 * Runs real commands to check trimming, failure handling and the literal passing of arguments.
 */
#include "server/api/bugreport/exec_cmd.h"

#include <gtest/gtest.h>

namespace server::api::bugreport {
namespace {

TEST(ExecCmd, OutputTrimmedFailuresEmpty) {
    EXPECT_EQ(ExecCmd("printf", {"  %s\\n\\n", "Linux"}), "Linux");
    EXPECT_EQ(ExecCmd("no-such-command-here", {"-n"}), "");
    EXPECT_EQ(ExecCmd("false", {}), "");
    // Output written before a failing exit is dropped, not returned in part.
    EXPECT_EQ(ExecCmd("sh", {"-c", "echo partial; exit 3"}), "");
}

TEST(ExecCmd, ArgumentsAreNotInterpretedByAShell) {
    EXPECT_EQ(ExecCmd("echo", {"$(echo hi);", "`id`", "*"}), "$(echo hi); `id` *");
}

} // namespace
} // namespace server::api::bugreport
