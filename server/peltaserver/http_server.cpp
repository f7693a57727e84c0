#include "server/peltaserver/http_server.h"

#include "server/api/common/headers.h"
#include "server/logging/log.h"
#include "server/peltaserver/growing_task_queue.h"
#include "peltakit/util/sys/io_error.h"

#include <httplib.h>
#include <jemalloc/jemalloc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace server::peltaserver {
namespace {

namespace common = api::common;

// Keep-alive requests per connection: effectively unlimited.
constexpr std::size_t kKeepAliveMaxCount = 1000000;
// Read buffer of a connection: the request parser reads line by line.
constexpr std::size_t kReadBufferSize = 16384;
// cpp-httplib refuses request lines over 8192 bytes, but form values travel in
// the URL query and may be longer. Such a target is handed to the library as
// this stand-in and put back before dispatch.
constexpr std::string_view kLongTargetStandIn = "/-long-request-target-";
constexpr std::size_t kLibraryRequestLineLimit = 8192;
// The most a request head (request line and header fields) may take.
constexpr std::size_t kMaxRequestHeadBytes = std::size_t{1} << 20;
// A streamed answer at least this long gives its memory back to the system
// once sent; smaller ones leave it to the allocator to reuse (it returns
// pages left unused for a few seconds on its own).
constexpr std::size_t kTrimAfterAnswerBytes = std::size_t{64} << 20;
// What a refused request may still send before its connection closes, and
// for how long: taking it lets the client read the refusal instead of a
// reset.
constexpr std::size_t kDrainBytes = std::size_t{64} << 20;
constexpr int kDrainMilliseconds = 2000;
// The same for a connection refused before any worker took it: briefly,
// since the accepting thread waits meanwhile.
constexpr int kRefusedDrainMilliseconds = 200;
constexpr int kRefusedDrainWaitMilliseconds = 25;

// The long request target of the request this thread is parsing, if any.
thread_local const std::string* t_long_target = nullptr;
// Set while a request is answered when its connection must close after the
// answer: its body was refused and left unread.
thread_local bool t_close_connection = false;
// Set with t_close_connection when the client may still be sending the
// refused body: what it sends is taken for a while before the close.
thread_local bool t_drain_before_close = false;

// Whether the request's transfer coding is chunked alone, the one coding
// whose end can be told.
bool IsChunked(const httplib::Request& req) {
    return common::EqualFold(req.get_header_value("Transfer-Encoding"), "chunked");
}

// An answer of the frame itself, for a request the router never sees; the
// connection closes after it.
void Refuse(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.headers.clear();
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.set_header("Connection", "close");
    res.body = text;
    t_close_connection = true;
    t_drain_before_close = true;
}

// A whole plain-text answer of the frame, written before any request is
// parsed, with the connection closing after it.
std::string PlainAnswer(std::string_view status_line, std::string_view body) {
    std::string answer = "HTTP/1.1 ";
    answer += status_line;
    answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    answer += std::to_string(body.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += body;
    return answer;
}

std::string TooLarge(std::size_t max_body) {
    return "413 request entity too large: the body holds more than " + std::to_string(max_body) + " bytes\n";
}

int ToMilliseconds(std::chrono::seconds s) {
    return static_cast<int>(std::min<std::int64_t>(s.count() * 1000, 0x7fffffff));
}

// poll() on one descriptor, retried on EINTR: >0 ready, 0 time-out, <0 error.
int PollOne(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// Gives the pages of freed memory of every arena back to the system.
void ReturnFreeMemory() {
    static const std::string kPurgeAll = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    (void)::mallctl(kPurgeAll.c_str(), nullptr, nullptr, nullptr, 0);
}

// Closes the writing side of a connection and takes what the client still
// sends, at most kDrainBytes within `total_ms` (each wait at most `wait_ms`),
// so that closing with unread bytes does not reset the connection before the
// client has read the answer.
void DrainBeforeClose(int fd, int total_ms, int wait_ms) {
    ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    char sink[16384];
    std::size_t taken = 0;
    while (taken < kDrainBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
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

// One accepted connection as cpp-httplib's stream: buffered reads and writes
// that wait at most the read and write time-outs.
class SocketStream : public httplib::Stream {
public:
    /// `wake_fd` becomes readable once shutdown begins: a head still coming
    /// in then is given up.
    SocketStream(int fd, int wake_fd, const HttpServerOptions& options)
        : my_fd(fd), my_wake_fd(wake_fd), my_read_ms(ToMilliseconds(options.read_timeout)),
          my_write_ms(ToMilliseconds(options.write_timeout)) {}

    bool HasBuffered() const noexcept { return my_begin < my_pending.size(); }

    enum class Head {
        Ready,    // the whole head is buffered
        TooLong,  // beyond kMaxRequestHeadBytes: left to the parser to refuse
        Ended,    // the client closed, or the connection failed
        Late,     // the deadline passed before the head was complete
    };

    /// Reads, until `deadline` at the latest, until the buffer holds the
    /// whole head of the next request and, when its request line is too long
    /// for the library, swaps the target for kLongTargetStandIn and puts the
    /// original target in `long_target`.
    Head PrepareHead(std::chrono::steady_clock::time_point deadline, std::optional<std::string>& long_target) {
        my_swallow = false;
        long_target.reset();
        std::size_t end = std::string::npos;
        while ((end = HeadEnd()) == std::string::npos) {
            if (my_pending.size() - my_begin > kMaxRequestHeadBytes) {
                return Head::TooLong;
            }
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
            if (ready > 0 && fds[1].revents != 0) {
                return Head::Ended;
            }
            const int got = Fill(0);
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
        long_target.emplace(head.substr(first_space + 1, last_space - first_space - 1));
        std::string rewritten = my_pending.substr(my_begin, first_space + 1);
        rewritten += kLongTargetStandIn;
        rewritten += my_pending.substr(my_begin + last_space);
        my_pending = std::move(rewritten);
        my_begin = 0;
        return Head::Ready;
    }

    /// Writes `bytes` as they are (an answer of the frame itself).
    bool Send(std::string_view bytes) { return WriteAll(bytes); }

    bool is_readable() const override { return HasBuffered() || PollOne(my_fd, POLLIN, my_read_ms) > 0; }

    bool is_writable() const override { return PollOne(my_fd, POLLOUT, my_write_ms) > 0; }

    /// Writes the answer to `req` itself, status and header fields of `res`
    /// first, then the body as `streamer` produces it in chunks; the answer
    /// the library then writes for this request is dropped. (The library's
    /// own chunked writer needs a server it has started itself.) A failure
    /// of the producer or of the connection can only cut the answer short:
    /// it is logged and the connection closes.
    void WriteStreamedAnswer(const httplib::Request& req, const httplib::Response& res,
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
                    if (bytes.empty()) {
                        return true;
                    }
                    char size[24];
                    const auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
                    ok = WriteAll(std::string_view(size, static_cast<std::size_t>(end - size))) && WriteAll("\r\n") &&
                         WriteAll(bytes) && WriteAll("\r\n");
                    sent += bytes.size();
                    return ok;
                });
                ok = ok && WriteAll("0\r\n\r\n");
            } catch (const std::exception& e) {
                logging::Print(std::string("streamed answer cut short: ") + e.what());
                ok = false;
            }
        }
        if (!ok || close) {
            t_close_connection = true;
        }
        my_swallow = true;
        // After a large answer, once the producer and what it holds are
        // gone, the memory they took goes back to the system at once instead
        // of staying in the arenas of the threads that used it, so
        // successive large answers do not add up. Purging walks every arena
        // under its lock, so small answers leave their memory for reuse.
        streamer = nullptr;
        if (sent >= kTrimAfterAnswerBytes) {
            ReturnFreeMemory();
        }
    }

    ssize_t read(char* ptr, size_t size) override {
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

    ssize_t write(const char* ptr, size_t size) override {
        if (my_swallow) {
            return static_cast<ssize_t>(size); // the answer was streamed already
        }
        if (PollOne(my_fd, POLLOUT, my_write_ms) <= 0) {
            return -1;
        }
        ssize_t n = 0;
        do {
            n = ::send(my_fd, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(my_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            ip = AddressText(address, port);
        }
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(my_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            ip = AddressText(address, port);
        }
    }

    socket_t socket() const override { return my_fd; }

private:
    // Appends what the socket has within `wait_ms`: 1 when bytes came, 0 on
    // a time-out, -1 at the end of the stream or on an error.
    int Fill(int wait_ms) {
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

    // Length of the buffered request head up to its blank line, or npos.
    std::size_t HeadEnd() const {
        const std::string_view pending(my_pending.data() + my_begin, my_pending.size() - my_begin);
        for (std::size_t i = pending.find('\n'); i != std::string_view::npos; i = pending.find('\n', i + 1)) {
            if (i + 1 < pending.size() && pending[i + 1] == '\n') return i + 2;
            if (i + 2 < pending.size() && pending[i + 1] == '\r' && pending[i + 2] == '\n') return i + 3;
        }
        return std::string_view::npos;
    }

    // Writes all of `bytes` within the write time-out per piece.
    bool WriteAll(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write(bytes.data(), bytes.size());
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    int my_fd;
    int my_wake_fd;
    int my_read_ms;
    int my_write_ms;
    std::string my_pending;
    std::size_t my_begin = 0;
    // Set once a streamed answer went out: the library's copy is dropped.
    bool my_swallow = false;
};

// The connection this thread serves.
thread_local SocketStream* t_stream = nullptr;

bool IsServerSetHeader(const std::string& name) {
    for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        if (name == own) return true;
    }
    return false;
}

// Answers without a content type get one from their first bytes.
std::string SniffContentType(const std::string& body) {
    const std::size_t probe = std::min<std::size_t>(body.size(), 512);
    const std::string_view head(body.data(), probe);
    if (head.find("<!DOCTYPE html") == 0 || head.find("<html") == 0) {
        return "text/html; charset=utf-8";
    }
    const bool text = std::none_of(head.begin(), head.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
    });
    return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

} // namespace

// cpp-httplib's request parsing and answer writing, with every request
// routed to one dispatch function. Requests without a body are answered from
// the pre-routing hook; those with one go through catch-all handlers that read
// the body first.
class HttpServer::Engine : public httplib::Server {
public:
    Engine(Dispatch dispatch, std::size_t max_body) : my_dispatch(std::move(dispatch)), my_max_body(max_body) {
        set_keep_alive_max_count(kKeepAliveMaxCount);
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!HasBodyHandler(req.method)) {
                // Such a request is answered without reading a body, so one
                // sent with it would be read as the next request.
                if (req.has_header("Transfer-Encoding") ||
                    (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
                    Refuse(res, 400, "400 bad request: a " + req.method + " request takes no body\n");
                    return HandlerResponse::Handled;
                }
                Answer(req, std::string(req.body), res);
                return HandlerResponse::Handled;
            }
            // HTTP/1.1 framing: a request with neither a length nor a
            // transfer coding has no body (it is not read until the client
            // closes).
            const bool has_length = req.has_header("Content-Length");
            const bool has_coding = req.has_header("Transfer-Encoding");
            if (has_coding && !IsChunked(req)) {
                Refuse(res, 400, "400 bad request: the only transfer coding taken is chunked\n");
                return HandlerResponse::Handled;
            }
            if (!has_coding && !has_length) {
                Answer(req, std::string(), res);
                return HandlerResponse::Handled;
            }
            if (!has_coding) {
                const std::string length = req.get_header_value("Content-Length");
                std::uint64_t bytes = 0;
                const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bytes);
                if (ec == std::errc::result_out_of_range || (ec == std::errc() && bytes > my_max_body)) {
                    Refuse(res, 413, TooLarge(my_max_body));
                    return HandlerResponse::Handled;
                }
                if (ec != std::errc() || end != length.data() + length.size()) {
                    Refuse(res, 400, "400 bad request: malformed Content-Length\n");
                    return HandlerResponse::Handled;
                }
            }
            return HandlerResponse::Unhandled;
        });
        const auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
            std::string body;
            bool too_large = false;
            if (req.is_multipart_form_data()) {
                // No route takes multipart bodies: read and drop it, so the
                // connection stays usable, up to the cap (a chunked one has
                // no length to refuse up front). Parts count with their
                // header fields.
                std::size_t taken = 0;
                const auto take = [&](std::size_t length) {
                    too_large = too_large || length > my_max_body - taken;
                    taken += too_large ? 0 : length;
                    return !too_large;
                };
                const bool read = reader(
                    [&](const httplib::MultipartFormData& part) {
                        return take(part.name.size() + part.filename.size() + part.content_type.size());
                    },
                    [&](const char*, std::size_t length) { return take(length); });
                if (!read && !too_large) {
                    Refuse(res, 400, "400 bad request: malformed multipart body\n");
                    return;
                }
            } else {
                reader([&](const char* data, std::size_t length) {
                    // A chunked body has no length to refuse up front.
                    if (length > my_max_body - body.size()) {
                        too_large = true;
                        return false;
                    }
                    body.append(data, length);
                    return true;
                });
            }
            if (too_large) {
                Refuse(res, 413, TooLarge(my_max_body));
                return;
            }
            Answer(req, std::move(body), res);
        };
        const auto with_body = [this](const httplib::Request& req, httplib::Response& res) {
            Answer(req, std::string(req.body), res);
        };
        // "[\s\S]*" rather than ".*": decoded paths may hold line feeds.
        const std::string any = "[\\s\\S]*";
        Post(any, with_reader);
        Put(any, with_reader);
        Patch(any, with_reader);
        Delete(any, with_reader);
        Delete(any, with_body);
    }

    bool Process(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
        return process_request(stream, close_connection, connection_closed, [](httplib::Request& req) {
            // Answers are the handlers' own: no byte ranges, no compression.
            req.ranges.clear();
            req.headers.erase("Range");
            req.headers.erase("Accept-Encoding");
        });
    }

private:
    static bool HasBodyHandler(const std::string& method) {
        return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    }

    void Answer(const httplib::Request& req, std::string body, httplib::Response& res) {
        common::Request request;
        request.method = req.method;
        request.path = req.path;
        request.request_uri = req.target;
        if (t_long_target != nullptr && req.target == kLongTargetStandIn) {
            request.request_uri = *t_long_target;
            request.path = httplib::detail::decode_url(
                request.request_uri.substr(0, request.request_uri.find('?')), false);
        }
        const auto question = request.request_uri.find('?');
        if (question != std::string::npos) {
            request.raw_query = request.request_uri.substr(question + 1);
        }
        request.protocol = req.version;
        for (const auto& [name, value] : req.headers) {
            if (!IsServerSetHeader(name)) {
                request.headers.Add(name, value);
            }
        }
        request.body = std::move(body);
        request.remote_addr = req.remote_addr;
        request.remote_port = req.remote_port;
        request.start = std::chrono::system_clock::now();

        common::ResponseWriter w;
        my_dispatch(w, request);

        res.status = w.Status() == 0 ? 200 : w.Status();
        for (const auto& [name, value] : w.Header().Fields()) {
            if (common::EqualFold(name, "Content-Length") || common::EqualFold(name, "Transfer-Encoding") ||
                common::EqualFold(name, "Connection")) {
                continue;
            }
            res.headers.emplace(name, value);
        }
        if (w.Streamed() && t_stream != nullptr) {
            t_stream->WriteStreamedAnswer(req, res, w.TakeStreamer());
            return;
        }
        res.body = w.TakeBody();
        if (!res.body.empty() && !res.has_header("Content-Type")) {
            res.headers.emplace("Content-Type", SniffContentType(res.body));
        }
    }

    Dispatch my_dispatch;
    std::size_t my_max_body;
};

HttpServer::HttpServer(Dispatch dispatch, HttpServerOptions options)
    : my_engine(std::make_unique<Engine>(std::move(dispatch), options.max_body_bytes)), my_options(options),
      my_pool(std::make_unique<GrowingTaskQueue>([&options] {
          GrowingTaskQueue::Options pool;
          pool.max_workers = options.max_workers;
          pool.max_queued = options.max_waiting_connections;
          return pool;
      }())) {
    my_engine->set_keep_alive_timeout(options.keep_alive_timeout.count());
    my_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (my_wake_fd < 0) {
        throw peltakit::util::sys::IoError("create an eventfd", "", errno);
    }
    my_return_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (my_return_fd < 0) {
        const int error = errno;
        ::close(my_wake_fd);
        throw peltakit::util::sys::IoError("create an eventfd", "", error);
    }
}

HttpServer::~HttpServer() {
    Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    my_pool.reset();
    if (my_listen_fd >= 0) {
        ::close(my_listen_fd);
    }
    ::close(my_wake_fd);
    ::close(my_return_fd);
}

std::string HttpServer::Listen(const std::string& host, const std::string& port_text) {
    const std::string address_text = host + ":" + port_text;
    const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                        std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(port_text) > 65535) {
        throw ListenError("listen tcp " + address_text + ": invalid port \"" + port_text + "\"");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_text)));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw ListenError("listen tcp " + address_text + ": invalid address");
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw ListenError("listen tcp " + address_text + ": socket: " + std::strerror(errno));
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        throw ListenError("listen tcp " + address_text + ": bind: " + std::strerror(error));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        throw ListenError("listen tcp " + address_text + ": listen: " + std::strerror(error));
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw ListenError("listen tcp " + address_text + ": getsockname: " + std::strerror(error));
    }
    my_listen_fd = fd;
    int port = 0;
    const std::string ip = AddressText(bound, port);
    return ip + ":" + std::to_string(port);
}

