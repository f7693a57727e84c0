/*
 * Carries the bytes of one HTTP connection over poll, recv and send, with helpers for plain
 * refusals, draining and address text. PrepareHead comes first for each request: it clears the
 * state left by the previous one and collects input in my_pending until the whole head is there.
 * The parser then takes those bytes through read, which turns to the socket only once the buffer
 * is used up. Answers leave through write, or through WriteStreamedAnswer, which sends the chunked
 * answer itself and then makes write discard what it is given until the next PrepareHead.
 */
#include "server/peltaserver/http_stream.h"

#include "server/logging/log.h"

#include <jemalloc/jemalloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>

namespace server::peltaserver {
namespace {

namespace common = api::common;

// Read buffer of a connection: the request parser reads line by line.
constexpr std::size_t kReadBufferSize = 16384;
// PrepareHead shortens request lines that come close to this length before the parser sees them.
constexpr std::size_t kLibraryRequestLineLimit = 8192;
// The most a request head (request line and header fields) may take.
constexpr std::size_t kMaxRequestHeadBytes = std::size_t{1} << 20;
// A streamed answer at least this long gives its memory back to the system
// once sent; smaller ones leave it to the allocator to reuse (it returns
// pages left unused for a few seconds on its own).
constexpr std::size_t kTrimAfterAnswerBytes = std::size_t{64} << 20;
// What a refused request may still send before its connection closes:
// taking it lets the client read the refusal instead of a reset.
constexpr std::size_t kDrainBytes = std::size_t{64} << 20;

// Gives the pages of freed memory of every arena back to the system.
void ReturnFreeMemory() {
    // The result is ignored: a purge that fails only leaves the memory with the allocator.
    static const std::string kPurgeAll = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    (void)::mallctl(kPurgeAll.c_str(), nullptr, nullptr, nullptr, 0);
}

} // namespace

int ToMilliseconds(std::chrono::seconds s) {
    // poll takes its time-out as an int, so long times are capped: 10800 s gives 10800000 ms,
    // while 3000000 s gives 2147483647 rather than 3000000000.
    return static_cast<int>(std::min<std::int64_t>(s.count() * 1000, 0x7fffffff));
}

// Returns a positive number when ready, 0 on time-out, negative on failure. A hang-up or socket
// error counts as ready too, so the recv or send that follows is what reports it.
int PollOne(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

std::string PlainAnswer(std::string_view status_line, std::string_view body) {
    std::string answer = "HTTP/1.1 ";
    answer += status_line;
    answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    answer += std::to_string(body.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

// Ending the sending side first lets the client see the end of the answer while its own bytes are
// still taken; closing with unread input would make TCP reset the connection. Stops at total_ms,
// after wait_ms of silence, at kDrainBytes, or when the client closes. The descriptor stays open
// for the caller.
void DrainBeforeClose(int fd, int total_ms, int wait_ms) {
    ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    char sink[16384];
    std::size_t taken = 0;
    while (taken < kDrainBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The wait never runs past the end: with wait_ms 500 and 200 ms left, it is 200.
        if (left.count() <= 0 || PollOne(fd, POLLIN, std::min<int>(wait_ms, static_cast<int>(left.count()))) <= 0) {
            return;
        }
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        taken += static_cast<std::size_t>(n);
    }
}

// For a family other than IPv4 or IPv6 the text is empty and port keeps its value.
std::string AddressText(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    return text;
}

ConnectionStream::ConnectionStream(int fd, int wake_fd, const HttpServerOptions& options)
    : my_fd(fd), my_wake_fd(wake_fd), my_read_ms(ToMilliseconds(options.read_timeout)),
      my_write_ms(ToMilliseconds(options.write_timeout)) {}

ConnectionStream::Head ConnectionStream::PrepareHead(std::chrono::steady_clock::time_point deadline) {
    my_swallow = false;
    my_close_after_answer = false;
    my_drain_before_close = false;
    my_long_target.reset();
    std::size_t end = std::string::npos;
    while ((end = HeadEnd()) == std::string::npos) {
        if (my_pending.size() - my_begin > kMaxRequestHeadBytes) {
            return Head::TooLong;
        }
        // Rounded up, so that 0.4 ms left is a wait of 1 ms and not already late.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Head::Late;
        }
        const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), my_read_ms));
        pollfd fds[2] = {{my_fd, POLLIN, 0}, {my_wake_fd, POLLIN, 0}};
        int ready = 0;
        do {
            ready = ::poll(fds, 2, wait_ms);
        } while (ready < 0 && errno == EINTR);
        // Shutdown wins over bytes that have just arrived, but a head already complete in the
        // buffer ends the loop before this check and is still served.
        if (ready > 0 && fds[1].revents != 0) {
            return Head::Ended;
        }
        const int got = Fill(0);
        // Nothing came. If the deadline was the shorter limit, the head is late: 1 s left against
        // a read time-out of 600 s waits 1000 ms, below 600000. Otherwise the read time-out itself
        // ran out, and the connection just ends.
        if (got == 0 && wait_ms < my_read_ms) {
            return Head::Late;
        }
        if (got <= 0) {
            return Head::Ended;
        }
    }
    const std::string_view head(my_pending.data() + my_begin, end);
    const auto line_end = head.find('\n');
    if (line_end == std::string_view::npos || line_end < kLibraryRequestLineLimit - 16) {
        return Head::Ready;
    }
    const auto first_space = head.find(' ');
    const auto last_space = head.rfind(' ', line_end);
    if (first_space == std::string_view::npos || last_space <= first_space + 1) {
        return Head::Ready;
    }
    // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    // head points into my_pending, which is therefore replaced only after the last use of head.
    my_long_target.emplace(head.substr(first_space + 1, last_space - first_space - 1));
    std::string rewritten = my_pending.substr(my_begin, first_space + 1);
    rewritten += kLongTargetStandIn;
    // Copies everything from the space before the version on, including body bytes or a following
    // request already received.
    rewritten += my_pending.substr(my_begin + last_space);
    my_pending = std::move(rewritten);
    my_begin = 0;
    return Head::Ready;
}

