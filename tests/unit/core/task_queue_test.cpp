#include "core/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace wendaro {
namespace {

using namespace std::chrono_literals;

TEST(TaskQueue, RunsTasksInOrderAndDrains) {
    TaskQueue q;
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i) q.post([&ran, i] { ran.push_back(i); });
    q.drain();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    q.drain();  // nothing pending: returns at once
}

TEST(TaskQueue, CloseWaitsForTheRunningTaskAndDropsTheRest) {
    TaskQueue q;
    std::promise<void> started;
    std::atomic<bool> release{false}, finished{false}, dropped{true};
    q.post([&] {
        started.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
    });
    q.post([&] { dropped = false; });
    started.get_future().wait();
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    q.close();
    EXPECT_TRUE(finished);  // close returned only after the running task
    EXPECT_TRUE(dropped);   // the queued one never ran
    releaser.join();
    bool late = false;
    q.post([&] { late = true; });
    q.drain();
    q.close();
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace wendaro
