// licensor: licence notices for a list of packages, through a licence-saving tool.
#include "tools/common/command_line.h"
#include "tools/licensor/licensor.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    using namespace tools::licensor;
    tools::common::Arguments args;
    // A status here means the run ends now: 0 after help, 1 after a wrong command line.
    if (const auto status = tools::common::ParseCommandLine(kUsage, kVersion, argc, argv, args)) {
        return *status;
    }
    try {
        namespace fs = std::filesystem;
        // generateDisclaimer expects absolute paths, so relative ones are resolved against the
        // working directory first.
        const auto groups = generateDisclaimer(fs::absolute(args.at("<license_file>").asString()).string(),
                                               fs::absolute(args.at("<license_dir_path>").asString()).string(),
                                               fs::absolute(args.at("<bin_path>").asString()).string(), std::cerr);
        // Printing starts only after every row has succeeded, so a failure leaves standard output
        // empty.
        std::cout << FormatNotices(groups);
        std::cout.flush();
    } catch (const std::exception& e) {
        std::cerr << "licensor: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
