/*
 * Serves HTTP connections with one epoll loop and a pool of workers. Serve accepts connections and
 * holds each without a worker until it turns readable or its deadline passes; TakeWorker then
 * hands it to the pool, where HandleConnection answers requests and closes or parks it. Parked
 * connections go back to the loop through my_returned and an eventfd. my_mutex guards that list,
 * my_serving and my_connections, which rises at accept and falls when the connection is closed;
 * Shutdown waits for it to reach zero. Listen has to come before Serve, which returns at once
 * without a listener.
 */
#include "server/peltaserver/http_server.h"

#include "server/peltaserver/growing_task_queue.h"
#include "server/peltaserver/http_engine.h"
#include "server/peltaserver/http_stream.h"
#include "peltakit/util/sys/io_error.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace server::peltaserver {
namespace {

// How long a refused request may still send before its connection closes:
// taking it lets the client read the refusal instead of a reset.
constexpr int kDrainMilliseconds = 2000;
// The same for a connection refused before any worker took it: briefly,
// since the accepting thread waits meanwhile.
constexpr int kRefusedDrainMilliseconds = 200;
constexpr int kRefusedDrainWaitMilliseconds = 25;

} // namespace

HttpServer::HttpServer(Dispatch dispatch, HttpServerOptions options)
    : my_engine(std::make_unique<HttpEngine>(std::move(dispatch), options.max_body_bytes)), my_options(options),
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
        // The destructor does not run when a constructor throws, so the first eventfd is closed by
        // hand; errno is kept beforehand because close may change it.
        const int error = errno;
        ::close(my_wake_fd);
        throw peltakit::util::sys::IoError("create an eventfd", "", error);
    }
}

HttpServer::~HttpServer() {
    Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // The pool goes before the eventfds close, since its tasks use both: streams hold my_wake_fd
    // and ParkConnection writes to my_return_fd.
    my_pool.reset();
    ::close(my_wake_fd);
    ::close(my_return_fd);
}

std::string HttpServer::Listen(const std::string& host, const std::string& port_text) {
    Listener listener = ListenTcp(host, port_text);
    const std::lock_guard<std::mutex> lock(my_mutex);
    my_listener = std::move(listener.fd);
    return listener.address;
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
        // Tells connections from descriptors that carry no deadline, so Serve can use the result
        // to decide whether an event is for a waiting connection.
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
        // Rounds up so the loop does not spin just before a deadline: 0.4 ms left gives a wait of
        // 1, not 0. A deadline already past gives a negative count, clamped to 0, which makes
        // epoll_wait return at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(my_by_deadline.begin()->first - now);
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7fffffff));
    }

    // Removes and returns the connections whose deadline has passed.
    std::vector<int> TakeExpired(Clock::time_point now) {
        std::vector<int> expired;
        while (!my_by_deadline.empty() && my_by_deadline.begin()->first <= now) {
            // The descriptor is copied out first because Remove erases the very entry it is read
            // from.
            expired.push_back(my_by_deadline.begin()->second);
            Remove(expired.back());
        }
        return expired;
    }

    std::vector<int> TakeAll() {
        // Collects before removing, since Remove erases from the map being walked.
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
    // Points each descriptor at its entry in my_by_deadline, so Remove needs no search by time.
    // Multimap iterators stay valid while other entries come and go; both containers must change
    // together.
    std::unordered_map<int, std::multimap<Clock::time_point, int>::iterator> my_deadlines;
};

} // namespace

