// The parking place of idle connections on real loopback sockets: what
// makes a socket reported, once per add, under its own key, to one of the
// threads waiting, and the wait's own ends (its time, a wake-up).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ready_poll.h"
#include "platform/tcp.h"
#include "tunnel/loopback.h"

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;
using testing::connectedPair;
using testing::SocketPair;

// The keys reported within ms, gathered over waits until one reports nothing.
std::vector<std::uint64_t> reported(ReadyPoll& poll, int ms) {
    std::vector<std::uint64_t> keys;
    for (;;) {
        std::uint64_t key = 0;
        int got = poll.wait(ms, key);
        EXPECT_GE(got, 0);
        if (got <= 0) break;
        keys.push_back(key);
        ms = 50;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(ReadyPoll, ReportsWhatMakesASocketReadableOnce) {
    struct Case {
        const char* what;
        std::function<void(SocketPair&)> act;
        bool everywhere;  // WSAPoll under Wine does not see our own shutdown
    } cases[] = {
        {"bytes arrive", [](SocketPair& p) { ASSERT_TRUE(p.dialled.writeAll("GET / HTTP/1.1\r\n")); }, true},
        {"the peer ends its side", [](SocketPair& p) { p.dialled.shutdownSend(); }, true},
        {"the peer closes", [](SocketPair& p) { p.dialled = TcpSocket(); }, true},
        {"our side is shut down", [](SocketPair& p) { p.accepted.abort(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (!c.everywhere) continue;
#endif
        ReadyPoll poll;
        ASSERT_TRUE(poll.open());
        auto pair = connectedPair();
        ASSERT_TRUE(poll.add(pair.accepted.native(), 7));
        EXPECT_EQ(reported(poll, 0), std::vector<std::uint64_t>{});
        c.act(pair);
        EXPECT_EQ(reported(poll, 2000), std::vector<std::uint64_t>{7});
        // Reported once: still readable, but no longer watched.
        EXPECT_EQ(reported(poll, 100), std::vector<std::uint64_t>{});
        // Added again, it is reported again at once, under its new key.
        ASSERT_TRUE(poll.add(pair.accepted.native(), 8));
        EXPECT_EQ(reported(poll, 2000), std::vector<std::uint64_t>{8});
    }
}

// Many sockets: those that turn readable are told apart by their keys, and
// the rest stay quiet.
TEST(ReadyPoll, TellsManySocketsApart) {
    ReadyPoll poll;
    ASSERT_TRUE(poll.open());
    constexpr std::uint64_t kCount = 64;
    std::vector<SocketPair> pairs;
    for (std::uint64_t i = 0; i < kCount; ++i) {
        pairs.push_back(connectedPair());
        ASSERT_TRUE(poll.add(pairs.back().accepted.native(), 1000 + i));
    }
    std::vector<std::uint64_t> want;
    for (std::uint64_t i = 0; i < kCount; i += 3) {
        ASSERT_TRUE(pairs[i].dialled.writeAll("x"));
        want.push_back(1000 + i);
    }
    EXPECT_EQ(reported(poll, 2000), want);
    EXPECT_EQ(reported(poll, 100), std::vector<std::uint64_t>{});
}

TEST(ReadyPoll, WaitEndsWithItsTimeOrAWakeUp) {
    ReadyPoll poll;
    ASSERT_TRUE(poll.open());
    auto pair = connectedPair();
    ASSERT_TRUE(poll.add(pair.accepted.native(), 1));
    std::uint64_t key = 0;
    auto start = Clock::now();
    EXPECT_EQ(poll.wait(100, key), 0);
    EXPECT_GE(Clock::now() - start, 90ms);

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        poll.wake();
    });
    start = Clock::now();
    EXPECT_EQ(poll.wait(10'000, key), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    waker.join();
    // Wake-ups before the waits end as many of them, and no more.
    poll.wake();
    poll.wake();
    EXPECT_EQ(poll.wait(10'000, key), 0);
    EXPECT_EQ(poll.wait(10'000, key), 0);
    start = Clock::now();
    EXPECT_EQ(poll.wait(100, key), 0);
    EXPECT_GE(Clock::now() - start, 90ms);
}

// Threads waiting at once: each ready socket goes to one of them, and each
// wake-up ends one wait.
TEST(ReadyPoll, EachSocketGoesToOneOfTheWaitingThreads) {
    ReadyPoll poll;
    ASSERT_TRUE(poll.open());
    constexpr int kThreads = 4, kSockets = 12;
    std::vector<SocketPair> pairs;
    for (int i = 0; i < kSockets; ++i) {
        pairs.push_back(connectedPair());
        ASSERT_TRUE(poll.add(pairs.back().accepted.native(), static_cast<std::uint64_t>(100 + i)));
    }
    std::mutex mu;
    std::vector<std::uint64_t> got;
    std::vector<std::thread> waiters;
    for (int t = 0; t < kThreads; ++t)
        waiters.emplace_back([&] {
            for (;;) {
                std::uint64_t key = 0;
                int n = poll.wait(10'000, key);
                if (n <= 0) return;  // woken: done
                std::lock_guard lk(mu);
                got.push_back(key);
            }
        });
    for (auto& p : pairs) ASSERT_TRUE(p.dialled.writeAll("x"));
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
        {
            std::lock_guard lk(mu);
            if (got.size() >= kSockets) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    for (int t = 0; t < kThreads; ++t) poll.wake();
    for (auto& w : waiters) w.join();
    std::sort(got.begin(), got.end());
    std::vector<std::uint64_t> want;
    for (int i = 0; i < kSockets; ++i) want.push_back(static_cast<std::uint64_t>(100 + i));
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace wendaro::platform
