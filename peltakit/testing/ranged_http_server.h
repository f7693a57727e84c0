#pragma once

/// Test helper: a small HTTP/1.1 server on 127.0.0.1 (a port the system
/// picks) serving one file's bytes through range requests, with one path
/// per way of answering, so that remote fragment reads can be tested against
/// well-behaved and broken servers:
///
///     /partial        206, Content-Type application/octet-stream, the range
///     /multipart      206, multipart/byteranges with the range as one part
///     /whole          200 with the whole file
///     /no-type        206 with the range and no Content-Type
///     /oversized      206 that sends the range followed by 4 MiB of junk
///     /redirect       302 to /partial
///     /redirect-ftp   302 to an ftp:// URL
///     /stall          accepts and never answers
///
/// Connections are handled one at a time and closed after each answer.
/// Tests only.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peltakit::testing {

class RangedHttpServer {
public:
    /// Starts serving `file` at once.
    /// @throws std::runtime_error when the socket cannot be set up.
    explicit RangedHttpServer(std::vector<std::uint8_t> file);
    ~RangedHttpServer();
    RangedHttpServer(const RangedHttpServer&) = delete;
    RangedHttpServer& operator=(const RangedHttpServer&) = delete;

    std::uint16_t Port() const noexcept { return my_port; }
    /// "http://127.0.0.1:<port>" followed by `path`.
    std::string Url(const std::string& path) const;
    /// The "Range" header of every request received, in order ("" when a
    /// request had none).
    std::vector<std::string> Ranges() const;

private:
    void Serve();
    void Answer(int fd, const std::string& request);

    std::vector<std::uint8_t> my_file;
    int my_listen_fd = -1;
    int my_wake_fds[2] = {-1, -1};
    std::uint16_t my_port = 0;
    mutable std::mutex my_lock;
    std::vector<std::string> my_ranges;
    std::vector<int> my_stalled;
    std::thread my_thread;
};

} // namespace peltakit::testing
