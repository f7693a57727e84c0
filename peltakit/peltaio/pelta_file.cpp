/*
 * Wraps one POSIX file descriptor: OpenRead and Create hand a fresh descriptor to an owning
 * object, moves pass it on, and Close or the destructor gives it back. The value -1 in my_fd
 * stands for "no file". Reads, writes and stat calls test for it before they reach the system and
 * report EBADF. Failures surface as PeltaIoError with an operation name, the path and a reason.
 */
#include "peltakit/peltaio/pelta_file.h"

#include "peltakit/peltaio/pelta_errors.h"
#include "peltakit/util/file/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace peltakit::peltaio {

namespace {

/// One pread/pwrite moves at most this much (Linux caps a call near 2 GiB).
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

} // namespace

PeltaFile PeltaFile::OpenRead(const std::string& path) {
    // Datasets and fragments files are named by requests: a FIFO or a device
    // is refused instead of holding the worker.
    try {
        // The PeltaFile built here owns the descriptor that Release returns and closes it later.
        return PeltaFile(util::OpenRegularFile(path, "file").Release(), path);
    } catch (const util::RegularFileError& e) {
        // A non-zero number is reported as a system error; zero means there is no errno to show,
        // so a fixed text takes its place.
        if (e.error_number() != 0) {
            throw PeltaIoError("open", path, e.error_number());
        }
        throw PeltaIoError("open", path, "not a regular file");
    }
}

PeltaFile PeltaFile::Create(const std::string& path) {
    // O_RDWR lets the same handle read back what it wrote, and O_CLOEXEC keeps the descriptor out
    // of programs started by exec.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw PeltaIoError("open", path, errno);
    }
    return PeltaFile(fd, path);
}

PeltaFile::PeltaFile(PeltaFile&& other) noexcept : my_fd(other.my_fd), my_path(std::move(other.my_path)) {
    // Without this reset both destructors would close the same number, and the second close could
    // hit a descriptor opened elsewhere since.
    other.my_fd = -1;
}

PeltaFile& PeltaFile::operator=(PeltaFile&& other) noexcept {
    // On self-assignment, Close would drop the very descriptor that is about to be taken over.
    if (this != &other) {
        Close();
        my_fd = other.my_fd;
        my_path = std::move(other.my_path);
        other.my_fd = -1;
    }
    return *this;
}

PeltaFile::~PeltaFile() { Close(); }

void PeltaFile::Close() noexcept {
    if (my_fd >= 0) {
        ::close(my_fd);
        // my_path is kept, so a later EBADF error still names the file.
        my_fd = -1;
    }
}

std::size_t PeltaFile::ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) const {
    if (my_fd < 0) {
        throw PeltaIoError("read", my_path, EBADF);
    }
    // Refusing negative offsets here also makes the unsigned casts in the loop below
    // value-preserving.
    if (offset < 0) {
        throw PeltaIoError("seek", my_path, EINVAL);
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        // The sum is formed unsigned, where two values below 2^63 cannot wrap; a signed sum could
        // overflow near the top of the range.
        if (static_cast<std::uint64_t>(offset) + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            break; // beyond any file: the end
        }
        const std::size_t want = std::min(buffer.size() - done, kMaxIo);
        const ssize_t n =
            ::pread(my_fd, buffer.data() + done, want, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            // The signal came before any byte moved, so `done` still holds and the same piece is
            // asked for again.
            if (errno == EINTR) {
                continue;
            }
            throw PeltaIoError("read", my_path, errno);
        }
        // Zero means the end of the file, while a merely short read goes round again. With a
        // 10-byte file, offset 4 and a 100-byte buffer, the first pread gives 6, the second 0, and
        // 6 is returned.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void PeltaFile::WriteAt(std::int64_t offset, std::span<const std::uint8_t> bytes) const {
    if (my_fd < 0) {
        throw PeltaIoError("write", my_path, EBADF);
    }
    if (offset < 0) {
        throw PeltaIoError("seek", my_path, EINVAL);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t want = std::min(bytes.size() - done, kMaxIo);
        const ssize_t n =
            ::pwrite(my_fd, bytes.data() + done, want, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw PeltaIoError("write", my_path, errno);
        }
        // pwrite may take fewer bytes than asked; the next round goes on right after them.
        done += static_cast<std::size_t>(n);
    }
}

std::int64_t PeltaFile::Size() const { return Identity().Size; }

FileIdentity PeltaFile::Identity() const {
    struct stat st {};
    if (my_fd < 0 || ::fstat(my_fd, &st) != 0) {
        // When my_fd is negative fstat never ran, so errno would be left over from some earlier
        // call.
        throw PeltaIoError("stat", my_path, my_fd < 0 ? EBADF : errno);
    }
    return FileIdentity{my_path, static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::pair<std::uint64_t, std::uint64_t> PeltaFile::DeviceAndInode() const {
    struct stat st {};
    if (my_fd < 0 || ::fstat(my_fd, &st) != 0) {
        throw PeltaIoError("stat", my_path, my_fd < 0 ? EBADF : errno);
    }
    // Both numbers are needed, because an inode number is unique only within its device.
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace peltakit::peltaio
