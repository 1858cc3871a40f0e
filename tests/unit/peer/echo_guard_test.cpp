// What the echo guard lets through: a peer's content is not sent back, the
// same content is not sent twice.
#include "peer/echo_guard.h"

#include <gtest/gtest.h>

namespace wendaro::peer {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    EchoGuard::Clock::time_point t = EchoGuard::Clock::time_point(1000s);
    std::function<EchoGuard::Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

TEST(EchoGuard, AppliedContentIsNotSentBack) {
    FakeClock clock;
    EchoGuard g(clock.fn());
    g.MarkApplying("h");
    g.FinishApplying("h", 7);
    EXPECT_FALSE(g.ShouldSend("h", 7));  // the write's own notice
    clock.t += 3s;
    EXPECT_FALSE(g.ShouldSend("h", 7));  // same sequence number, outside the 2 s window
    clock.t += 3s;
    EXPECT_TRUE(g.ShouldSend("h", 8));   // copied again by the user
    EXPECT_FALSE(g.ShouldSend("h", 9));  // already sent
}

TEST(EchoGuard, Windows) {
    FakeClock clock;
    EchoGuard g(clock.fn());
    g.MarkApplying("p");
    EXPECT_FALSE(g.ShouldApply("p"));
    EXPECT_FALSE(g.ShouldSend("p", 0));  // pending write, notice before FinishApplying
    clock.t += 5s;                       // exactly the window: suppression over
    EXPECT_TRUE(g.ShouldApply("p"));

    EchoGuard g2(clock.fn());
    g2.FinishApplying("a", 3);
    clock.t += 1999ms;
    EXPECT_FALSE(g2.ShouldSend("a", 4));  // within 2 s, another sequence number
    clock.t += 1ms;
    EXPECT_TRUE(g2.ShouldSend("a", 4));
}

TEST(EchoGuard, EmptyHashAndAlternation) {
    FakeClock clock;
    EchoGuard g(clock.fn());
    EXPECT_FALSE(g.ShouldSend("", 1));
    EXPECT_FALSE(g.ShouldApply(""));
    EXPECT_TRUE(g.ShouldSend("x", 1));
    EXPECT_FALSE(g.ShouldSend("x", 2));
    EXPECT_TRUE(g.ShouldSend("y", 3));
    EXPECT_TRUE(g.ShouldSend("x", 4));  // alternating contents each go out
    g.ResetSent();
    EXPECT_TRUE(g.ShouldSend("x", 5));

    // A failed apply forgets the applied content.
    g.MarkApplying("z");
    g.FinishApplying("", 0);
    EXPECT_TRUE(g.ShouldApply("z"));
}

TEST(EchoGuard, ApplyingOtherContentClearsLastSent) {
    FakeClock clock;
    EchoGuard g(clock.fn());
    EXPECT_TRUE(g.ShouldSend("mine", 1));
    g.MarkApplying("theirs");
    g.FinishApplying("theirs", 2);
    clock.t += 3s;
    EXPECT_TRUE(g.ShouldSend("mine", 3));  // copying the old content again goes out
}

TEST(EchoGuard, SequenceNumbersCountUp) {
    EchoGuard g;
    EXPECT_EQ(g.NextSeq(), 1);
    EXPECT_EQ(g.NextSeq(), 2);
}

}  // namespace
}  // namespace wendaro::peer
