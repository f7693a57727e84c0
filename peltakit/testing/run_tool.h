#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace peltakit::testing {

/// How a tool run ended.
struct ToolResult {
    /// Exit status; -1 when the tool could not be started or was killed.
    int exit_code = -1;
    /// Everything it wrote to standard output.
    std::string output;
};

/// Runs the program argv[0] (looked up on PATH) with exactly `argv`, no
/// shell involved, standard input from /dev/null and standard error
/// discarded, and waits for it. Standard output is captured through a file
/// in `scratch_dir`.
ToolResult RunTool(const std::vector<std::string>& argv, const std::filesystem::path& scratch_dir);

/// True when `program` is found on PATH.
bool ToolAvailable(const std::string& program);

} // namespace peltakit::testing
