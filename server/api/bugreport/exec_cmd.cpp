#include "server/api/bugreport/exec_cmd.h"

#include "peltakit/util/sys/io_error.h"
#include "peltakit/util/sys/subprocess.h"

namespace server::api::bugreport {
namespace {

namespace sys = peltakit::util::sys;

std::string TrimSpace(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

} // namespace

std::string ExecCmd(const std::string& command, const std::vector<std::string>& args) {
    sys::SpawnOptions options;
    options.argv.push_back(command);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.search_path = true;
    // stdin and stderr stay on /dev/null (the default).
    try {
        const sys::CapturedRun run = sys::RunCapturingOutput(std::move(options));
        return run.exit_code == 0 ? TrimSpace(run.output) : "";
    } catch (const sys::IoError&) {
        // A command the machine lacks, or one that cannot be read, adds nothing to the report.
        return "";
    }
}

} // namespace server::api::bugreport
