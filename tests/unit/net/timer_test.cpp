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

// The thread is woken only for a callback due before it would wake by
// itself; every callback still runs on time, whatever it was waiting for.
TEST(Timer, CallbacksRunOnTimeWhateverTheThreadWaitsFor) {
    struct Case {
        const char* what;
        Clock::duration waitingOn;  // the entry the thread sleeps until
        bool cancelIt;
        Clock::duration due;
    } cases[] = {
        {"due before the entry the thread waits on", 1h, false, 30ms},
        {"due after it", 20ms, false, 50ms},
        {"due after it, which is then cancelled", 40ms, true, 60ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = Clock::now();
        auto first = timer::schedule(start + c.waitingOn, [] {});
        std::this_thread::sleep_for(5ms);  // the thread waits on it now
        std::atomic<bool> fired{false};
        std::atomic<Clock::rep> at{0};
        auto id = timer::schedule(start + c.due, [&] {
            at = Clock::now().time_since_epoch().count();
            fired = true;
        });
        if (c.cancelIt) {
            EXPECT_TRUE(timer::cancel(first));
        }
        for (int i = 0; i < 1000 && !fired.load(); ++i) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(fired.load());
        auto ran = Clock::time_point(Clock::duration(at.load()));
        EXPECT_GE(ran, start + c.due);
        EXPECT_LT(ran, start + c.due + 250ms);  // not held up until the other entry
        EXPECT_FALSE(timer::cancel(id));
        if (!c.cancelIt) timer::cancel(first);
    }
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