// Buffered bytes count as readable; polling alone would wait for input already taken from the
// socket.
bool ConnectionStream::is_readable() const { return HasBuffered() || PollOne(my_fd, POLLIN, my_read_ms) > 0; }

bool ConnectionStream::is_writable() const { return PollOne(my_fd, POLLOUT, my_write_ms) > 0; }

void ConnectionStream::WriteStreamedAnswer(const httplib::Request& req, const httplib::Response& res,
                                           common::BodyStreamer streamer) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + (res.status == 200 ? " OK" : " ") + "\r\n";
    for (const auto& [name, value] : res.headers) {
        head += name + ": " + value + "\r\n";
    }
    const bool close = req.get_header_value("Connection") == "close" || req.version != "HTTP/1.1";
    head += close ? "Connection: close\r\n" : "";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    bool ok = WriteAll(head);
    std::size_t sent = 0;
    if (ok) {
        try {
            streamer([&](std::string_view bytes) {
                // An empty piece would be written with size 0, which marks the end of a chunked
                // body.
                if (bytes.empty()) {
                    return true;
                }
                char size[24];
                // Chunk sizes are hexadecimal: 1000 bytes are announced as "3e8".
                const auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
                ok = WriteAll(std::string_view(size, static_cast<std::size_t>(end - size))) && WriteAll("\r\n") &&
                     WriteAll(bytes) && WriteAll("\r\n");
                sent += bytes.size();
                return ok;
            });
            // Sent only after a complete body; its absence tells the client that the answer was
            // cut short.
            ok = ok && WriteAll("0\r\n\r\n");
        } catch (const std::exception& e) {
            logging::Print(std::string("streamed answer cut short: ") + e.what());
            ok = false;
        }
    }
    if (!ok || close) {
        // After an unfinished chunked body, a further answer would be read as part of it, so the
        // connection cannot be reused.
        CloseAfterAnswer(false);
    }
    // Set only now, because WriteAll itself goes through write.
    my_swallow = true;
    // After a large answer, once the producer and what it holds are gone,
    // the memory they took goes back to the system at once instead of
    // staying in the arenas of the threads that used it, so successive large
    // answers do not add up. Purging walks every arena under its lock, so
    // small answers leave their memory for reuse.
    streamer = nullptr;
    if (sent >= kTrimAfterAnswerBytes) {
        ReturnFreeMemory();
    }
}

// Returns at most what is buffered, which may be less than size. Time-out, close by the client and
// failure all give -1.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (!HasBuffered() && Fill(my_read_ms) <= 0) {
        return -1;
    }
    const std::size_t count = std::min(size, my_pending.size() - my_begin);
    std::memcpy(ptr, my_pending.data() + my_begin, count);
    my_begin += count;
    if (my_begin == my_pending.size()) {
        my_pending.clear();
        my_begin = 0;
    }
    return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (my_swallow) {
        return static_cast<ssize_t>(size); // the answer was streamed already
    }
    if (PollOne(my_fd, POLLOUT, my_write_ms) <= 0) {
        return -1;
    }
    ssize_t n = 0;
    do {
        // MSG_NOSIGNAL turns a connection closed by the client into an error return instead of a
        // SIGPIPE, which would by default end the process. send may take only part of the bytes;
        // WriteAll loops for the rest.
        n = ::send(my_fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(my_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ip = AddressText(address, port);
    }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(my_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ip = AddressText(address, port);
    }
}

// Returns 1 when bytes were added, 0 when none came within wait_ms, and -1 on failure or when the
// client has closed.
int ConnectionStream::Fill(int wait_ms) {
    const int ready = PollOne(my_fd, POLLIN, wait_ms);
    if (ready <= 0) {
        return ready < 0 ? -1 : 0;
    }
    char buffer[kReadBufferSize];
    ssize_t n = 0;
    do {
        n = ::recv(my_fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return -1;
    }
    if (my_begin > 0 && my_begin == my_pending.size()) {
        my_pending.clear();
        my_begin = 0;
    }
    my_pending.append(buffer, static_cast<std::size_t>(n));
    return 1;
}

// Returns the offset just past the blank line, counted from my_begin. "GET / HTTP/1.1\r\n\r\n" has
// its first '\n' at 15 and gives 18. Bare '\n' line ends are accepted too. When the blank line is
// split between two reads, the bounds checks find no end until the rest arrives.
std::size_t ConnectionStream::HeadEnd() const {
    const std::string_view pending(my_pending.data() + my_begin, my_pending.size() - my_begin);
    for (std::size_t i = pending.find('\n'); i != std::string_view::npos; i = pending.find('\n', i + 1)) {
        if (i + 1 < pending.size() && pending[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < pending.size() && pending[i + 1] == '\r' && pending[i + 2] == '\n') {
            return i + 3;
        }
    }
    return std::string_view::npos;
}

// Each write waits anew, so the write time-out limits a single stall and not the whole transfer.
bool ConnectionStream::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(bytes.data(), bytes.size());
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace server::peltaserver
