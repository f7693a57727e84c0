#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace peltakit::peltaio {

/// What identifies one version of a file for the verdict cache: a file
/// replaced at the same path, or changed in place, differs in size or in its
/// modification time (nanoseconds).
struct FileIdentity {
    std::string Path;
    std::int64_t Size = 0;
    std::int64_t ModifiedSeconds = 0;
    std::int64_t ModifiedNanoseconds = 0;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

/// An open file descriptor, closed by the destructor. Reads and writes take
/// an absolute offset (pread/pwrite), so no operation depends on where an
/// earlier one left the file. Move-only.
class PeltaFile {
public:
    PeltaFile() = default;
    /// Opens `path` read-only.
    /// @throws PeltaIoError ("open <path>: <reason>").
    static PeltaFile OpenRead(const std::string& path);
    /// Opens `path` for reading and writing, created when missing (mode 0666
    /// before the umask) and truncated when present.
    /// @throws PeltaIoError
    static PeltaFile Create(const std::string& path);

    PeltaFile(PeltaFile&& other) noexcept;
    PeltaFile& operator=(PeltaFile&& other) noexcept;
    PeltaFile(const PeltaFile&) = delete;
    PeltaFile& operator=(const PeltaFile&) = delete;
    ~PeltaFile();

    bool IsOpen() const noexcept { return my_fd >= 0; }
    const std::string& Path() const noexcept { return my_path; }
    /// Closes the descriptor; a second call does nothing.
    void Close() noexcept;

    /// Reads from `offset` until `buffer` is full or the file ends; returns the
    /// bytes read (short only at the end of the file).
    /// @throws PeltaIoError on a failed read, a negative offset or a closed file.
    std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> buffer) const;
    /// Writes all of `bytes` at `offset`.
    /// @throws PeltaIoError
    void WriteAt(std::int64_t offset, std::span<const std::uint8_t> bytes) const;
    /// The current size in bytes.
    /// @throws PeltaIoError
    std::int64_t Size() const;
    /// Path, size and modification time of the open file.
    /// @throws PeltaIoError
    FileIdentity Identity() const;
    /// Device and inode, to tell whether two paths name one file.
    std::pair<std::uint64_t, std::uint64_t> DeviceAndInode() const;

private:
    PeltaFile(int fd, std::string path) : my_fd(fd), my_path(std::move(path)) {}
    int my_fd = -1;
    std::string my_path;
};

} // namespace peltakit::peltaio
