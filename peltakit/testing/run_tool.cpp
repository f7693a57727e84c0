/*
 * Runs a command-line program to its end and hands back its exit code and standard output, which
 * passes through a temporary file; a separate helper looks a program up in PATH.
 */
#include "peltakit/testing/run_tool.h"

#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace peltakit::testing {

ToolResult RunTool(const std::vector<std::string>& argv, const std::filesystem::path& scratch_dir) {
    ToolResult result;
    if (argv.empty()) {
        return result;
    }
    // The process id keeps test processes that share a scratch directory from overwriting each
    // other's output.
    const std::filesystem::path out_path = scratch_dir / ("tool-output-" + std::to_string(::getpid()));
    util::sys::SpawnOptions options;
    options.argv = argv;
    options.search_path = true;
    options.stdout_stream = {util::sys::StreamTarget::kFile, out_path};
    try {
        util::sys::Subprocess tool = util::sys::Subprocess::Spawn(options);
        result.exit_code = util::sys::ExitCode(tool.Wait());
    } catch (const util::sys::IoError&) {
        // A tool that cannot be started is reported through the untouched default result, not
        // through an exception.
        return result;
    }
    std::ifstream in(out_path, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::error_code ec;
    // The error_code form does not throw, so a failed removal does not lose the result.
    std::filesystem::remove(out_path, ec);
    return result;
}

bool ToolAvailable(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH entries are skipped.
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace peltakit::testing
