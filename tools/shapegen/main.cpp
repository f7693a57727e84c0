// shapegen: TypeScript declarations for the user interface from record types.
#include "tools/common/command_line.h"
#include "tools/common/log_time.h"
#include "tools/shapegen/shapegen.h"
#include "tools/shapegen/type_selection.h"

#include <iostream>

namespace {

// Throws for an absent key and for one without a string value. With "--version" alone <pkgPath>
// has no string, so the run ends with "missing <pkgPath>" and status 2.
std::string Value(const tools::common::Arguments& args, const std::string& key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->second.isString()) {
        throw std::runtime_error("missing " + key);
    }
    return it->second.asString();
}

} // namespace

int main(int argc, char** argv) {
    using namespace tools::shapegen;
    tools::common::Arguments args;
    // No version text: "--version" only selects the second usage line.
    if (const auto status = tools::common::ParseCommandLine(kUsage, nullptr, argc, argv, args)) {
        return *status;
    }
    // Declared outside the try blocks because both use them: the first reports generation failures
    // as 2, the second output failures as 1.
    std::string text;
    std::string output;
    try {
        const std::string pkg_path = Value(args, "<pkgPath>");
        output = Value(args, "<output>");
        // The text is complete before Save opens a file, so a failing generator leaves no output
        // behind.
        text = RunStruct2TS(GetTypedefs(pkg_path));
    } catch (const std::exception& e) {
        std::cerr << tools::common::LogTimePrefix() << e.what() << std::endl;
        return 2;
    }
    try {
        Save(text, output);
    } catch (const OutputError& e) {
        std::cerr << tools::common::LogTimePrefix() << e.what() << std::endl;
        return 1;
    }
    return 0;
}
