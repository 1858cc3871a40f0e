#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubd/limiter.h"
#include "hubd/password.h"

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

TEST(FailureLimiter, LocksAfterTheLimitAndUnlocksAfterTheLockout) {
    FailureLimiter lim({3, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 2; ++i) lim.failure("u", t0 + seconds(i));
    EXPECT_FALSE(lim.lockedFor("u", t0 + seconds(3)));
    lim.failure("u", t0 + seconds(10));
    auto left = lim.lockedFor("u", t0 + seconds(70));
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, minutes(5) - seconds(60));
    EXPECT_FALSE(lim.lockedFor("other", t0 + seconds(70)));
    EXPECT_FALSE(lim.lockedFor("u", t0 + seconds(10) + minutes(5)));
    // The lock-out over, the count starts afresh.
    lim.failure("u", t0 + minutes(6));
    EXPECT_FALSE(lim.lockedFor("u", t0 + minutes(6)));
}

TEST(FailureLimiter, OldFailuresFallOutOfTheWindow) {
    FailureLimiter lim({3, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    lim.failure("u", t0);
    lim.failure("u", t0 + minutes(1));
    lim.failure("u", t0 + minutes(11));  // a new window begins
    EXPECT_FALSE(lim.lockedFor("u", t0 + minutes(11)));
    lim.failure("u", t0 + minutes(12));
    lim.failure("u", t0 + minutes(13));
    EXPECT_TRUE(lim.lockedFor("u", t0 + minutes(13)));
}

TEST(FailureLimiter, SuccessClearsTheCount) {
    FailureLimiter lim({2, minutes(10), minutes(5)});
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    lim.failure("u", t0);
    lim.success("u");
    lim.failure("u", t0 + seconds(1));
    EXPECT_FALSE(lim.lockedFor("u", t0 + seconds(2)));
}

TEST(FailureLimiter, TableStaysBoundedAndKeepsLiveLocks) {
    FailureLimiter lim({1, minutes(10), minutes(5)}, 4);
    auto t0 = Clock::time_point{} + std::chrono::hours(1);
    lim.failure("locked", t0 + minutes(20));
    for (int i = 0; i < 3; ++i) lim.failure("old" + std::to_string(i), t0);
    // Full; the stale entries make room first.
    lim.failure("new", t0 + minutes(21));
    EXPECT_LE(lim.size(), 4u);
    EXPECT_TRUE(lim.lockedFor("locked", t0 + minutes(21)));
    EXPECT_TRUE(lim.lockedFor("new", t0 + minutes(21)));
    for (int i = 0; i < 10; ++i) lim.failure("flood" + std::to_string(i), t0 + minutes(22));
    EXPECT_LE(lim.size(), 4u);
}

}  // namespace
}  // namespace wendaro::hubd
