#pragma once

#include <absl/base/thread_annotations.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace server::peltaserver {

/// A task queue whose worker pool grows with demand: a task that finds no
/// idle worker gets a new one, so long requests (re-clustering, differential
/// expression) never keep the others waiting. Workers idle for longer than
/// `idle_limit` end, down to `kept_workers`. Once `max_workers` are alive
/// and busy, up to `max_queued` tasks wait and run in the order they came.
class GrowingTaskQueue : public httplib::TaskQueue {
public:
    struct Options {
        /// Idle workers kept however long they wait.
        std::size_t kept_workers = 8;
        /// How long a worker beyond kept_workers waits for a task before it ends.
        std::chrono::milliseconds idle_limit{60000};
        /// The most workers alive at once.
        std::size_t max_workers = 256;
        /// The most tasks waiting for a worker once max_workers are busy.
        std::size_t max_queued = 0;
        /// Starts a worker thread running its argument; empty: std::thread.
        /// May throw std::system_error, as std::thread does when the system
        /// has no thread to give.
        std::function<std::thread(std::function<void()>)> start_thread;
    };

    GrowingTaskQueue() : GrowingTaskQueue(Options{}) {}
    explicit GrowingTaskQueue(Options options) : my_options(options) {}
    GrowingTaskQueue(const GrowingTaskQueue&) = delete;
    GrowingTaskQueue& operator=(const GrowingTaskQueue&) = delete;
    /// Shuts down if that has not happened yet.
    ~GrowingTaskQueue() override;

    /// Runs `fn` on an idle worker, or on a new one when none is idle.
    /// When no worker is idle and max_workers are alive, `fn` waits its turn
    /// behind the tasks queued before it. Returns false, and drops `fn`,
    /// after shutdown, when max_queued tasks wait already, or when a new
    /// worker is needed and cannot be started.
    bool TryEnqueue(std::function<void()> fn);

    /// TryEnqueue, its answer ignored.
    void enqueue(std::function<void()> fn) override;

    /// Lets the queued tasks finish, then ends and joins every worker.
    void shutdown() override;

    /// Workers alive now.
    std::size_t Workers() const;

private:
    void Work();
    void JoinRetired(std::unique_lock<std::mutex>& lock);

    Options my_options;
    mutable std::mutex my_mutex;
    std::condition_variable my_wake;
    std::deque<std::function<void()>> my_tasks ABSL_GUARDED_BY(my_mutex);
    std::map<std::thread::id, std::thread> my_threads ABSL_GUARDED_BY(my_mutex);
    std::vector<std::thread> my_retired ABSL_GUARDED_BY(my_mutex);
    std::size_t my_idle ABSL_GUARDED_BY(my_mutex) = 0;
    // Workers started that have not looked for a task yet.
    std::size_t my_starting ABSL_GUARDED_BY(my_mutex) = 0;
    bool my_shutdown ABSL_GUARDED_BY(my_mutex) = false;
};

} // namespace server::peltaserver
