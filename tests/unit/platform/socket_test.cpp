// The native socket calls under net/ and the tunnels, on real loopback
// sockets: error texts, a look at a socket without reading it, and the
// watcher's poll set.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/socket_poll.h"
#include "platform/tcp.h"
#include "tunnel/loopback.h"

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;
using testing::connectedPair;

TEST(GoErrorWords, LowersTheFirstWordAndDropsTheFullStop) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"Connection refused", "connection refused"},
        {"No connection could be made because the target machine actively refused it.\r\n",
         "no connection could be made because the target machine actively refused it"},
        {"I/O error", "I/O error"},  // an acronym keeps its capitals
        {"EOF", "EOF"},
        {"already lower.", "already lower"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(goErrorWords(c.in), c.want) << c.in;
}

TEST(LookAtSocket, TellsQuietFromBytesFromAPeerThatLeft) {
    auto quiet = connectedPair();
    for (bool hangUpOnly : {false, true})
        EXPECT_EQ(lookAtSocket(quiet.accepted.native(), 0ms, hangUpOnly).state, SocketState::quiet);

    auto bytes = connectedPair();
    ASSERT_TRUE(bytes.dialled.writeAll("x"));
    EXPECT_EQ(lookAtSocket(bytes.accepted.native(), 1000ms, false).state, SocketState::readable);
    // Waiting for a hang-up, the byte is reported, and still there to read.
    const auto look = lookAtSocket(bytes.accepted.native(), 50ms, true);
    EXPECT_EQ(look.state, SocketState::readable);
    EXPECT_EQ(look.first, 'x');
    EXPECT_EQ(testing::readExactly(bytes.accepted, 1), "x");

    for (bool hangUpOnly : {false, true}) {
        SCOPED_TRACE(hangUpOnly ? "waiting for a hang-up" : "waiting for bytes");
        auto left = connectedPair();
        left.dialled = TcpSocket();
        EXPECT_EQ(lookAtSocket(left.accepted.native(), 1000ms, hangUpOnly).state, SocketState::gone);
    }
}

TEST(SocketPoll, WakesForAWakeUpAndForAPeerLeaving) {
    SocketPoll poll;
    ASSERT_TRUE(poll.open());
    auto pair = connectedPair();
    poll.clear();
    poll.add(pair.accepted.native(), SocketPoll::Event::hangUp);
    EXPECT_EQ(poll.wait(0), 0);

    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        poll.wake();
    });
    const auto start = Clock::now();
    EXPECT_EQ(poll.wait(10'000), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    waker.join();

    // Bytes end a wait for a hang-up only where the system cannot wait for
    // the hang-up alone; they always end a wait for bytes.
    ASSERT_TRUE(pair.dialled.writeAll("next request"));
    EXPECT_EQ(poll.wait(100), SocketPoll::seesHangUpAlone() ? 0 : 1);
    poll.clear();
    poll.add(pair.accepted.native(), SocketPoll::Event::hangUpOrBytes);
    EXPECT_EQ(poll.wait(1000), 1);
    EXPECT_TRUE(poll.ready(0));

    auto other = connectedPair();
    poll.clear();
    poll.add(other.accepted.native(), SocketPoll::Event::hangUp);
    poll.add(pair.accepted.native(), SocketPoll::Event::hangUp);
    pair.dialled = TcpSocket();
    ASSERT_EQ(poll.wait(1000), 1);
    EXPECT_FALSE(poll.ready(0));
    EXPECT_TRUE(poll.ready(1));
}

}  // namespace
}  // namespace wendaro::platform
