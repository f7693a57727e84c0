/*
 * Runs tasks on threads started on demand, with one mutex over the task queue, the thread map and
 * the counters. TryEnqueue wakes an idle worker, starts one, or leaves the task waiting at the
 * limit; Work takes tasks from the front until shutdown or retirement. Tasks run and threads are
 * joined with the mutex released.
 */
#include "server/peltaserver/growing_task_queue.h"

#include <algorithm>
#include <system_error>

namespace server::peltaserver {

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

std::size_t GrowingTaskQueue::Workers() const {
    std::lock_guard<std::mutex> lock(my_mutex);
    return my_threads.size();
}

void GrowingTaskQueue::enqueue(std::function<void()> fn) { (void)TryEnqueue(std::move(fn)); }

bool GrowingTaskQueue::TryEnqueue(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(my_mutex);
    if (my_shutdown) {
        return false;
    }
    // Each queued task claims one idle worker, as a notified worker counts as idle until it has
    // the lock again. With 2 idle and 1 queued a wake-up is enough; with 2 queued another worker
    // is needed.
    if (my_tasks.size() >= my_idle) {
        // With 3 queued, 1 idle and 1 starting, one task counts as waiting. The min keeps the
        // unsigned subtraction from wrapping.
        if (my_threads.size() >= my_options.max_workers) {
            // Tasks that no idle or starting worker is about to take.
            if (my_tasks.size() - std::min(my_tasks.size(), my_idle + my_starting) >= my_options.max_queued) {
                return false;
            }
            my_tasks.push_back(std::move(fn));
            return true;
        }
        // The creator holds the lock until the thread is in the map, so a
        // worker never looks itself up before it is there.
        std::thread worker;
        // Starting the thread before touching the queue or counters means a failure leaves both
        // unchanged.
        try {
            worker = my_options.start_thread ? my_options.start_thread([this] { Work(); })
                                             : std::thread(&GrowingTaskQueue::Work, this);
        } catch (const std::system_error&) {
            return false;
        }
        const auto id = worker.get_id();
        my_threads.emplace(id, std::move(worker));
        ++my_starting;
        my_tasks.push_back(std::move(fn));
    } else {
        my_tasks.push_back(std::move(fn));
        my_wake.notify_one();
    }
    JoinRetired(lock);
    return true;
}

void GrowingTaskQueue::JoinRetired(std::unique_lock<std::mutex>& lock) {
    if (my_retired.empty()) {
        return;
    }
    // Taking the list under the lock ensures that no two callers join the same thread.
    std::vector<std::thread> retired = std::move(my_retired);
    my_retired.clear();
    lock.unlock();
    for (std::thread& t : retired) {
        t.join();
    }
    lock.lock();
}

void GrowingTaskQueue::Work() {
    std::unique_lock<std::mutex> lock(my_mutex);
    --my_starting;
    for (;;) {
        ++my_idle;
        const bool woken =
            my_wake.wait_for(lock, my_options.idle_limit, [this] { return !my_tasks.empty() || my_shutdown; });
        --my_idle;
        // Tasks are checked before shutdown, so the queue drains before workers end.
        if (!my_tasks.empty()) {
            std::function<void()> task = std::move(my_tasks.front());
            my_tasks.pop_front();
            lock.unlock();
            task();
            // Destroys the task's captures while unlocked, so their destructors may use the queue.
            task = nullptr;
            lock.lock();
            continue;
        }
        // Must precede retirement: shutdown empties my_threads, so the lookup below would find
        // nothing.
        if (my_shutdown) {
            return;
        }
        if (!woken && my_threads.size() > my_options.kept_workers) {
            // Retire: a thread cannot join itself, so hand it to the next caller.
            const auto it = my_threads.find(std::this_thread::get_id());
            my_retired.push_back(std::move(it->second));
            my_threads.erase(it);
            return;
        }
    }
}

void GrowingTaskQueue::shutdown() {
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> retired;
    {
        std::lock_guard<std::mutex> lock(my_mutex);
        my_shutdown = true;
        threads = std::move(my_threads);
        my_threads.clear();
        retired = std::move(my_retired);
        my_retired.clear();
    }
    // Workers need the mutex to finish, so the joins come after its release.
    my_wake.notify_all();
    for (auto& [id, t] : threads) {
        t.join();
    }
    for (std::thread& t : retired) {
        t.join();
    }
}

} // namespace server::peltaserver
