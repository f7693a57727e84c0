/*
 * Checks the arguments by handing kUsage to docopt, which makes the usage text the grammar as well
 * as the help. docopt reports help, version and bad arguments as exceptions, each turned into
 * output and an exit status; a normal return means the server may start.
 */
#include "server/peltaserver/command_line.h"

#include <docopt.h>

#include <string>
#include <vector>

namespace server::peltaserver {

// Editing the usage or option lines changes which arguments are accepted. The empty line before
// "Options:" also marks where UsageSection stops.
const char* const kUsage = "peltaserver: Single Cell Swiss Army Knife\n"
                           "\n"
                           "Usage:\n"
                           "    peltaserver [options]\n"
                           "    peltaserver -h | --help | --version\n"
                           "\n"
                           "Options:\n"
                           "    -h --help       Show this message.\n"
                           "    --version       Show version.";

namespace {

// "Usage:" and the lines below it up to the first empty line.
std::string UsageSection() {
    const std::string usage = kUsage;
    const auto start = usage.find("Usage:");
    const auto end = usage.find("\n\n", start);
    return usage.substr(start, end - start);
}

} // namespace

int ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args;
    // Skips argv[0], the program name, as docopt expects arguments only.
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    try {
        // The two flags make docopt throw for help and version. The parsed values are dropped,
        // since no option carries a setting.
        docopt::docopt_parse(kUsage, args, true, true);
    } catch (const docopt::DocoptExitHelp&) {
        out << kUsage << "\n";
        out.flush();
        return 0;
    } catch (const docopt::DocoptExitVersion&) {
        out << kVersion << "\n";
        out.flush();
        return 0;
    } catch (const docopt::DocoptArgumentError&) {
        err << UsageSection() << "\n";
        err.flush();
        return 1;
    }
    return -1;
}

} // namespace server::peltaserver
