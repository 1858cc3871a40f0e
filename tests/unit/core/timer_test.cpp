#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/timer.h"

namespace wendaro {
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

// Polls until fn() holds or the time is up.
template <class Fn>
bool eventually(Fn fn, Clock::duration limit = 2s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms))
        if (fn()) return true;
    return fn();
}

// A deadline expires at the time it was last armed for, however the pending
// timer entry was placed: re-arming later moves it (the early entry must not
// fire), re-arming earlier brings it forward, and disarming stops it.
TEST(TimerDeadline, ExpiresAtTheLastArmedTime) {
    struct Case {
        const char* what;
        std::vector<Clock::duration> arms;  // armed in turn, 20 ms apart
        bool disarmAtEnd;
        Clock::duration want;  // from the last arm; zero: never
    } cases[] = {
        // Times leave room for a loaded machine to oversleep the 20 ms.
        {"armed once", {60ms}, false, 60ms},
        {"armed again for later before the first is due", {120ms, 300ms}, false, 300ms},
        {"armed again for earlier", {1h, 50ms}, false, 50ms},
        {"armed three times, each later", {150ms, 150ms, 150ms}, false, 150ms},
        {"disarmed", {200ms}, true, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> fired{0};
        std::atomic<Clock::rep> at{0};
        timer::Deadline d([&] {
            at = Clock::now().time_since_epoch().count();
            ++fired;
        });
        Clock::time_point last;
        for (std::size_t i = 0; i < c.arms.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(20ms);
            last = Clock::now();
            d.arm(last + c.arms[i]);
        }
        if (c.disarmAtEnd) {
            EXPECT_FALSE(d.disarm());
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(fired.load(), 0);
            continue;
        }
        ASSERT_TRUE(eventually([&] { return fired.load() > 0; }));
        auto ran = Clock::time_point(Clock::duration(at.load()));
        EXPECT_GE(ran, last + c.want);
        EXPECT_LT(ran, last + c.want + 250ms);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(fired.load(), 1);
        EXPECT_TRUE(d.disarm());
        EXPECT_FALSE(d.disarm());  // told once
    }
}

// Armed and disarmed again and again, as around every socket call: it never
// fires while each call is short, and still fires for a call that stalls.
TEST(TimerDeadline, ManyShortArmsThenOneThatStalls) {
    std::atomic<int> fired{0};
    timer::Deadline d([&] { ++fired; });
    auto until = Clock::now() + 150ms;
    int rounds = 0;
    while (Clock::now() < until) {
        timer::Armed a(d, Clock::now() + 100ms);
        std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(a.reset());
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
    EXPECT_EQ(fired.load(), 0);
    timer::Armed stalled(d, Clock::now() + 30ms);
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    EXPECT_TRUE(stalled.reset());
}

// Destroying a deadline waits for its running callback, and no callback
// runs afterwards, even with a timer entry still pending.
TEST(TimerDeadline, DestroyedWhileExpiringOrPending) {
    std::atomic<bool> inside{false}, left{false};
    auto d = std::make_unique<timer::Deadline>([&] {
        inside = true;
        std::this_thread::sleep_for(50ms);
        left = true;
    });
    d->arm(Clock::now());
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    d.reset();
    EXPECT_TRUE(left.load());

    std::atomic<int> fired{0};
    d = std::make_unique<timer::Deadline>([&] { ++fired; });
    d->arm(Clock::now() + 200ms);
    d.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace wendaro
