#include "peltakit/util/file/regular_file.h"

#include "peltakit/util/sys/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace peltakit::util {

std::string ReadRegularFile(const std::string& path, std::string_view what, std::size_t max_bytes) {
    const std::string named = std::string(what) + ": " + path;
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        throw RegularFileError("cannot open " + named);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw RegularFileError("cannot read " + named + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw RegularFileError("cannot read " + named + " is not a regular file");
    }
    const std::string too_large = "cannot read " + named + " holds more than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        throw RegularFileError(too_large);
    }
    std::string contents;
    contents.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw RegularFileError("cannot read " + named + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        // The file may have grown since it was measured.
        if (contents.size() + static_cast<std::size_t>(got) > max_bytes) {
            throw RegularFileError(too_large);
        }
        contents.append(chunk, static_cast<std::size_t>(got));
    }
    return contents;
}

} // namespace peltakit::util
