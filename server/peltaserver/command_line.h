#pragma once

#include <ostream>
#include <string_view>

namespace server::peltaserver {

/// The program's version, printed by --version, in the banner and in bug
/// reports.
inline constexpr std::string_view kVersion = "6.3.0";

/// The usage text, which is also the help text (no line feed at the end).
extern const char* const kUsage;

/// Reads the command line with the usage text. Returns -1 when the server
/// should start; otherwise the status to exit with after what was printed:
/// 0 after -h/--help (the usage text on `out`) or --version ("6.3.0" on
/// `out`), 1 after any other argument (the usage section on `err`).
int ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace server::peltaserver
