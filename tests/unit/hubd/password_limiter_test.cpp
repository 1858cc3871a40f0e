#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hubd/limiter.h"
#include "hubd/password.h"
#include "hubd/store_kinds.h"

namespace wendaro::hubd {
namespace {

// Small parameters keep the tests quick; the format is the same.
constexpr ScryptParams kFast{10, 8, 1};

TEST(Password, VerifiesTheRightPasswordOnly) {
    auto stored = HashPassword("correct horse", kFast);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->rfind("scrypt$10$8$1$", 0), 0u) << *stored;
    EXPECT_EQ(stored->find("correct horse"), std::string::npos);

    struct Case {
        const char* password;
        bool ok;
    } cases[] = {{"correct horse", true}, {"correct hors", false}, {"Correct horse", false}, {"", false},
                 {"correct horse ", false}};
    for (const auto& c : cases) {
        auto r = VerifyPassword(c.password, *stored);
        ASSERT_TRUE(r) << c.password;
        EXPECT_EQ(*r, c.ok) << c.password;
    }
}

TEST(Password, SaltMakesEveryHashDifferent) {
    auto a = HashPassword("same", kFast);
    auto b = HashPassword("same", kFast);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(*VerifyPassword("same", *a));
    EXPECT_TRUE(*VerifyPassword("same", *b));
}

TEST(Password, DefaultParametersAreStoredWithTheHash) {
    auto stored = HashPassword("pw");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rfind("scrypt$15$8$1$", 0), 0u);
    EXPECT_TRUE(*VerifyPassword("pw", *stored));
}

TEST(Password, MalformedOrAbsurdRecordsAreErrors) {
    auto good = *HashPassword("pw", kFast);
    auto salt = good.substr(14, 32);
    for (const std::string& bad : std::vector<std::string>{"", "plain", "bcrypt$10$8$1$" + salt + "$00",
                            "scrypt$30$8$1$" + salt + "$00", "scrypt$10$99$1$" + salt + "$00",
                            std::string("scrypt$10$8$1$zz$00"), "scrypt$10$8$1$" + salt + "$", "scrypt$10$8$1$" + salt})
        EXPECT_FALSE(VerifyPassword("pw", bad)) << bad;
}

using Clock = FailureLimiter::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

// One attempt for key that fails at t.
void failOnce(FailureLimiter& lim, const std::string& key, Clock::time_point t) {
    auto attempt = lim.reserve(key, t);
    ASSERT_TRUE(attempt) << key;
    attempt->failed(t);
}

// How long key is refused at t; nullopt when an attempt may go ahead (the
// attempt reserved to find out ends unchecked, changing nothing).
std::optional<Clock::duration> lockedFor(FailureLimiter& lim, const std::string& key, Clock::time_point t) {
    auto attempt = lim.reserve(key, t);
    if (attempt) return std::nullopt;
    EXPECT_FALSE(attempt.error().error) << attempt.error().error->message();
    return attempt.error().left;
}

// The limiter keeps its counts in the store: every case against both.
class FailureLimiterTest : public StoreKindTest {
protected:
    std::int64_t entries() { return store->LimiterEntries().value_or(-1); }
};

INSTANTIATE_TEST_SUITE_P(Stores, FailureLimiterTest, ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         StoreKindName);

TEST_P(FailureLimiterTest, LocksAfterTheLimitAndUnlocksAfterTheLockout) {
    FailureLimiter lim(*store, {3, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 2; ++i) failOnce(lim, "u", t0 + seconds(i));
    EXPECT_FALSE(lockedFor(lim, "u", t0 + seconds(3)));
    failOnce(lim, "u", t0 + seconds(10));
    auto left = lockedFor(lim, "u", t0 + seconds(70));
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, minutes(5) - seconds(60));
    EXPECT_FALSE(lockedFor(lim, "other", t0 + seconds(70)));
    EXPECT_FALSE(lockedFor(lim, "u", t0 + seconds(10) + minutes(5)));
    // The lock-out over, the count starts afresh.
    failOnce(lim, "u", t0 + minutes(6));
    EXPECT_FALSE(lockedFor(lim, "u", t0 + minutes(6)));
}

