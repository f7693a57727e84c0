/*
 * Gives positioned, read-only access to one file through a POSIX descriptor. An object holds the
 * descriptor from open() until it is destroyed or moved from, and -1 marks an object that holds
 * none. Reads go through read_at, which loops over pread; read_exact_at adds the demand that the
 * whole span be filled. Failing system calls, other than interrupted ones, end in throw_system,
 * which turns the errno value into an IoError.
 */
#include "vantu/pelta/dataset_file.h"

#include "vantu/pelta/error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vantu::pelta {

namespace {

[[noreturn]] void throw_system(const std::string& what, const std::string& path, int err) {
    throw IoError(what + " \"" + path + "\": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

} // namespace

DatasetFile DatasetFile::open(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw_system("cannot query dataset file", path, errno);
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_system("cannot open dataset file", path, errno);
    }
    // st_size is signed, so a size that is not positive becomes 0 instead of wrapping to a huge
    // unsigned value.
    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return DatasetFile(path, fd, size);
}

// The source is left with -1, so just one object closes the descriptor.
DatasetFile::DatasetFile(DatasetFile&& other) noexcept
    : my_path(std::move(other.my_path)), my_fd(std::exchange(other.my_fd, -1)), my_size(other.my_size) {}

DatasetFile& DatasetFile::operator=(DatasetFile&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (my_fd >= 0) {
            ::close(my_fd);
        }
        my_path = std::move(other.my_path);
        my_fd = std::exchange(other.my_fd, -1);
        my_size = other.my_size;
    }
    return *this;
}

DatasetFile::~DatasetFile() {
    if (my_fd >= 0) {
        ::close(my_fd);
    }
}

// With 8 bytes wanted at offset 6 of a 10-byte file, the first pread gives 4 and the second gives
// 0, so 4 is returned.
std::size_t DatasetFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            break; // nothing lies beyond the largest offset a file can have
        }
        // Linux transfers at most about 2 GiB per call; ask in bounded pieces.
        const std::size_t want = std::min<std::size_t>(out.size() - done, std::size_t{1} << 30);
        const ssize_t n = ::pread(my_fd, out.data() + done, want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_system("cannot read dataset file", my_path, errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void DatasetFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    const std::size_t got = read_at(offset, out);
    if (got < out.size()) {
        throw UnexpectedEofError("needed " + std::to_string(out.size()) + " bytes at offset " + std::to_string(offset) +
                                 ", the file holds " + std::to_string(got));
    }
}

} // namespace vantu::pelta