namespace {

// The connections the accepting thread holds until a request on them is
// readable, each until its deadline.
class WaitingConnections {
public:
    using Clock = std::chrono::steady_clock;

    explicit WaitingConnections(int epoll_fd) : my_epoll_fd(epoll_fd) {}

    // False when the connection cannot be watched.
    bool Add(int fd, Clock::time_point deadline) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (::epoll_ctl(my_epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            return false;
        }
        my_deadlines[fd] = my_by_deadline.emplace(deadline, fd);
        return true;
    }

    // Stops watching `fd`; false when it was not watched.
    bool Remove(int fd) {
        const auto it = my_deadlines.find(fd);
        if (it == my_deadlines.end()) {
            return false;
        }
        ::epoll_ctl(my_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        my_by_deadline.erase(it->second);
        my_deadlines.erase(it);
        return true;
    }

    // Milliseconds until the first deadline, -1 when none waits.
    int NextWait(Clock::time_point now) const {
        if (my_by_deadline.empty()) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(my_by_deadline.begin()->first - now);
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7fffffff));
    }

    // Removes and returns the connections whose deadline has passed.
    std::vector<int> TakeExpired(Clock::time_point now) {
        std::vector<int> expired;
        while (!my_by_deadline.empty() && my_by_deadline.begin()->first <= now) {
            expired.push_back(my_by_deadline.begin()->second);
            Remove(expired.back());
        }
        return expired;
    }

