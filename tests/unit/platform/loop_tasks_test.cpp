#include "platform/loop_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;

// Tasks never wait behind each other: each of these waits until all have
// started, which only completes when they run at the same time.
TEST(LoopTasks, EveryTaskRunsAtOnce) {
    constexpr int kTasks = 6;
    std::atomic<int> started{0}, finished{0};
    LoopTasks tasks;
    for (int i = 0; i < kTasks; ++i)
        tasks.start([&] {
            ++started;
            for (auto until = std::chrono::steady_clock::now() + 5s;
                 started < kTasks && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(1ms);
            if (started == kTasks) ++finished;
        });
    tasks.wait();
    EXPECT_EQ(finished, kTasks);
}

TEST(LoopTasks, IdleThreadsAreReused) {
    LoopTasks tasks;
    std::set<std::thread::id> ids;
    for (int i = 0; i < 5; ++i) {
        std::promise<std::thread::id> ran;
        tasks.start([&] { ran.set_value(std::this_thread::get_id()); });
        ids.insert(ran.get_future().get());
        std::this_thread::sleep_for(50ms);  // the thread is idle again
    }
    // One thread in the normal case; a stalled machine may need a second.
    EXPECT_LE(ids.size(), 2u);
}

TEST(LoopTasks, WaitLetsRunningTasksFinish) {
    std::atomic<bool> done{false};
    {
        LoopTasks tasks;
        std::promise<void> began;
        tasks.start([&] {
            began.set_value();
            std::this_thread::sleep_for(100ms);
            done = true;
        });
        began.get_future().wait();
        tasks.wait();
        EXPECT_TRUE(done);
        // Usable again after a wait.
        std::promise<void> again;
        tasks.start([&] { again.set_value(); });
        EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace wendaro::platform
