// Which refused requests reach the log.
#include "node/refusal_log.h"

#include <gtest/gtest.h>

namespace wendaro::node {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLinePerAddressPerWindowWithTheCountHeldBack) {
    RefusalLog log;
    const auto t0 = RefusalLog::Clock::time_point{} + 1h;
    struct Step {
        const char* source;
        RefusalLog::Clock::duration at;
        std::optional<std::int64_t> want;
    } steps[] = {
        {"10.0.0.1", 0s, 0},                 // the first refusal is logged
        {"10.0.0.1", 1s, std::nullopt},      // then held back within the window
        {"10.0.0.1", 59s, std::nullopt},
        {"10.0.0.2", 59s, 0},                // another address has its own window
        {"10.0.0.1", 60s, 2},                // window over: logged, with the two held back
        {"10.0.0.1", 61s, std::nullopt},
        {"10.0.0.1", 10min, 1},
    };
    for (const auto& s : steps)
        EXPECT_EQ(log.admit(s.source, t0 + s.at), s.want) << s.source << " at " << (s.at / 1s) << " s";
}

TEST(RefusalLog, AFloodOfAddressesIsBoundedUntilTheirWindowsPass) {
    RefusalLog log;
    const auto t0 = RefusalLog::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < RefusalLog::kMaxSources; ++i)
        ASSERT_EQ(log.admit("a" + std::to_string(i), t0), 0) << i;
    EXPECT_EQ(log.admit("late", t0 + 1s), std::nullopt);
    EXPECT_EQ(log.admit("late", t0 + RefusalLog::kWindow), 0);
}

}  // namespace
}  // namespace wendaro::node
