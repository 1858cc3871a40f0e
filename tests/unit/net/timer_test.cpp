#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "net/timer.h"

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;

// The timer thread sleeps until the earliest entry; cancelling that entry
// frees it while the thread waits on its time (the sanitizer lane caught a
// wait that read the freed time on waking).
TEST(Timer, CancellingTheEntryTheThreadWaitsOnIsSafe) {
    std::atomic<int> fired{0};
    for (int i = 0; i < 200; ++i) {
        auto id = timer::schedule(Clock::now() + 1h, [&] { ++fired; });
        std::this_thread::sleep_for(50us);  // let the thread start waiting on it
        EXPECT_TRUE(timer::cancel(id));
    }
    EXPECT_EQ(fired.load(), 0);
}

TEST(Timer, RunsDueCallbacksInTimeOrder) {
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> left{3};
    auto now = Clock::now();
    for (int i : {3, 1, 2})
        timer::schedule(now + i * 10ms, [&, i] {
            std::lock_guard lk(mu);
            order.push_back(i);
            --left;
        });
    for (int i = 0; i < 500 && left.load() > 0; ++i) std::this_thread::sleep_for(2ms);
    std::lock_guard lk(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, CancelAfterRunningReportsFalse) {
    std::atomic<bool> ran{false};
    auto id = timer::schedule(Clock::now(), [&] { ran = true; });
    for (int i = 0; i < 500 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ran.load());
    EXPECT_FALSE(timer::cancel(id));
}

}  // namespace
}  // namespace wendaro::net
