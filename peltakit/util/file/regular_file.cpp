/*
 * Opens files by path for reading, accepting regular files only, and reads them whole up to a
 * limit. OpenRegularFile checks the kind of file on the open descriptor; ReadRegularFile builds on
 * it, measures the file and then reads it in chunks to its end. Failures become RegularFileError.
 */
#include "peltakit/util/file/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace peltakit::util {

namespace {

std::string Named(const std::string& path, std::string_view what) { return std::string(what) + ": " + path; }

std::string Reason(int error_number) { return std::strerror(error_number); }

} // namespace

sys::UniqueFd OpenRegularFile(const std::string& path, std::string_view what) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.ok()) {
        throw RegularFileError("cannot open " + Named(path, what), errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        throw RegularFileError("cannot read " + Named(path, what) + ": " + Reason(error), error);
    }
    if (!S_ISREG(st.st_mode)) {
        throw RegularFileError("cannot read " + Named(path, what) + " is not a regular file");
    }
    // Clears just O_NONBLOCK and writes the other status flags back as they were.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        throw RegularFileError("cannot read " + Named(path, what) + ": " + Reason(error), error);
    }
    return fd;
}

std::string ReadRegularFile(const std::string& path, std::string_view what, std::size_t max_bytes) {
    const std::string named = Named(path, what);
    const sys::UniqueFd fd = OpenRegularFile(path, what);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        throw RegularFileError("cannot read " + named + ": " + Reason(error), error);
    }
    const std::string too_large = "cannot read " + named + " holds more than " + std::to_string(max_bytes) + " bytes";
    // Comes before the reserve, so a file already known to be too large costs no allocation of its
    // size. A file of exactly max_bytes is accepted.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        throw RegularFileError(too_large);
    }
    std::string contents;
    contents.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so trying again loses
            // nothing.
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            throw RegularFileError("cannot read " + named + ": " + Reason(error), error);
        }
        if (got == 0) {
            break;
        }
        // The file may have grown since it was measured.
        if (contents.size() + static_cast<std::size_t>(got) > max_bytes) {
            // With a cap of 10 and 8 bytes collected, a chunk of 3 would make 11 and is refused
            // before it is appended.
            throw RegularFileError(too_large);
        }
        contents.append(chunk, static_cast<std::size_t>(got));
    }
    return contents;
}

} // namespace peltakit::util