    std::vector<int> TakeAll() {
        std::vector<int> all;
        for (const auto& [fd, at] : my_deadlines) {
            all.push_back(fd);
        }
        for (const int fd : all) {
            Remove(fd);
        }
        return all;
    }

private:
    int my_epoll_fd;
    std::multimap<Clock::time_point, int> my_by_deadline;
    std::unordered_map<int, std::multimap<Clock::time_point, int>::iterator> my_deadlines;
};

} // namespace

void HttpServer::Serve() {
    {
        std::lock_guard<std::mutex> lock(my_mutex);
        if (my_shutting_down || my_listen_fd < 0) {
            return;
        }
        my_serving = true;
    }
    std::string failure;
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        failure = std::string("epoll_create1: ") + std::strerror(errno);
    }
    for (const int fd : {my_listen_fd, my_wake_fd, my_return_fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (failure.empty() && ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            failure = std::string("epoll_ctl: ") + std::strerror(errno);
        }
    }
    WaitingConnections waiting(epoll_fd);
    using Clock = WaitingConnections::Clock;
    const auto wait_for = [&](int fd, Clock::duration limit) {
        if (!waiting.Add(fd, Clock::now() + limit)) {
            CloseConnection(fd);
        }
    };
    bool woken = false;
    while (failure.empty() && !woken) {
        epoll_event events[64];
        const int n = ::epoll_wait(epoll_fd, events, 64, waiting.NextWait(Clock::now()));
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = std::string("epoll_wait: ") + std::strerror(errno);
            break;
        }
        for (int i = 0; i < n && failure.empty(); ++i) {
            const int fd = events[i].data.fd;
            if (fd == my_wake_fd) {
                woken = true;
            } else if (fd == my_return_fd) {
                std::uint64_t count = 0;
                (void)::read(my_return_fd, &count, sizeof count);
                std::vector<int> returned;
                {
                    std::lock_guard<std::mutex> lock(my_mutex);
                    returned.swap(my_returned);
                }
                for (const int connection : returned) {
                    wait_for(connection, my_options.keep_alive_timeout);
                }
            } else if (fd == my_listen_fd) {
                const int connection = ::accept4(my_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    const int error = errno;
                    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
                        error == EPROTO || error == EPERM) {
                        continue;
                    }
                    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                        // Out of descriptors or memory for now: wait a little and try again.
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    failure = std::string("accept: ") + std::strerror(error);
                    break;
                }
                // Answers go out in two writes (header, body): no delay between them.
                const int yes = 1;
                ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                {
                    std::lock_guard<std::mutex> lock(my_mutex);
                    ++my_connections;
                }
                wait_for(connection, my_options.head_timeout);
            } else if (waiting.Remove(fd)) {
                TakeWorker(fd);
            }
        }
        for (const int fd : waiting.TakeExpired(Clock::now())) {
            CloseConnection(fd);
        }
    }
    // Connections waiting for a request are idle: shutdown closes them.
    for (const int fd : waiting.TakeAll()) {
        CloseConnection(fd);
    }
    std::unique_lock<std::mutex> lock(my_mutex);
    std::vector<int> returned;
    returned.swap(my_returned);
    my_serving = false;
    lock.unlock();
    for (const int fd : returned) {
        CloseConnection(fd);
    }
    if (epoll_fd >= 0) {
        ::close(epoll_fd);
    }
    lock.lock();
    if (::close(my_listen_fd) != 0) {
        my_close_error = std::string("close listener: ") + std::strerror(errno);
    }
    my_listen_fd = -1;
    my_changed.notify_all();
    if (!failure.empty() && !my_shutting_down) {
        throw ServeError(failure);
    }
}

