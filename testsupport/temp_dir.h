#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

/// A fresh folder under the system's temporary directory, removed with all
/// it holds when the object goes out of scope. Set PELTA_KEEP_TEMP=1 to keep
/// it for a look after a failing test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelta-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        my_path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        const char* keep = std::getenv("PELTA_KEEP_TEMP");
        if (keep == nullptr || std::string(keep) != "1") {
            std::error_code ec;
            std::filesystem::remove_all(my_path, ec);
        }
    }

    const std::filesystem::path& path() const noexcept { return my_path; }
    /// The path of `name` inside the folder.
    std::filesystem::path operator/(const std::string& name) const { return my_path / name; }

private:
    std::filesystem::path my_path;
};

} // namespace testsupport
