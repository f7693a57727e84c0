/*
 * Hands the words after the program name to docopt and turns its help, version and argument
 * exceptions into printed text and an exit status.
 */
#include "tools/common/command_line.h"

#include <iostream>
#include <vector>

namespace tools::common {

namespace {

// "Usage:" and the lines below it up to the first empty line.
std::string UsageSection(const std::string& usage) {
    const auto start = usage.find("Usage:");
    // Without an empty line the length becomes npos - start, which is no shorter than the rest, so
    // substr stops at the end of the text.
    return usage.substr(start, usage.find("\n\n", start) - start);
}

} // namespace

std::optional<int> ParseCommandLine(const char* usage, const char* version, int argc, const char* const* argv,
                                    Arguments& args) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    try {
        args = docopt::docopt_parse(usage, words, true, version != nullptr);
    } catch (const docopt::DocoptExitHelp&) {
        std::cout << usage << std::endl;
        return 0;
    } catch (const docopt::DocoptExitVersion&) {
        std::cout << version << std::endl;
        return 0;
    } catch (const docopt::DocoptArgumentError&) {
        std::cerr << UsageSection(usage) << std::endl;
        return 1;
    }
    return std::nullopt;
}

} // namespace tools::common
