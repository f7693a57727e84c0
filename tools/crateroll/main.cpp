// crateroll: licence notices for a list of crates.
#include "tools/common/command_line.h"
#include "tools/crateroll/crateroll.h"
#include "tools/crateroll/license_download.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    using namespace tools::crateroll;
    tools::common::Arguments args;
    // A returned status ends the program here, before any path is looked at.
    if (const auto status = tools::common::ParseCommandLine(kUsage, kVersion, argc, argv, args)) {
        return *status;
    }
    try {
        // Both paths are resolved against the current folder before the run starts. The lookups
        // stand inside the try, so an exception from them also ends in status 2.
        const std::string list = std::filesystem::absolute(args.at("<license_json>").asString()).string();
        const std::string src = std::filesystem::absolute(args.at("<cargo_src>").asString()).string();
        RunCrateroll(list, src, downloadLicense, std::cout, std::cerr);
    } catch (const std::exception& e) {
        // Pushes out notices already written, so that they come before the error message.
        std::cout.flush();
        std::cerr << "crateroll: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