TEST_P(FailureLimiterTest, OldFailuresFallOutOfTheWindow) {
    FailureLimiter lim(*store, {3, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    failOnce(lim, "u", t0);
    failOnce(lim, "u", t0 + minutes(1));
    failOnce(lim, "u", t0 + minutes(11));  // a new window begins
    EXPECT_FALSE(lockedFor(lim, "u", t0 + minutes(11)));
    failOnce(lim, "u", t0 + minutes(12));
    failOnce(lim, "u", t0 + minutes(13));
    EXPECT_TRUE(lockedFor(lim, "u", t0 + minutes(13)));
}

TEST_P(FailureLimiterTest, SuccessClearsTheCount) {
    FailureLimiter lim(*store, {2, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    failOnce(lim, "u", t0);
    lim.reserve("u", t0)->succeeded();
    failOnce(lim, "u", t0 + seconds(1));
    EXPECT_FALSE(lockedFor(lim, "u", t0 + seconds(2)));
    EXPECT_EQ(entries(), 1);
}

TEST_P(FailureLimiterTest, AttemptsUnderWayCountBeforeTheirOutcome) {
    FailureLimiter lim(*store, {3, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    failOnce(lim, "u", t0);
    std::vector<FailureLimiter::Attempt> running;
    for (int i = 0; i < 2; ++i) {
        auto a = lim.reserve("u", t0);
        ASSERT_TRUE(a);
        running.push_back(std::move(*a));
    }
    // The limit is full while they run: refused for a whole lock-out.
    EXPECT_EQ(lockedFor(lim, "u", t0 + seconds(1)), minutes(5));
    // One ends unchecked: its place is free again, the failure stays.
    running.pop_back();
    auto again = lim.reserve("u", t0 + seconds(2));
    ASSERT_TRUE(again);
    again->failed(t0 + seconds(2));
    running.back().failed(t0 + seconds(3));
    EXPECT_EQ(lockedFor(lim, "u", t0 + seconds(3)), minutes(5));
    running.clear();
    EXPECT_EQ(entries(), 1);
}

TEST_P(FailureLimiterTest, TableStaysBoundedAndKeepsLiveLocks) {
    FailureLimiter lim(*store, {1, minutes(10), minutes(5)}, 4);
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    failOnce(lim, "locked", t0 + minutes(20));
    for (int i = 0; i < 3; ++i) failOnce(lim, "old" + std::to_string(i), t0);
    // Full; the stale entries make room first.
    failOnce(lim, "new", t0 + minutes(21));
    EXPECT_LE(entries(), 4);
    EXPECT_TRUE(lockedFor(lim, "locked", t0 + minutes(21)));
    EXPECT_TRUE(lockedFor(lim, "new", t0 + minutes(21)));
    for (int i = 0; i < 10; ++i) failOnce(lim, "flood" + std::to_string(i), t0 + minutes(22));
    EXPECT_LE(entries(), 4);
}

// Two store objects on one database stand for two hubs: failures through
// one lock the key at the other.
TEST_P(FailureLimiterTest, HubsOnOneStoreCountTogether) {
    auto second = open();
    ASSERT_TRUE(second);
    FailureLimiter here(*store, {3, minutes(10), minutes(5)});
    FailureLimiter there(*second, {3, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    failOnce(here, "u", t0);
    failOnce(there, "u", t0 + seconds(1));
    failOnce(here, "u", t0 + seconds(2));
    EXPECT_EQ(lockedFor(there, "u", t0 + seconds(3)), minutes(5) - seconds(1));
    // An attempt under way at one hub counts at the other.
    auto running = there.reserve("v", t0);
    ASSERT_TRUE(running);
    failOnce(here, "v", t0);
    failOnce(here, "v", t0);
    EXPECT_EQ(lockedFor(here, "v", t0 + seconds(1)), minutes(5));
}

// An attempt whose hub died before it was told no longer counts after a while.
TEST_P(FailureLimiterTest, AnAttemptNeverToldGoesStale) {
    FailureLimiter lim(*store, {1, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    // Reserved and, as though its hub had died, never told.
    auto lost = lim.reserve("u", t0);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lockedFor(lim, "u", t0 + minutes(1)), minutes(5));
    EXPECT_FALSE(lockedFor(lim, "u", t0 + FailureLimiter::kStalePending + seconds(1)));
}

TEST(HashSlots, RunsAtMostSlotsAtOnceAndGivesUpAfterTheWait) {
    for (unsigned slots : {1u, 3u}) {
        SCOPED_TRACE(slots);
        HashSlots gate(slots);
        std::atomic<int> running{0}, entered{0}, most{0}, done{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 12; ++i)
            threads.emplace_back([&] {
                auto r = gate.run(std::chrono::seconds(20), [&]() -> Result<int> {
                    int now = ++running;
                    ++entered;
                    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
                    // Stay until the gate has let in as many as it should,
                    // while enough are left to come.
                    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                    while (running < static_cast<int>(slots) && running + (12 - entered) >= static_cast<int>(slots) &&
                           std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    --running;
                    return 1;
                });
                if (r) done += *r;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(done, 12);
        EXPECT_EQ(most, static_cast<int>(slots));
    }
    HashSlots one(1);
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        (void)one.run(std::chrono::seconds(5), [&]() -> Result<int> {
            holding = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        });
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    auto busy = one.run(std::chrono::milliseconds(50), []() -> Result<int> { return 1; });
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    release = true;
    holder.join();
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is(ErrorKind::deadline));
    EXPECT_GE(DefaultHashSlots(), 1u);
}

}  // namespace
}  // namespace wendaro::hubd
