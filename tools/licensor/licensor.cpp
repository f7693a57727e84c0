#include "tools/licensor/licensor.h"

#include "tools/common/subprocess.h"
#include "tools/licensor/csv_rows.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>

namespace tools::licensor {

const char* const kUsage =
    "peltaserver: Single Cell Functions\n"
    "\n"
    "Usage:\n"
    "    licensor <license_file> <license_dir_path> <bin_path> [options]\n"
    "    licensor -h | --help | --version\n"
    "\n"
    "Options:\n"
    "    -h --help       Show this message.\n"
    "    --version       Show version.";

namespace fs = std::filesystem;

namespace {

std::string ReadWhole(const fs::path& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        throw LicensorError(std::string("cannot open ") + what + " " + path.string());
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw LicensorError(std::string("cannot read ") + what + " " + path.string());
    }
    return text;
}

// The sub-folders of `dir` in name order; a folder that cannot be listed has none.
std::vector<fs::path> SubFolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The entries named exactly "LICENSE" that are not folders, three levels below `root`.
std::vector<fs::path> LicenseFiles(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& a : SubFolders(root)) {
        for (const auto& b : SubFolders(a)) {
            for (const auto& c : SubFolders(b)) {
                const fs::path candidate = c / "LICENSE";
                std::error_code ec;
                const auto status = fs::status(candidate, ec);
                if (!ec && fs::exists(status) && !fs::is_directory(status)) {
                    files.push_back(candidate);
                }
            }
        }
    }
    return files;
}

// The row's licence folder: the list's name as one path element below the
// licence folder. A name that is empty, absolute or walks out of the folder
// would make the tool write elsewhere, so it stops the program.
fs::path LicenseFolder(const fs::path& license_dir, const std::string& name) {
    const fs::path element(name);
    const fs::path joined = (license_dir / element).lexically_normal();
    const fs::path relative = joined.lexically_relative(license_dir.lexically_normal());
    if (name.empty() || element.is_absolute() || relative.empty() || *relative.begin() == ".." ||
        relative == ".") {
        throw LicensorError("package name \"" + name + "\" does not name a folder inside " + license_dir.string());
    }
    return joined;
}

std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i > 0 ? ", " : "") + parts[i];
    }
    return out;
}

} // namespace

std::vector<LicenseGroup> generateDisclaimer(const std::string& license_file, const std::string& license_dir_path,
                                             const std::string& bin_path, std::ostream& tool_output) {
    std::vector<std::vector<std::string>> rows;
    try {
        rows = ReadCsvRows(ReadWhole(license_file, "list file"));
    } catch (const CsvError& e) {
        throw LicensorError(license_file + ": " + e.what());
    }
    std::vector<LicenseGroup> groups;
    std::map<std::string, std::size_t> group_of_text;
    for (const auto& row : rows) {
        if (row.size() < 3) {
            continue;
        }
        const LicenseRecord record{row[0], row[2]};
        const fs::path folder = LicenseFolder(license_dir_path, row[0]);
        const auto run = common::RunProgram({bin_path, "save", row[1], "--save_path=" + folder.string()},
                                            common::Capture::StdoutAndStderr);
        if (run.status != 0) {
            tool_output << run.output << "\n";
            tool_output.flush();
            throw LicensorError(bin_path + " failed for " + row[0] + " with exit status " +
                                std::to_string(run.status));
        }
        for (const auto& file : LicenseFiles(folder)) {
            std::string text = ReadWhole(file, "licence file");
            const auto [it, added] = group_of_text.emplace(text, groups.size());
            if (added) {
                groups.push_back({std::move(text), {}});
            }
            groups[it->second].records.push_back(record);
        }
    }
    return groups;
}

std::string FormatNotices(const std::vector<LicenseGroup>& groups) {
    std::string out;
    for (const auto& g : groups) {
        std::vector<std::string> names;
        std::vector<std::string> sources;
        for (const auto& r : g.records) {
            names.push_back(r.Name);
            sources.push_back(r.Source);
        }
        out += "\n-----\n\n";
        out += "The following software may be included in this product: " + Join(names) + ". ";
        out += "A copy of the source may be downloaded from " + Join(sources) + ". ";
        out += "This software contains the following license and notice below:\n\n";
        out += g.text;
        out += "\n";
    }
    return out;
}

} // namespace tools::licensor
