#pragma once

#include <docopt.h>

#include <map>
#include <optional>
#include <string>

namespace tools::common {

/// The arguments docopt found, by name ("<license_json>", "--help", ...).
using Arguments = std::map<std::string, docopt::value>;

/// Parses the command line from the usage text. Help prints the usage text
/// on standard output and gives exit status 0; with a `version`, "--version"
/// prints it and gives 0 (without one it is an ordinary flag); arguments that
/// do not fit print the usage's "Usage:" section on standard error and give 1.
/// Returns the arguments when the program is to run on, else the exit status.
std::optional<int> ParseCommandLine(const char* usage, const char* version, int argc, const char* const* argv,
                                    Arguments& args);

} // namespace tools::common
