#include "tools/licensor/licensor.h"

#include "tools/common/subprocess.h"
#include "tools/licensor/csv_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>

namespace tools::licensor {

const char* const kUsage = "peltaserver: Single Cell Functions\n"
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

// A licence file's text. The file was chosen as a regular file; opening it
// without following a link and without waiting, then checking it again,
// keeps a file swapped in since (a link, a FIFO, a device) from being read.
std::string ReadLicenseFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw LicensorError("cannot open licence file " + path.string());
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) {
        throw LicensorError("cannot read licence file " + path.string());
    }
    return text;
}

// The entries of `dir` of the given type, in name order, links never
// followed; a folder that cannot be listed has none.
std::vector<fs::path> Entries(const fs::path& dir, fs::file_type type) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == type && !type_ec) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The regular files named exactly "LICENSE" three folder levels below
// `root`. A linked folder or file may point anywhere, and a FIFO or device
// would block or never end, so only real folders and regular files count.
std::vector<fs::path> LicenseFiles(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& a : Entries(root, fs::file_type::directory)) {
        for (const auto& b : Entries(a, fs::file_type::directory)) {
            for (const auto& c : Entries(b, fs::file_type::directory)) {
                const fs::path candidate = c / "LICENSE";
                std::error_code ec;
                if (fs::symlink_status(candidate, ec).type() == fs::file_type::regular && !ec) {
                    files.push_back(candidate);
                }
            }
        }
    }
    return files;
}

// The package reference handed to the tool as a bare argument: one that
// begins with "-" would be read as an option of the tool, so it stops the
// program.
void CheckPackageReference(const std::string& name, const std::string& reference) {
    if (!reference.empty() && reference.front() == '-') {
        throw LicensorError("package reference \"" + reference + "\" of " + name +
                            " begins with \"-\" and would be taken for an option of the licence tool");
    }
}

// The row's licence folder: the list's name as one path element below the
// licence folder. A name that is empty, absolute or walks out of the folder
// would make the tool write elsewhere, so it stops the program.
fs::path LicenseFolder(const fs::path& license_dir, const std::string& name) {
    const fs::path element(name);
    const fs::path joined = (license_dir / element).lexically_normal();
    const fs::path relative = joined.lexically_relative(license_dir.lexically_normal());
    if (name.empty() || element.is_absolute() || relative.empty() || *relative.begin() == ".." || relative == ".") {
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
    // Every row is checked before the tool runs for any of them.
    std::vector<fs::path> folders;
    for (const auto& row : rows) {
        if (row.size() >= 3) {
            folders.push_back(LicenseFolder(license_dir_path, row[0]));
            CheckPackageReference(row[0], row[1]);
        }
    }
    std::vector<LicenseGroup> groups;
    std::map<std::string, std::size_t> group_of_text;
    std::size_t next_folder = 0;
    for (const auto& row : rows) {
        if (row.size() < 3) {
            continue;
        }
        const LicenseRecord record{row[0], row[2]};
        const fs::path& folder = folders[next_folder++];
        const auto run = common::RunProgram({bin_path, "save", row[1], "--save_path=" + folder.string()},
                                            common::Capture::StdoutAndStderr);
        if (run.status != 0) {
            tool_output << run.output << "\n";
            tool_output.flush();
            throw LicensorError(bin_path + " failed for " + row[0] + " with exit status " + std::to_string(run.status));
        }
        for (const auto& file : LicenseFiles(folder)) {
            std::string text = ReadLicenseFile(file);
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
