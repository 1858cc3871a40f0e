#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"

namespace wendaro {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    auto bg = Context::background();
    EXPECT_FALSE(bg->done());
    EXPECT_EQ(bg->err().message(), "");
    EXPECT_FALSE(bg->deadline().has_value());
    EXPECT_FALSE(bg->remaining().has_value());
    EXPECT_TRUE(bg->sleepFor(1ms));
}

TEST(Context, CancelRunsCallbacksOnce) {
    auto ctx = Context::withCancel(Context::background());
    int calls = 0;
    auto reg = ctx->onDone([&] { ++calls; });
    EXPECT_FALSE(ctx->done());
    ctx->cancel();
    ctx->cancel();
    EXPECT_TRUE(ctx->done());
    EXPECT_EQ(ctx->err().message(), "context canceled");
    EXPECT_EQ(calls, 1);
    // Registering on an ended context runs the callback at once.
    auto late = ctx->onDone([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineExpires) {
    auto start = Clock::now();
    auto ctx = Context::withTimeout(Context::background(), 50ms);
    ASSERT_TRUE(ctx->remaining().has_value());
    EXPECT_LE(*ctx->remaining(), 50ms);
    std::atomic<bool> fired{false};
    auto reg = ctx->onDone([&] { fired = true; });
    ctx->wait();
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_LT(Clock::now() - start, 2s);
    // Callbacks run on the timer's thread, possibly just after wait returns.
    for (auto until = Clock::now() + 2s; !fired && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(fired);
    EXPECT_EQ(ctx->err().message(), "context deadline exceeded");
    EXPECT_EQ(*ctx->remaining(), Clock::duration::zero());
    // A deadline already in the past ends the context immediately.
    auto past = Context::withDeadline(Context::background(), Clock::now() - 1s);
    EXPECT_TRUE(past->done());
    EXPECT_EQ(past->err().message(), "context deadline exceeded");
}

TEST(Context, ChildrenFollowParents) {
    auto parent = Context::withCancel(Context::background());
    auto child = Context::withCancel(parent);
    auto grandchild = Context::withTimeout(child, 10s);
    auto sibling = Context::withCancel(parent);
    child->cancel();
    EXPECT_TRUE(grandchild->done());
    EXPECT_FALSE(parent->done());
    EXPECT_FALSE(sibling->done());
    parent->cancel();
    EXPECT_TRUE(sibling->done());
    EXPECT_EQ(sibling->err().message(), "context canceled");
    // A child of an ended parent starts ended.
    EXPECT_TRUE(Context::withTimeout(parent, 1h)->done());
}

TEST(Context, ChildDeadlineIsTheEarlier) {
    auto now = Clock::now();
    auto parent = Context::withDeadline(Context::background(), now + 60ms);
    auto later = Context::withDeadline(parent, now + 1h);
    auto sooner = Context::withDeadline(parent, now + 20ms);
    EXPECT_EQ(*later->deadline(), now + 60ms);
    EXPECT_EQ(*sooner->deadline(), now + 20ms);
    sooner->wait();
    EXPECT_FALSE(parent->done());
    later->wait();
    EXPECT_EQ(later->err().message(), "context deadline exceeded");
    EXPECT_TRUE(parent->done());
}

TEST(Context, ResetRegistrationNeverRuns) {
    auto ctx = Context::withCancel(Context::background());
    bool ran = false;
    auto reg = ctx->onDone([&] { ran = true; });
    reg.reset();
    ctx->cancel();
    EXPECT_FALSE(ran);
    // Moving a registration keeps one live handle.
    bool moved = false;
    auto ctx2 = Context::withCancel(Context::background());
    Context::Registration a = ctx2->onDone([&] { moved = true; });
    Context::Registration b = std::move(a);
    a.reset();
    ctx2->cancel();
    EXPECT_TRUE(moved);
}

TEST(Context, ResetWaitsForARunningCallback) {
    auto ctx = Context::withCancel(Context::background());
    std::atomic<bool> started{false}, finished{false};
    auto reg = ctx->onDone([&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::thread t([&] { ctx->cancel(); });
    while (!started) std::this_thread::yield();
    reg.reset();
    EXPECT_TRUE(finished);
    t.join();
}

TEST(Context, SleepEndsEarlyOnCancel) {
    auto ctx = Context::withCancel(Context::background());
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        ctx->cancel();
    });
    auto start = Clock::now();
    EXPECT_FALSE(ctx->sleepFor(10s));
    EXPECT_LT(Clock::now() - start, 5s);
    t.join();
    EXPECT_TRUE(Context::withCancel(Context::background())->sleepFor(5ms));
}

TEST(Context, DestroyedChildLeavesParentClean) {
    auto parent = Context::withCancel(Context::background());
    for (int i = 0; i < 1000; ++i) {
        auto c = Context::withTimeout(parent, 1h);
        EXPECT_FALSE(c->done());
    }
    parent->cancel();
    EXPECT_TRUE(parent->done());
}

}  // namespace
}  // namespace wendaro
