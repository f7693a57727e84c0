#pragma once

// Shared pieces of the fuzz targets and their seed writers: running a
// reader that may refuse its input, the corpus folder of a seed writer, and
// the file a reader opens (the input written to one path per
// process and suffix, in memory-backed /dev/shm when there is one, removed
// at exit).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>

namespace pelta_fuzz {

/// Runs one reader; an exception is the expected way to refuse the input,
/// except running out of memory, which a bounded reader never does.
template <class Read_>
void Refused(Read_&& read) {
    try {
        read();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
    }
}

/// The path for file names ending in `suffix` (".pelta", ".png", ...).
inline const std::string& FuzzPath(const std::string& suffix) {
    static std::map<std::string, std::string> paths;
    static const bool cleanup = [] {
        return std::atexit([] {
                   for (const auto& [s, path] : paths) {
                       ::unlink(path.c_str());
                   }
               }) == 0;
    }();
    (void)cleanup;
    auto it = paths.find(suffix);
    if (it == paths.end()) {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm", ec)
                                              ? std::filesystem::path("/dev/shm")
                                              : std::filesystem::temp_directory_path();
        it = paths.emplace(suffix, (dir / ("pelta-fuzz-" + std::to_string(::getpid()) + suffix)).string()).first;
    }
    return it->second;
}

/// Writes `data` to `path` with a fixed modification time (so a cache keyed
/// on size and time keeps one entry per size); false when it cannot.
inline bool WriteInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    const timespec times[2] = {{1, 0}, {1, 0}};
    ::futimens(fd, times);
    ::close(fd);
    return true;
}

/// The corpus folder of a seed writer, its only argument, created when
/// missing; none (after the usage text) when the arguments do not fit.
inline std::optional<std::filesystem::path> SeedFolder(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return std::nullopt;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace pelta_fuzz
