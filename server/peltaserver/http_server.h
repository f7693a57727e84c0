#pragma once

#include "server/api/common/request.h"
#include "server/api/common/response_writer.h"
#include "server/peltaserver/http_listener.h"
#include "peltakit/util/sys/unique_fd.h"

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace server::peltaserver {

class GrowingTaskQueue;
class HttpEngine;

/// Accepting connections failed for a reason other than shutdown.
class ServeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpServerOptions {
    /// How long a request head (request line and header fields) may take
    /// from its first byte, and how long a new connection may wait before
    /// sending one; then the connection closes (after a 408 answer when part
    /// of a head came).
    std::chrono::seconds head_timeout{30};
    /// Longest wait for body bytes.
    std::chrono::seconds read_timeout{600};
    /// Longest wait for the client to take answer bytes.
    std::chrono::seconds write_timeout{10800};
    /// How long an idle connection waits for its next request.
    std::chrono::seconds keep_alive_timeout{5};
    /// The largest request body taken; a longer one is answered 413.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    /// The most connections served at once (one worker each).
    std::size_t max_workers = 256;
    /// The most connections with a request waiting for a busy worker, served
    /// in the order they came; one more is answered 503 at once.
    std::size_t max_waiting_connections = kDefaultMaxWaitingConnections;

    /// 256 MiB: the state of a dataset of 1,000,000 barcodes, posted back,
    /// takes about 100 MB; the body and the JSON read from it need up to
    /// about 9 times its size.
    static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{256} << 20;
    static constexpr std::size_t kDefaultMaxWaitingConnections = 4096;
};

/// The HTTP/1.1 server: cpp-httplib reads requests and writes answers, every
/// request is handed, with its body read, to one dispatch function (the
/// router), and the answer it leaves in the ResponseWriter is sent as a whole
/// once it returns.
///
/// Message framing: a body is read by its Content-Length or its chunked
/// transfer coding; a request with neither has no body and is answered at
/// once. A body beyond max_body_bytes is answered 413 without reading it
/// (chunked, multipart bodies included: as soon as it passes the cap),
/// another transfer coding 400; both close the connection.
///
/// A body sent with a request of a method that takes none is answered 400.
/// After a refused body the server still takes what the client sends for a
/// moment, so that it reads the refusal rather than a reset.
///
/// Every descriptor is opened close-on-exec (listening socket, connections,
/// wake-up events), so child processes hold none of them. A connection takes
/// a worker of a pool that grows with demand only once a request on it is
/// readable; until then, new and kept-alive connections wait in the
/// accepting thread.
///
/// The pieces: the listener (http_listener.h), each connection's stream and
/// state (http_stream.h), the request engine over cpp-httplib
/// (http_engine.h); this class runs the serving loop and its wait queue.
class HttpServer {
public:
    using Dispatch = std::function<void(api::common::ResponseWriter&, api::common::Request&)>;

    HttpServer(Dispatch dispatch, HttpServerOptions options);
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    /// Listens on TCP `host`:`port_text` (a decimal port; "0" lets the system
    /// choose) and returns the listener's address text, "127.0.0.1:8123".
    /// @throws ListenError naming the address and the reason.
    std::string Listen(const std::string& host, const std::string& port_text);

    /// Accepts connections until Shutdown; returns once shutdown has begun.
    /// @throws ServeError when accepting fails otherwise.
    void Serve();

    /// Stops accepting, closes idle connections and waits until the requests
    /// in progress have finished or `deadline` has passed. Returns "" when
    /// every connection ended, otherwise the error text ("context deadline
    /// exceeded"). Later calls return at once.
    std::string Shutdown(std::chrono::steady_clock::time_point deadline);

private:
    void HandleConnection(int fd);
    // Hands a readable connection to a worker, or refuses it.
    void TakeWorker(int fd);
    // Gives a kept-alive connection back to the accepting thread to wait
    // for its next request; closes it once shutdown has begun.
    void ParkConnection(int fd);
    void CloseConnection(int fd);
    // Answers 503 on a connection no worker can take, and closes it.
    static void RefuseConnection(int fd);

    std::unique_ptr<HttpEngine> my_engine;
    HttpServerOptions my_options;
    std::unique_ptr<GrowingTaskQueue> my_pool;
    int my_wake_fd = -1;
    // Signalled when a worker hands back a connection (my_returned).
    int my_return_fd = -1;
    std::atomic<bool> my_shutting_down{false};
    std::mutex my_mutex;
    std::condition_variable my_changed;
    // Set by Listen; Serve reads its descriptor once and closes it at the end.
    peltakit::util::sys::UniqueFd my_listener ABSL_GUARDED_BY(my_mutex);
    // Kept-alive connections handed back by workers, for the serving loop.
    std::vector<int> my_returned ABSL_GUARDED_BY(my_mutex);
    // Open connections: waiting, served or being refused.
    std::size_t my_connections ABSL_GUARDED_BY(my_mutex) = 0;
    bool my_serving ABSL_GUARDED_BY(my_mutex) = false;
    std::string my_close_error ABSL_GUARDED_BY(my_mutex);
};

} // namespace server::peltaserver
