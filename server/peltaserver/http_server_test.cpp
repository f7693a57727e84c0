#include "server/peltaserver/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace server::peltaserver {
namespace {

using namespace std::chrono_literals;

/// An HttpServer on 127.0.0.1 serving from a thread of its own; every request
/// is answered 200 with "<method> <body size>", after `gate` when one is set.
class ServedServer {
public:
    explicit ServedServer(HttpServerOptions options, std::shared_future<void> gate = {})
        : my_server(
              [this, gate](api::common::ResponseWriter& w, api::common::Request& r) {
                  ++my_requests;
                  if (gate.valid()) {
                      gate.wait();
                  }
                  w.Write(r.method + " " + std::to_string(r.body.size()));
              },
              options) {
        const std::string address = my_server.Listen("127.0.0.1", "0");
        my_port = std::stoi(address.substr(address.find(':') + 1));
        my_thread = std::thread([this] { my_server.Serve(); });
    }
    ~ServedServer() {
        my_server.Shutdown(std::chrono::steady_clock::now() + 5s);
        my_thread.join();
    }

    int port() const { return my_port; }
    int Requests() const { return my_requests; }

private:
    std::atomic<int> my_requests{0};
    HttpServer my_server;
    int my_port = 0;
    std::thread my_thread;
};

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

/// What the server sends until it closes the connection, or until nothing
/// came for `quiet` (a connection kept open).
std::string ReadUntilClosed(int fd, std::chrono::milliseconds quiet = 30s) {
    std::string out;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string Head(const std::string& method, const std::string& fields) {
    return method + " /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

TEST(HttpServer, BodiesAreFramedByLengthOrChunksAndCapped) {
    HttpServerOptions options;
    options.max_body_bytes = 1000;
    ServedServer server(options);
    struct Case {
        const char* name;
        std::string request;
        std::string status;
        std::string body;
    };
    const std::string chunk_500 = "1f4\r\n" + std::string(500, 'a') + "\r\n";
    const auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    const std::string multipart = "Transfer-Encoding: chunked\r\nContent-Type: multipart/form-data; boundary=xx\r\n";
    const std::string part_head = chunk("--xx\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n");
    const std::string part_end = chunk("\r\n--xx--\r\n") + "0\r\n\r\n";
    const std::vector<Case> cases = {
        // No length, no coding: no body, answered at once (not after the
        // read time-out, which would be the 30 s wait below and more).
        {"POST without a length", Head("POST", "Connection: close\r\n"), "HTTP/1.1 200", "POST 0"},
        {"length", Head("POST", "Content-Length: 3\r\nConnection: close\r\n") + "abc", "HTTP/1.1 200", "POST 3"},
        {"length at the cap", Head("POST", "Content-Length: 1000\r\nConnection: close\r\n") + std::string(1000, 'b'),
         "HTTP/1.1 200", "POST 1000"},
        {"length beyond the cap", Head("POST", "Content-Length: 1001\r\n"), "HTTP/1.1 413",
         "the body holds more than 1000 bytes"},
        {"huge length", Head("PUT", "Content-Length: 99999999999999999999999\r\n"), "HTTP/1.1 413", "more than 1000"},
        {"chunked", Head("POST", "Transfer-Encoding: chunked\r\nConnection: close\r\n") + chunk_500 + "0\r\n\r\n",
         "HTTP/1.1 200", "POST 500"},
        {"chunked beyond the cap",
         Head("POST", "Transfer-Encoding: chunked\r\n") + chunk_500 + chunk_500 + chunk_500 + "0\r\n\r\n",
         "HTTP/1.1 413", "more than 1000"},
        {"another coding", Head("POST", "Transfer-Encoding: gzip\r\n"), "HTTP/1.1 400", "chunked"},
        {"malformed length", Head("POST", "Content-Length: 12x\r\n"), "HTTP/1.1 400", "Content-Length"},
        // A body on a method that takes none would be read as the next request.
        {"GET with a body", Head("GET", "Content-Length: 31\r\n") + Head("DELETE", ""), "HTTP/1.1 400",
         "a GET request takes no body"},
        {"HEAD with chunks", Head("HEAD", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", "HTTP/1.1 400",
         "Connection: close"},
        {"GET with an empty length", Head("GET", "Content-Length: 0\r\nConnection: close\r\n"), "HTTP/1.1 200",
         "GET 0"},
        {"chunked multipart beyond the cap",
         Head("POST", multipart) + part_head + chunk_500 + chunk_500 + chunk_500 + part_end, "HTTP/1.1 413",
         "more than 1000"},
        {"chunked multipart within the cap",
         Head("POST", multipart + "Connection: close\r\n") + part_head + chunk_500 + part_end, "HTTP/1.1 200",
         "POST 0"},
        {"malformed multipart", Head("POST", multipart) + chunk("no boundary here") + "0\r\n\r\n", "HTTP/1.1 400",
         "multipart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = Connect(server.port());
        Send(fd, c.request);
        // Refused bodies close the connection; the others were asked to.
        const std::string answer = ReadUntilClosed(fd);
        ::close(fd);
        EXPECT_EQ(answer.substr(0, c.status.size()), c.status) << answer;
        EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    }

    // A bodiless POST on a kept-alive connection: the next request on it is
    // read as a request, not as the first one's body.
    const int fd = Connect(server.port());
    Send(fd, Head("POST", "") + Head("GET", "Connection: close\r\n"));
    const std::string both = ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_NE(both.find("POST 0"), std::string::npos) << both;
    EXPECT_NE(both.find("GET 0"), std::string::npos) << both;
}

TEST(HttpServer, ABodyBeyondTheCapSentInFullStillGetsTheRefusal) {
    HttpServerOptions options;
    options.max_body_bytes = 1000;
    ServedServer server(options);
    // The client sends the whole body before it reads: the server takes it
    // rather than resetting the connection, and the 413 arrives.
    const int fd = Connect(server.port());
    std::string request = Head("POST", "Content-Length: 32000000\r\n");
    request.resize(request.size() + 32000000, 'z');
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(rest.empty()) << "the server reset the connection";
    const std::string answer = ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
}

TEST(HttpServer, SilentAndSlowConnectionsHoldNoWorkerBeyondTheHeadDeadline) {
    HttpServerOptions options;
    options.max_workers = 1;
    options.max_waiting_connections = 1;
    options.head_timeout = 1s;
    ServedServer server(options);
    // Connections that send nothing wait without a worker, and close at
    // the deadline.
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(Connect(server.port()));
    }
    const int served = Connect(server.port());
    Send(served, Head("GET", "Connection: close\r\n"));
    const std::string answer = ReadUntilClosed(served, 5s);
    ::close(served);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;

    // A head trickled a byte at a time is cut off at the deadline, not
    // kept as long as each byte comes within the read time-out.
    const int slow = Connect(server.port());
    const std::string head = Head("GET", "");
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    pollfd p{slow, POLLIN, 0};
    while (sent < head.size() - 1 && std::chrono::steady_clock::now() - start < 5s && ::poll(&p, 1, 100) == 0) {
        Send(slow, head.substr(sent++, 1));
    }
    const std::string late = ReadUntilClosed(slow, 5s);
    ::close(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(late.substr(0, 12), "HTTP/1.1 408") << late;
    EXPECT_NE(late.find("request head took longer than 1 s"), std::string::npos) << late;

    for (const int fd : silent) {
        EXPECT_EQ(ReadUntilClosed(fd, 5s), "");
        ::close(fd);
    }
    EXPECT_EQ(server.Requests(), 1);
}

TEST(HttpServer, ConnectionsBeyondTheWorkersWaitTheirTurnAndOnlyAFullWaitIsAnswered503) {
    HttpServerOptions options;
    options.max_workers = 1;
    options.max_waiting_connections = 2;
    std::promise<void> release;
    ServedServer server(options, release.get_future().share());
    // The one worker is held by a request that waits for the gate.
    const int busy = Connect(server.port());
    Send(busy, Head("GET", "Connection: close\r\n"));
    while (server.Requests() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    // Two more wait for it; the one after them finds the wait full.
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(Connect(server.port()));
        Send(waiting.back(), Head("GET", "Connection: close\r\n"));
    }
    std::this_thread::sleep_for(100ms);
    const int refused = Connect(server.port());
    Send(refused, Head("GET", "Connection: close\r\n"));
    const std::string answer = ReadUntilClosed(refused);
    ::close(refused);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
    EXPECT_NE(answer.find("too many requests at once"), std::string::npos) << answer;
    EXPECT_EQ(server.Requests(), 1);
    release.set_value();
    for (const int fd : {busy, waiting[0], waiting[1]}) {
        const std::string served = ReadUntilClosed(fd);
        ::close(fd);
        EXPECT_EQ(served.substr(0, 12), "HTTP/1.1 200") << served;
    }
    EXPECT_EQ(server.Requests(), 3);
}

TEST(HttpServer, ShutdownEndsConnectionsStillSendingTheirHead) {
    // A head that has begun is not a request in progress: shutdown does
    // not wait for its deadline.
    HttpServer server([](api::common::ResponseWriter& w, api::common::Request&) { w.Write("x"); }, HttpServerOptions{});
    const std::string address = server.Listen("127.0.0.1", "0");
    std::thread serving([&] { server.Serve(); });
    const int fd = Connect(std::stoi(address.substr(address.find(':') + 1)));
    Send(fd, "GET /x HTTP/1.1\r\nHost: 127.");
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Shutdown(start + 10s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    serving.join();
    EXPECT_EQ(ReadUntilClosed(fd, 5s), "");
    ::close(fd);
}

TEST(HttpServer, StreamedAnswersGoOutInChunks) {
    // "/big" streams 300 pieces, "/broken" fails after its first piece.
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        expected += std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\n";
    }
    HttpServer server(
        [](api::common::ResponseWriter& w, api::common::Request& r) {
            w.Header().Set("Content-Type", "text/plain");
            if (r.path == "/small") {
                w.Write("small");
                return;
            }
            const bool broken = r.path == "/broken";
            w.StreamBody([broken](const api::common::BodySink& sink) {
                for (int i = 0; i < 300; ++i) {
                    if (broken && i == 1) {
                        throw std::runtime_error("lost the data");
                    }
                    if (!sink(std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\n")) {
                        return;
                    }
                }
            });
        },
        HttpServerOptions{});
    const std::string address = server.Listen("127.0.0.1", "0");
    const int port = std::stoi(address.substr(address.find(':') + 1));
    std::thread serving([&] { server.Serve(); });

    // An independent reader of the chunked coding, on one kept-alive
    // connection: the streamed answer, then a plain one.
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const auto big = client.Get("/big");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(big->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(big->body, expected);
    const auto small = client.Get("/small");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "small");

    // A producer that fails once the answer has begun can only cut it short.
    const int fd = Connect(port);
    Send(fd, Head("GET", "").replace(4, 2, "/broken"));
    const std::string cut = ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(cut.substr(0, 15), "HTTP/1.1 200 OK") << cut;
    EXPECT_EQ(cut.find("0\r\n\r\n"), std::string::npos) << "no last chunk";

    server.Shutdown(std::chrono::steady_clock::now() + 5s);
    serving.join();
}

TEST(HttpServer, RequestLinesBeyondTheParsersLimitReachTheRouterWhole) {
    HttpServer server([](api::common::ResponseWriter& w,
                         api::common::Request& r) { w.Write(r.request_uri + "|" + r.path + "|" + r.raw_query); },
                      HttpServerOptions{});
    const std::string address = server.Listen("127.0.0.1", "0");
    const int port = std::stoi(address.substr(address.find(':') + 1));
    std::thread serving([&] { server.Serve(); });

    // Two requests on one connection: a long target, then a short one that
    // must not see the first one's target.
    const std::string query = "q=" + std::string(20000, 'v');
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const auto long_answer = client.Get("/a%20b?" + query);
    ASSERT_TRUE(long_answer);
    EXPECT_EQ(long_answer->status, 200);
    // Compared whole; only the start is shown when it differs.
    const std::string want = "/a%20b?" + query + "|/a b|" + query;
    EXPECT_TRUE(long_answer->body == want)
        << long_answer->body.substr(0, 60) << " (" << long_answer->body.size() << " bytes)";
    const auto short_answer = client.Get("/c?x=1");
    ASSERT_TRUE(short_answer);
    EXPECT_EQ(short_answer->body, "/c?x=1|/c|x=1");

    // Connections served at the same time each see their own long targets.
    std::vector<std::thread> clients;
    std::atomic<int> mismatches{0};
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client own("127.0.0.1", port);
            own.set_keep_alive(true);
            for (int i = 0; i < 40; ++i) {
                const std::string own_query = "q=" + std::string(9000 + 100 * c + i, static_cast<char>('a' + c));
                const auto answer = own.Get("/t" + std::to_string(c) + "?" + own_query);
                const std::string own_want =
                    "/t" + std::to_string(c) + "?" + own_query + "|/t" + std::to_string(c) + "|" + own_query;
                if (!answer || answer->body != own_want) {
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(mismatches, 0);

    EXPECT_EQ(server.Shutdown(std::chrono::steady_clock::now() + 5s), "");
    serving.join();
}

} // namespace
} // namespace server::peltaserver
