/*
 * Runs ParseCommandLine over a table of argument lists, with string streams capturing both
 * outputs, and compares them and the status exactly. The usage text is written out again here, so
 * an unintended change to kUsage fails the test.
 */
#include "server/peltaserver/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace server::peltaserver {
namespace {

TEST(ParseCommandLine, HelpVersionAndErrors) {
    const std::string usage =
        "peltaserver: Single Cell Swiss Army Knife\n\nUsage:\n    peltaserver [options]\n"
        "    peltaserver -h | --help | --version\n\nOptions:\n    -h --help       Show this message.\n"
        "    --version       Show version.";
    // The single line feed at the end is the one ParseCommandLine adds after the section.
    const std::string usage_section = "Usage:\n    peltaserver [options]\n    peltaserver -h | --help | --version\n";
    struct Case {
        std::vector<const char*> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{}, -1, "", ""},
        {{"-h"}, 0, usage + "\n", ""},
        {{"--help"}, 0, usage + "\n", ""},
        {{"--version"}, 0, "6.3.0\n", ""},
        {{"--bogus"}, 1, "", usage_section},
        {{"extra"}, 1, "", usage_section},
        {{"-x"}, 1, "", usage_section},
    };
    for (const Case& c : cases) {
        // The parser skips the first entry, so without a program name the argument under test
        // would be lost.
        std::vector<const char*> argv = {"peltaserver"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The first case has no arguments, so args[0] must not be read there.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err), c.status);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
    }
    EXPECT_EQ(std::string(kUsage), usage);
}

} // namespace
} // namespace server::peltaserver
