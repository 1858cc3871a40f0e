#include "node/loop_guard.h"

#include <gtest/gtest.h>

namespace wendaro::node {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    LoopGuard::Clock::time_point t = LoopGuard::Clock::time_point(1000s);
    std::function<LoopGuard::Clock::time_point()> fn() {
        return [this] { return t; };
    }
};

TEST(LoopGuard, AppliedContentIsNotSentBack) {
    FakeClock clock;
    LoopGuard g(nullptr, clock.fn());
    g.MarkApplying("h");
    g.FinishApplying("h", 7);
    EXPECT_FALSE(g.ShouldSend("h", 7));  // the write's own notice
    clock.t += 3s;
    EXPECT_FALSE(g.ShouldSend("h", 7));  // same sequence number, outside the 2 s window
    clock.t += 3s;
    EXPECT_TRUE(g.ShouldSend("h", 8));   // copied again by the user
    EXPECT_FALSE(g.ShouldSend("h", 9));  // already sent
}

TEST(LoopGuard, Windows) {
    FakeClock clock;
    LoopGuard g(nullptr, clock.fn());
    g.MarkApplying("p");
    EXPECT_FALSE(g.ShouldApply("p"));
    EXPECT_FALSE(g.ShouldSend("p", 0));  // pending write, notice before FinishApplying
    clock.t += 5s;                       // exactly the window: suppression over
    EXPECT_TRUE(g.ShouldApply("p"));

    LoopGuard g2(nullptr, clock.fn());
    g2.FinishApplying("a", 3);
    clock.t += 1999ms;
    EXPECT_FALSE(g2.ShouldSend("a", 4));  // within 2 s, another sequence number
    clock.t += 1ms;
    EXPECT_TRUE(g2.ShouldSend("a", 4));
}

TEST(LoopGuard, EmptyHashAndAlternation) {
    FakeClock clock;
    LoopGuard g(nullptr, clock.fn());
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

TEST(LoopGuard, ApplyingOtherContentClearsLastSent) {
    FakeClock clock;
    LoopGuard g(nullptr, clock.fn());
    EXPECT_TRUE(g.ShouldSend("mine", 1));
    g.MarkApplying("theirs");
    g.FinishApplying("theirs", 2);
    clock.t += 3s;
    EXPECT_TRUE(g.ShouldSend("mine", 3));  // copying the old content again goes out
}

TEST(LoopGuard, EventLogKeepsNewest30) {
    LoopGuard g;
    for (int i = 0; i < 31; ++i) g.AddEvent("send", "text", std::to_string(i));
    auto events = g.Events();
    ASSERT_EQ(events.size(), 30u);
    EXPECT_EQ(events.front().summary, "30");
    EXPECT_EQ(events.back().summary, "1");
    EXPECT_EQ(events.front().time.size(), 8u);
    EXPECT_EQ(g.NextSeq(), 1);
    EXPECT_EQ(g.NextSeq(), 2);
}

}  // namespace
}  // namespace wendaro::node