void HttpServer::Serve() {
    int listen_fd = -1;
    {
        // Checking for shutdown and setting my_serving under one lock means Shutdown either stops
        // the loop from starting or waits for it to end.
        std::lock_guard<std::mutex> lock(my_mutex);
        if (my_shutting_down || !my_listener.ok()) {
            return;
        }
        my_serving = true;
        listen_fd = my_listener.get();
    }
    std::string failure;
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        failure = std::string("epoll_create1: ") + std::strerror(errno);
    }
    // After a failure the remaining steps are skipped, but control still runs down to the cleanup
    // below, which closes the listener and wakes Shutdown.
    for (const int fd : {listen_fd, my_wake_fd, my_return_fd}) {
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
            if (errno == EINTR) {
                continue;
            }
            failure = std::string("epoll_wait: ") + std::strerror(errno);
            break;
        }
        // A wake-up does not cut the batch short: connections after it may still reach a worker,
        // which checks my_shutting_down before reading a request.
        for (int i = 0; i < n && failure.empty(); ++i) {
            const int fd = events[i].data.fd;
            if (fd == my_wake_fd) {
                woken = true;
            } else if (fd == my_return_fd) {
                // Reading resets the eventfd to zero and has to come before the swap. The other
                // way round, a connection parked between the two would have its signal wiped and
                // sit in my_returned until another one is parked.
                std::uint64_t count = 0;
                (void)::read(my_return_fd, &count, sizeof count);
                std::vector<int> returned;
                {
                    std::lock_guard<std::mutex> lock(my_mutex);
                    returned.swap(my_returned);
                }
                // Epoll is level-triggered here, so a request that arrived while the connection
                // was being parked is reported on the next wait.
                for (const int connection : returned) {
                    wait_for(connection, my_options.keep_alive_timeout);
                }
            } else if (fd == listen_fd) {
                const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    const int error = errno;
                    // The client may have gone between the event and the accept, or the call was
                    // interrupted; neither is a fault of the listener, so the loop goes on.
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
                    // Counted before anything can close it, because CloseConnection takes one off.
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
    // Taking the last parked connections and clearing my_serving happen under one lock. A worker
    // parking earlier is in this list; one parking later sees my_serving false and closes the
    // connection itself.
    std::unique_lock<std::mutex> lock(my_mutex);
    std::vector<int> returned;
    returned.swap(my_returned);
    my_serving = false;
    // CloseConnection locks my_mutex, which is not recursive.
    lock.unlock();
    for (const int fd : returned) {
        CloseConnection(fd);
    }
    if (epoll_fd >= 0) {
        ::close(epoll_fd);
    }
    lock.lock();
    if (!my_listener.Close()) {
        my_close_error = std::string("close listener: ") + std::strerror(errno);
    }
    my_changed.notify_all();
    // A failure during shutdown is dropped, since the loop was ending anyway.
    if (!failure.empty() && !my_shutting_down) {
        throw ServeError(failure);
    }
}

void HttpServer::TakeWorker(int fd) {
    // When TryEnqueue refuses, HandleConnection will not run for this descriptor, so it is closed
    // and taken off the count here.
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
            // The lock is still held, so the last entry is the one just added. Without a signal
            // the loop might not look at the list, so the connection is closed instead.
            my_returned.pop_back();
        }
    }
    CloseConnection(fd);
}

// Closes the descriptor before lowering the count, so a count of zero means that no counted
// connection is still open.
void HttpServer::CloseConnection(int fd) {
    ::close(fd);
    std::lock_guard<std::mutex> lock(my_mutex);
    --my_connections;
    my_changed.notify_all();
}

// Runs on the accepting thread, hence the send that does not block and the short drain. It leaves
// my_connections to its caller.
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
        // The stream lives in this inner block so that it is gone before the descriptor is parked
        // or closed; once parked, another worker may take it up.
        ConnectionStream stream(fd, my_wake_fd, my_options);
        for (;;) {
            // A connection between requests is idle: shutdown closes it.
            if (my_shutting_down) {
                break;
            }
            // Each request gets the full head_timeout from here, whatever time the connection
            // already spent waiting in Serve.
            const auto head = stream.PrepareHead(std::chrono::steady_clock::now() + my_options.head_timeout);
            if (head == ConnectionStream::Head::Ended) {
                break;
            }
            if (head == ConnectionStream::Head::Late) {
                // Only a client that had begun a head gets the 408; a silent one is simply closed.
                if (stream.HasBuffered()) {
                    (void)stream.Send(PlainAnswer("408 Request Timeout",
                                                  "408 request timeout: the request head took longer than " +
                                                      std::to_string(my_options.head_timeout.count()) + " s\n"));
                    drain = true;
                }
                break;
            }
            bool closed = false;
            const bool ok = my_engine->Process(stream, my_shutting_down.load(), closed);
            // Read after each request because the stream no longer exists when the drain is
            // decided.
            drain = stream.DrainsBeforeClose();
            if (!ok || closed || stream.ClosesAfterAnswer()) {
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
        // Only the first call does the work. Later ones, such as the destructor's after an
        // explicit Shutdown, return an empty text without waiting.
        if (my_shutting_down) {
            return "";
        }
        my_shutting_down = true;
    }
    // Serve does not read this eventfd, so it stays readable once written and can wake every
    // thread that polls it. The flag is set first, so whoever wakes finds it true.
    const std::uint64_t one = 1;
    if (::write(my_wake_fd, &one, sizeof one) < 0) {
        return std::string("wake connections: ") + std::strerror(errno);
    }
    std::unique_lock<std::mutex> lock(my_mutex);
    const bool ended = my_changed.wait_until(lock, deadline, [this] { return !my_serving && my_connections == 0; });
    // On a missed deadline the pool is left running, as stopping it could wait on a request still
    // in progress.
    if (!ended) {
        return "context deadline exceeded";
    }
    const std::string close_error = my_close_error;
    // Released before stopping the pool, because finishing workers may need my_mutex.
    lock.unlock();
    my_pool->shutdown();
    return close_error;
}

} // namespace server::peltaserver
