#pragma once

#include "peltakit/util/sys/io_error.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server::api::bugreport {

/// A failure to write the archive or read a member; the text names what
/// failed ("tar write: <reason>", "read: <reason>").
class TarWriteError : public peltakit::util::sys::IoError {
public:
    using peltakit::util::sys::IoError::IoError;
};

/// Writes a POSIX tar archive (ustar; a pax extended header for a member name
/// that is longer than 100 bytes or not ASCII, or a size of 8 GiB or more) of
/// regular files to an open file descriptor, which it does not own.
///
/// Layout: per member one 512-byte header block, the content padded with
/// zeros to a multiple of 512 bytes; at the end two zero blocks.
class TarWriter {
public:
    /// Header block and padding unit.
    static constexpr std::size_t kBlockSize = 512;

    explicit TarWriter(int fd) noexcept : my_fd(fd) {}

    /// Writes the header of a regular file `name`, mode `mode`, modification
    /// time `mtime` (seconds) and `size` bytes.
    /// @throws TarWriteError when the descriptor cannot be written.
    void WriteHeader(std::string_view name, std::uint32_t mode, std::int64_t mtime, std::uint64_t size);

    /// Copies exactly `size` bytes (the size given to WriteHeader) from
    /// `source_fd`, then the padding. When the source ends early (the file
    /// shrank since its size was taken) the rest is filled with zeros, so the
    /// archive stays well formed; returns the number of bytes filled so.
    /// Bytes the file gained after its size was taken are not copied.
    /// @throws TarWriteError when the source cannot be read or the archive
    /// written.
    std::uint64_t CopyContent(int source_fd, std::uint64_t size);

    /// Writes the end-of-archive marker (two zero blocks).
    void Finish();

private:
    void WriteAll(const char* data, std::size_t size);
    void WriteBlock(std::string_view name, char type, std::uint32_t mode, std::int64_t mtime, std::uint64_t size);
    void Pad(std::uint64_t size);

    int my_fd;
};

} // namespace server::api::bugreport
