/*
 * Answers HTTP requests on the loopback address from one background thread, choosing the kind of
 * answer by the request path. The constructor sets up the listening socket and the port before it
 * starts the thread, so a URL is usable as soon as the object exists. The thread waits on both the
 * socket and a pipe, reads one request head, notes its Range header and replies before taking the
 * next connection. The noted ranges are shared with the calling thread under a lock. The
 * destructor writes to the pipe, joins the thread and only then closes the descriptors.
 */
#include "peltakit/testing/ranged_http_server.h"

#include "peltakit/util/sys/io_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace peltakit::testing {
namespace {

// send may take only part of the data, so the loop moves on by what was taken: if 4096 of 10000
// bytes go out, the next call offers the remaining 5904.
void SendAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and by default end the whole test process.
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return; // the client went away: fine for an answer it stopped reading
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void SendText(int fd, const std::string& text) { SendAll(fd, text.data(), text.size()); }

std::string Lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/// The value of header `name` in a request, "" when absent.
std::string Header(const std::string& request, const std::string& name) {
    // Lowering keeps the length, so a position found in the copy is valid in the request, and the
    // value is returned in its original case.
    const std::string lower = Lower(request);
    // The leading line break ties the name to the start of a line, so looking for "Range" does not
    // match "If-Range".
    const std::string key = "\r\n" + Lower(name) + ":";
    const std::size_t at = lower.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = request.find_first_not_of(' ', at + key.size());
    const std::size_t end = request.find("\r\n", begin);
    return request.substr(begin, end - begin);
}

} // namespace

