#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantu::pelta {

/// A dataset file opened for reading only. Reads are positioned (pread), so
/// no read depends on an earlier one and the handle has no file position of
/// its own. Closes the file when destroyed; move-only.
class DatasetFile {
public:
    /// Queries the file's size by path, then opens it read-only.
    /// @throws IoError naming the path and the system's reason.
    static DatasetFile open(const std::string& path);

    DatasetFile(DatasetFile&& other) noexcept;
    DatasetFile& operator=(DatasetFile&& other) noexcept;
    DatasetFile(const DatasetFile&) = delete;
    DatasetFile& operator=(const DatasetFile&) = delete;
    ~DatasetFile();

    /// The size in bytes found when the file was opened.
    std::uint64_t size() const noexcept { return my_size; }
    const std::string& path() const noexcept { return my_path; }

    /// Reads up to out.size() bytes at `offset` and returns how many were
    /// read: fewer only at the end of the file. Interrupted reads are repeated.
    /// @throws IoError when the system refuses the read.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

    /// Reads exactly out.size() bytes at `offset`.
    /// @throws UnexpectedEofError when the file ends first; IoError.
    void read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    DatasetFile(std::string path, int fd, std::uint64_t size) : my_path(std::move(path)), my_fd(fd), my_size(size) {}

    std::string my_path;
    int my_fd = -1;
    std::uint64_t my_size = 0;
};

} // namespace vantu::pelta
