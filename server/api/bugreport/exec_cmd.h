#pragma once

#include <string>
#include <vector>

namespace server::api::bugreport {

/// Runs `command` (looked up on PATH) with `args`, directly and without a
/// shell, and returns its standard output with surrounding white space
/// removed; "" when it cannot be started or exits with a non-zero status.
/// Standard input is empty and standard error is discarded.
std::string ExecCmd(const std::string& command, const std::vector<std::string>& args);

} // namespace server::api::bugreport
