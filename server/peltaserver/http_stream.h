#pragma once

#include "server/api/common/response_writer.h"
#include "server/peltaserver/http_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server::peltaserver {

// cpp-httplib refuses request lines over 8192 bytes, but form values travel in
// the URL query and may be longer. Such a target is handed to the library as
// this stand-in and put back before dispatch.
inline constexpr std::string_view kLongTargetStandIn = "/-long-request-target-";

/// Milliseconds of `s`, capped to what poll() takes.
int ToMilliseconds(std::chrono::seconds s);

/// poll() on one descriptor, retried on EINTR: >0 ready, 0 time-out, <0 error.
int PollOne(int fd, short events, int timeout_ms);

/// A whole plain-text answer of the frame, written before any request is
/// parsed, with the connection closing after it.
std::string PlainAnswer(std::string_view status_line, std::string_view body);

/// Closes the writing side of a connection and takes what the client still
/// sends, a bounded amount within `total_ms` (each wait at most `wait_ms`),
/// so that closing with unread bytes does not reset the connection before the
/// client has read the answer.
void DrainBeforeClose(int fd, int total_ms, int wait_ms);

/// The numeric address text of `address` (IPv4 or IPv6), its port in `port`.
std::string AddressText(const sockaddr_storage& address, int& port);

/// One accepted connection as cpp-httplib's stream: buffered reads and writes
/// that wait at most the read and write time-outs. It also carries the state
/// of the connection between the request parser and the handlers: the long
/// target of the request being parsed, and whether the connection closes
/// (and first drains) after the current answer.
class ConnectionStream : public httplib::Stream {
public:
    /// `wake_fd` becomes readable once shutdown begins: a head still coming
    /// in then is given up.
    ConnectionStream(int fd, int wake_fd, const HttpServerOptions& options);

    bool HasBuffered() const noexcept { return my_begin < my_pending.size(); }

    enum class Head {
        Ready,   // the whole head is buffered
        TooLong, // beyond the head limit: left to the parser to refuse
        Ended,   // the client closed, or the connection failed
        Late,    // the deadline passed before the head was complete
    };

    /// Reads, until `deadline` at the latest, until the buffer holds the
    /// whole head of the next request and, when its request line is too long
    /// for the library, swaps the target for kLongTargetStandIn and keeps the
    /// original as LongTarget(). Resets the close marks of the last answer.
    Head PrepareHead(std::chrono::steady_clock::time_point deadline);

    /// The original target of the request being parsed when its request line
    /// was too long for the library, else nullptr.
    const std::string* LongTarget() const noexcept { return my_long_target ? &*my_long_target : nullptr; }

    /// The connection closes after the current answer; with `drain`, what the
    /// client may still be sending of a refused body is taken first.
    void CloseAfterAnswer(bool drain) noexcept {
        my_close_after_answer = true;
        my_drain_before_close = my_drain_before_close || drain;
    }
    bool ClosesAfterAnswer() const noexcept { return my_close_after_answer; }
    bool DrainsBeforeClose() const noexcept { return my_drain_before_close; }

    /// Writes `bytes` as they are (an answer of the frame itself).
    bool Send(std::string_view bytes) { return WriteAll(bytes); }

    /// Writes the answer to `req` itself, status and header fields of `res`
    /// first, then the body as `streamer` produces it in chunks; the answer
    /// the library then writes for this request is dropped. (The library's
    /// own chunked writer needs a server it has started itself.) A failure
    /// of the producer or of the connection can only cut the answer short:
    /// it is logged and the connection closes.
    void WriteStreamedAnswer(const httplib::Request& req, const httplib::Response& res,
                             api::common::BodyStreamer streamer);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return my_fd; }

private:
    // Appends what the socket has within `wait_ms`: 1 when bytes came, 0 on
    // a time-out, -1 at the end of the stream or on an error.
    int Fill(int wait_ms);
    // Length of the buffered request head up to its blank line, or npos.
    std::size_t HeadEnd() const;
    // Writes all of `bytes` within the write time-out per piece.
    bool WriteAll(std::string_view bytes);

    int my_fd;
    int my_wake_fd;
    int my_read_ms;
    int my_write_ms;
    std::string my_pending;
    std::size_t my_begin = 0;
    // Set once a streamed answer went out: the library's copy is dropped.
    bool my_swallow = false;
    std::optional<std::string> my_long_target;
    // Set while a request is answered when the connection must close after
    // the answer (a refused body, a cut or final streamed answer).
    bool my_close_after_answer = false;
    // Set with my_close_after_answer when the client may still be sending the
    // refused body: what it sends is taken for a while before the close.
    bool my_drain_before_close = false;
};

} // namespace server::peltaserver
