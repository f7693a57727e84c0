#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::crateroll {

/// The program's version text.
inline constexpr const char* kVersion = "0.0.1";

/// The usage text the command line is parsed from.
extern const char* const kUsage;

/// The crate list could not be opened, read or decoded.
class CrateListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One crate of the input list; every value is text and an absent key reads
/// as empty text.
struct CargoLicenseRecord {
    std::string Name;        // "name"
    std::string Version;     // "version"
    std::string Authors;     // "authors": the grouping key
    std::string License;     // "license": licence expression
    std::string Repository;  // "repository"
    std::string LicenseFile; // "license_file": path inside the crate's sources
    std::string Description; // "description": read, not used
};

/// Licence identifier -> records, each list in input order. The empty
/// identifier holds the crates whose text is a file in their sources.
using LicenseGroups = std::map<std::string, std::vector<CargoLicenseRecord>>;
/// Licence identifier -> author text -> records.
using LicenseAuthorGroups = std::map<std::string, std::map<std::string, std::vector<CargoLicenseRecord>>>;

/// Reads the JSON array of crate records at `path`.
/// @throws CrateListError when the file cannot be read, is not JSON, is not
///         an array of objects, or holds a value that is not text.
std::vector<CargoLicenseRecord> processCargoLicenseFile(const std::string& path);

/// The identifiers of a licence expression whose texts the notices print.
std::vector<std::string> getLicenseTypes(const std::string& expression);

/// Groups the records by licence identifier. A record whose expression names
/// no printable identifier, or that has neither expression nor licence file,
/// is left out and reported on `report` with the reason.
LicenseGroups groupByLicense(const std::vector<CargoLicenseRecord>& records, std::ostream& report);

/// groupByLicense, then the records of each identifier grouped by their exact
/// author text; records with empty authors are left out and reported.
LicenseAuthorGroups groupByLicenseAuthor(const std::vector<CargoLicenseRecord>& records, std::ostream& report);

/// The licence text of an identifier from the licence-text host.
/// @throws DownloadError on a transport failure or a non-2xx answer.
std::string downloadLicense(const std::string& identifier);

/// One notice: the records' names and sources, the text with "<year>",
/// "<owner>" and "<copyright holders>" filled in.
std::string printYarnLike(const std::string& license_text, const std::string& authors,
                          const std::vector<CargoLicenseRecord>& records, int year);

/// Fetches the text of a licence identifier (downloadLicense in the program;
/// tests may pass their own).
using LicenseFetcher = std::function<std::string(const std::string& identifier)>;

/// The main run over already absolute paths: prints every notice on `out`,
/// reports left-out crates on `report`.
/// @throws CrateListError, DownloadError (notices printed so far stay printed).
void RunCrateroll(const std::string& license_json, const std::string& cargo_src, const LicenseFetcher& fetch,
                  std::ostream& out, std::ostream& report);

} // namespace tools::crateroll
