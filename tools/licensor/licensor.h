#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::licensor {

/// The program's version text.
inline constexpr const char* kVersion = "2.5.0";

/// The usage text the command line is parsed from.
extern const char* const kUsage;

/// A failure that stops the program: an unreadable list, a failing run of
/// the licence-saving tool, an unreadable licence file, a package name that
/// would leave the licence folder.
class LicensorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One package of the list.
struct LicenseRecord {
    std::string Name;   // field 0, also the name of its licence folder
    std::string Source; // field 2
};

/// One distinct licence text and the packages it belongs to, in the order
/// they were added.
struct LicenseGroup {
    std::string text;
    std::vector<LicenseRecord> records;
};

/// Runs the licence-saving tool at `bin_path` for every row of the list at
/// `license_file` (paths absolute), collects the "LICENSE" files three folder
/// levels below each row's folder under `license_dir_path` and groups the
/// packages by identical text. Groups come in the order their text was first
/// found. The tool's own output goes to `tool_output` when it fails.
/// @throws LicensorError; nothing is printed then.
std::vector<LicenseGroup> generateDisclaimer(const std::string& license_file, const std::string& license_dir_path,
                                             const std::string& bin_path, std::ostream& tool_output);

/// The notices of `groups`, one per distinct text.
std::string FormatNotices(const std::vector<LicenseGroup>& groups);

} // namespace tools::licensor
