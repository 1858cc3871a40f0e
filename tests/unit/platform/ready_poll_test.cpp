// The parking place of idle connections on real loopback sockets: what
// makes a socket reported, once per add, under its own key, and the wait's
// own ends (its time, a wake-up).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
        std::vector<std::uint64_t> got;
        EXPECT_TRUE(poll.wait(ms, got));
        if (got.empty()) break;
        keys.insert(keys.end(), got.begin(), got.end());
        ms = 50;
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(ReadyPoll, ReportsWhatMakesASocketReadableOnce) {
    struct Case {
        const char* what;
        std::function<void(SocketPair&)> act;
    } cases[] = {
        {"bytes arrive", [](SocketPair& p) { ASSERT_TRUE(p.dialled.writeAll("GET / HTTP/1.1\r\n")); }},
        {"the peer ends its side", [](SocketPair& p) { p.dialled.shutdownSend(); }},
        {"the peer closes", [](SocketPair& p) { p.dialled = TcpSocket(); }},
        {"our side is shut down", [](SocketPair& p) { p.accepted.abort(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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

// Many sockets: those that turn readable are told apart by their keys, a
// removed one is not reported, and the rest stay quiet.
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
    poll.remove(pairs[1].accepted.native());
    pairs[1].dialled = TcpSocket();
    EXPECT_EQ(reported(poll, 2000), want);
    EXPECT_EQ(reported(poll, 100), std::vector<std::uint64_t>{});
}

TEST(ReadyPoll, WaitEndsWithItsTimeOrAWakeUp) {
    ReadyPoll poll;
    ASSERT_TRUE(poll.open());
    auto pair = connectedPair();
    ASSERT_TRUE(poll.add(pair.accepted.native(), 1));
    std::vector<std::uint64_t> got;
    auto start = Clock::now();
    EXPECT_TRUE(poll.wait(100, got));
    EXPECT_TRUE(got.empty());
    EXPECT_GE(Clock::now() - start, 90ms);

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        poll.wake();
    });
    start = Clock::now();
    EXPECT_TRUE(poll.wait(10'000, got));
    EXPECT_LT(Clock::now() - start, 5s);
    waker.join();
    EXPECT_TRUE(got.empty());
    // A wake-up before the wait ends the next one.
    poll.wake();
    start = Clock::now();
    EXPECT_TRUE(poll.wait(10'000, got));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace wendaro::platform
