#include "server/peltaserver/growing_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace server::peltaserver {
namespace {

TEST(GrowingTaskQueue, BlockedTasksNeverKeepOthersWaiting) {
    // Far more tasks than processors, each waiting until all have started: a
    // pool of fixed size would never finish.
    constexpr int kTasks = 96;
    GrowingTaskQueue queue;
    std::atomic<int> started{0};
    std::promise<void> all_started;
    std::shared_future<void> go = all_started.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i) {
        queue.enqueue([&] {
            if (++started == kTasks) {
                all_started.set_value();
            }
            go.wait();
            ++finished;
        });
    }
    ASSERT_EQ(go.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queue.shutdown();
    EXPECT_EQ(finished.load(), kTasks);
    EXPECT_EQ(queue.Workers(), 0u);
    queue.enqueue([&] { ++finished; }); // ignored after shutdown
    EXPECT_EQ(finished.load(), kTasks);
}

TEST(GrowingTaskQueue, IdleWorkersBeyondTheKeptOnesEnd) {
    GrowingTaskQueue::Options options;
    options.kept_workers = 2;
    options.idle_limit = std::chrono::milliseconds(50);
    GrowingTaskQueue queue(options);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i) {
        queue.enqueue([&] {
            ++started;
            go.wait();
        });
    }
    while (started < 6) {
        std::this_thread::yield();
    }
    EXPECT_EQ(queue.Workers(), 6u);
    release.set_value();
    for (int i = 0; i < 200 && queue.Workers() > 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(queue.Workers(), 2u);
    // Work still runs on the workers that stayed.
    std::promise<int> done;
    queue.enqueue([&] { done.set_value(7); });
    EXPECT_EQ(done.get_future().get(), 7);
}

TEST(GrowingTaskQueue, RefusesTasksBeyondItsCapAndWhenNoThreadStarts) {
    GrowingTaskQueue::Options options;
    options.max_workers = 2;
    GrowingTaskQueue queue(options);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(queue.TryEnqueue([&] {
            go.wait();
            ++ran;
        }));
    }
    // Both workers busy, none more allowed: refused, not queued.
    EXPECT_FALSE(queue.TryEnqueue([&] { ran += 100; }));
    release.set_value();
    queue.shutdown();
    EXPECT_EQ(ran.load(), 2);

    // With room to wait, tasks beyond the busy workers run once one is
    // free, in the order they came; one beyond that room is refused.
    GrowingTaskQueue::Options waiting;
    waiting.max_workers = 1;
    waiting.max_queued = 2;
    GrowingTaskQueue bounded(waiting);
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::mutex order_mutex;
    std::string order;
    const auto task = [&](char name) {
        return [&, name] {
            opened.wait();
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(name);
        };
    };
    EXPECT_TRUE(bounded.TryEnqueue(task('a')));
    EXPECT_TRUE(bounded.TryEnqueue(task('b')));
    EXPECT_TRUE(bounded.TryEnqueue(task('c')));
    EXPECT_FALSE(bounded.TryEnqueue(task('d')));
    EXPECT_EQ(bounded.Workers(), 1u);
    open.set_value();
    bounded.shutdown();
    EXPECT_EQ(order, "abc");

    // A system that has no thread to give: refused, and the queue stays usable.
    GrowingTaskQueue::Options failing;
    bool fail = true;
    failing.start_thread = [&](std::function<void()> body) {
        if (fail) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    };
    GrowingTaskQueue starved(failing);
    EXPECT_FALSE(starved.TryEnqueue([] {}));
    EXPECT_EQ(starved.Workers(), 0u);
    fail = false;
    std::promise<int> done;
    EXPECT_TRUE(starved.TryEnqueue([&] { done.set_value(3); }));
    EXPECT_EQ(done.get_future().get(), 3);
}

} // namespace
} // namespace server::peltaserver