void HttpServer::TakeWorker(int fd) {
    if (!my_pool->TryEnqueue([this, fd] { HandleConnection(fd); })) {
        // Every worker is busy, no more may start (or none can) and the
        // waiting room is full: this connection is told so rather than kept
        // waiting.
        RefuseConnection(fd);
        std::lock_guard<std::mutex> lock(my_mutex);
        --my_connections;
        my_changed.notify_all();
    }
}

void HttpServer::ParkConnection(int fd) {
    {
        std::lock_guard<std::mutex> lock(my_mutex);
        if (my_serving && !my_shutting_down) {
            my_returned.push_back(fd);
            const std::uint64_t one = 1;
            if (::write(my_return_fd, &one, sizeof one) == sizeof one) {
                return;
            }
            my_returned.pop_back();
        }
    }
    CloseConnection(fd);
}

void HttpServer::CloseConnection(int fd) {
    ::close(fd);
    std::lock_guard<std::mutex> lock(my_mutex);
    --my_connections;
    my_changed.notify_all();
}

void HttpServer::RefuseConnection(int fd) {
    static const std::string kAnswer =
        PlainAnswer("503 Service Unavailable", "503 service unavailable: too many requests at once\n");
    (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    DrainBeforeClose(fd, kRefusedDrainMilliseconds, kRefusedDrainWaitMilliseconds);
    ::close(fd);
}

void HttpServer::HandleConnection(int fd) {
    bool keep = false;
    bool drain = false;
    {
        SocketStream stream(fd, my_wake_fd, my_options);
        for (;;) {
            // A connection between requests is idle: shutdown closes it.
            if (my_shutting_down) {
                break;
            }
            std::optional<std::string> long_target;
            const auto head = stream.PrepareHead(std::chrono::steady_clock::now() + my_options.head_timeout, long_target);
            if (head == SocketStream::Head::Ended) {
                break;
            }
            if (head == SocketStream::Head::Late) {
                if (stream.HasBuffered()) {
                    (void)stream.Send(PlainAnswer("408 Request Timeout",
                                                  "408 request timeout: the request head took longer than " +
                                                      std::to_string(my_options.head_timeout.count()) + " s\n"));
                    drain = true;
                }
                break;
            }
            t_long_target = long_target ? &*long_target : nullptr;
            bool closed = false;
            t_close_connection = false;
            t_drain_before_close = false;
            t_stream = &stream;
            const bool ok = my_engine->Process(stream, my_shutting_down.load(), closed);
            t_stream = nullptr;
            t_long_target = nullptr;
            const bool must_close = t_close_connection;
            drain = t_drain_before_close;
            t_close_connection = false;
            t_drain_before_close = false;
            if (!ok || closed || must_close) {
                break;
            }
            // The next request is served at once when it is here already;
            // otherwise the connection waits for it without a worker.
            if (!stream.HasBuffered() && PollOne(fd, POLLIN, 0) <= 0) {
                keep = true;
                break;
            }
        }
    }
    if (keep) {
        ParkConnection(fd);
        return;
    }
    if (drain) {
        DrainBeforeClose(fd, kDrainMilliseconds, kDrainMilliseconds);
    }
    CloseConnection(fd);
}

std::string HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(my_mutex);
        if (my_shutting_down) {
            return "";
        }
        my_shutting_down = true;
    }
    const std::uint64_t one = 1;
    if (::write(my_wake_fd, &one, sizeof one) < 0) {
        return std::string("wake connections: ") + std::strerror(errno);
    }
    std::unique_lock<std::mutex> lock(my_mutex);
    const bool ended = my_changed.wait_until(lock, deadline, [this] { return !my_serving && my_connections == 0; });
    if (!ended) {
        return "context deadline exceeded";
    }
    const std::string close_error = my_close_error;
    lock.unlock();
    my_pool->shutdown();
    return close_error;
}

} // namespace server::peltaserver