RangedHttpServer::RangedHttpServer(std::vector<std::uint8_t> file) : my_file(std::move(file)) {
    my_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (my_listen_fd < 0 || ::pipe(my_wake_fds) != 0) {
        throw util::sys::IoError("start", "the test server", errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    // The calls must run in this order. getsockname then overwrites addr with the port the system
    // picked in place of the 0 set above.
    if (::bind(my_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(my_listen_fd, 16) != 0 ||
        ::getsockname(my_listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw util::sys::IoError("listen for", "the test server", errno);
    }
    my_port = ntohs(addr.sin_port);
    // Started last, because Serve uses the socket and the pipe. Clients may connect even before
    // the thread runs, since the listening socket queues them.
    my_thread = std::thread([this] { Serve(); });
}

RangedHttpServer::~RangedHttpServer() {
    const char stop = 1;
    if (::write(my_wake_fds[1], &stop, 1) < 0) {
        // the thread also ends when the pipe closes
    }
    if (my_thread.joinable()) {
        // The join must come before the closes: Serve still uses these descriptors, and after it
        // no lock is needed to read my_stalled.
        my_thread.join();
    }
    for (int fd : my_stalled) {
        ::close(fd);
    }
    ::close(my_listen_fd);
    ::close(my_wake_fds[0]);
    ::close(my_wake_fds[1]);
}

std::string RangedHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(my_port) + path;
}

std::vector<std::string> RangedHttpServer::Ranges() const {
    std::lock_guard<std::mutex> guard(my_lock);
    // Returns a copy made under the lock, so the caller can go through it while the thread adds
    // further entries.
    return my_ranges;
}

void RangedHttpServer::Serve() {
    for (;;) {
        // The wait has no time limit, so the pipe is what wakes an idle server when it has to
        // stop.
        pollfd fds[2] = {{my_listen_fd, POLLIN, 0}, {my_wake_fds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The stop signal is looked at before the socket, so a connection still waiting at that
        // moment is not answered.
        if (fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(my_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Read the request head (no request here has a body).
        std::string request;
        char buffer[4096];
        // A blank line ends the request head. The size limit keeps a client that never sends one
        // from growing the string without end.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd in{fd, POLLIN, 0};
            // Waits at most 2000 ms for each piece, not for the whole head. As one thread serves
            // all connections, a silent client would otherwise block the others.
            if (::poll(&in, 1, 2000) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        Answer(fd, request);
    }
}

void RangedHttpServer::Answer(int fd, const std::string& request) {
    // The path lies between the first two spaces: "GET /partial HTTP/1.1" has them at 3 and 12,
    // which gives the 8 characters "/partial". With fewer than two spaces the path is empty.
    const std::size_t space = request.find(' ');
    const std::size_t space2 = request.find(' ', space + 1);
    const std::string path =
        space == std::string::npos || space2 == std::string::npos ? "" : request.substr(space + 1, space2 - space - 1);
    const std::string range = Header(request, "Range");
    {
        // Recorded before anything is sent, so a client that has its answer finds its range in
        // Ranges(). The inner block releases the lock before the slow sends.
        std::lock_guard<std::mutex> guard(my_lock);
        my_ranges.push_back(range);
    }
    if (path == "/stall") {
        my_stalled.push_back(fd); // closed when the server stops
        return;
    }
    if (path == "/redirect" || path == "/redirect-ftp") {
        // A client that follows the redirect opens a new connection, so "/redirect" leaves two
        // entries in my_ranges.
        const std::string target = path == "/redirect" ? "/partial" : "ftp://127.0.0.1:1/fragments";
        SendText(fd,
                 "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(fd);
        return;
    }
    if (path == "/whole") {
        // The Range header is ignored here: the status is 200 and the length is that of the whole
        // file.
        SendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(my_file.size()) + "\r\nConnection: close\r\n\r\n");
        SendAll(fd, my_file.data(), my_file.size());
        ::close(fd);
        return;
    }

    // "bytes=<first>-<last>", last inclusive and clamped to the file.
    std::uint64_t first = 0;
    // For an empty file size() - 1 would wrap to a huge number. With 0 the check below still
    // answers 416, because first is not below the size.
    std::uint64_t last = my_file.empty() ? 0 : my_file.size() - 1;
    if (range.rfind("bytes=", 0) == 0) {
        const std::size_t dash = range.find('-');
        // For "bytes=100-199" the dash is at 9, so first is 100 and last 199; a file of 150 bytes
        // clamps last to 149. "bytes=100-" keeps last at the end of the file, and no Range header
        // selects the whole file.
        first = std::stoull(range.substr(6, dash - 6));
        if (dash + 1 < range.size()) {
            last = std::min<std::uint64_t>(last, std::stoull(range.substr(dash + 1)));
        }
    }
    if (first > last || first >= my_file.size()) {
        SendText(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(fd);
        return;
    }
    // Both ends are inclusive, hence the + 1: 100 to 149 is 50 bytes.
    const std::size_t count = static_cast<std::size_t>(last - first + 1);
    const std::string content_range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                      "/" + std::to_string(my_file.size()) + "\r\n";
    const std::uint8_t* slice = my_file.data() + first;

    if (path == "/multipart") {
        const std::string boundary = "3d6b6a416f9b5";
        const std::string head =
            "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" + content_range + "\r\n";
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        SendText(fd, "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + boundary +
                         "\r\nContent-Length: " + std::to_string(head.size() + count + tail.size()) +
                         "\r\nConnection: close\r\n\r\n");
        SendText(fd, head);
        SendAll(fd, slice, count);
        SendText(fd, tail);
    } else if (path == "/no-type") {
        SendText(fd, "HTTP/1.1 206 Partial Content\r\n" + content_range + "Content-Length: " + std::to_string(count) +
                         "\r\nConnection: close\r\n\r\n");
        SendAll(fd, slice, count);
    } else if (path == "/oversized") {
        // Content-Length includes these 4194304 extra bytes while Content-Range still names only
        // the range, so the two disagree. A client may hang up midway, which SendAll accepts.
        const std::vector<std::uint8_t> junk(std::size_t{4} << 20, 'x');
        SendText(fd, "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n" + content_range +
                         "Content-Length: " + std::to_string(count + junk.size()) + "\r\nConnection: close\r\n\r\n");
        SendAll(fd, slice, count);
        SendAll(fd, junk.data(), junk.size());
    } else if (path == "/partial") {
        SendText(fd, "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n" + content_range +
                         "Content-Length: " + std::to_string(count) + "\r\nConnection: close\r\n\r\n");
        SendAll(fd, slice, count);
    } else {
        // Reached only after the range check, so an unknown path with an unsatisfiable range gets
        // 416 instead of 404.
        SendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(fd);
}

} // namespace peltakit::testing
