#include "platform/lookup_within.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;

// A lookup that answers only when the test lets it, like a resolver that
// hangs; it must still be able to end after the caller stopped waiting.
struct SlowLookup {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = release->get_future().share();
    std::string operator()() const {
        gate.wait();
        return "answer";
    }
};

TEST(LookupWithin, AnswersWhenTheLookupDoes) {
    auto r = lookupWithin([] { return std::string("fast"); }, Clock::now() + 5s, Context::background());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "fast");
}

TEST(LookupWithin, GivesUpAtTheDeadlineOrWhenTheContextEnds) {
    {
        SCOPED_TRACE("deadline");
        SlowLookup slow;
        auto ctx = Context::withCancel(nullptr);
        auto start = Clock::now();
        auto r = lookupWithin(slow, start + 200ms, ctx);
        EXPECT_FALSE(r.has_value());
        EXPECT_FALSE(ctx->done());
        EXPECT_GE(Clock::now() - start, 200ms);
        EXPECT_LT(Clock::now() - start, 3s);
        slow.release->set_value();  // the abandoned lookup ends on its own
    }
    {
        SCOPED_TRACE("cancel");
        SlowLookup slow;
        auto ctx = Context::withCancel(nullptr);
        std::thread canceller([&] {
            std::this_thread::sleep_for(100ms);
            ctx->cancel();
        });
        auto start = Clock::now();
        auto r = lookupWithin(slow, start + 30s, ctx);
        canceller.join();
        EXPECT_FALSE(r.has_value());
        EXPECT_TRUE(ctx->done());
        EXPECT_LT(Clock::now() - start, 3s);
        slow.release->set_value();
    }
    {
        SCOPED_TRACE("cancelled before the lookup starts");
        auto ctx = Context::withCancel(nullptr);
        ctx->cancel();
        bool ran = false;
        auto r = lookupWithin([&ran] { return ran = true; }, Clock::now() + 5s, ctx);
        EXPECT_FALSE(r.has_value());
        EXPECT_FALSE(ran);
    }
}

}  // namespace
}  // namespace wendaro::platform
