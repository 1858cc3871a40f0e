#include "tunnel/idle_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendaro::tunnel {
namespace {

using std::chrono::milliseconds;

// One call on the watch at a time offset: a side closing, or a sample of the
// bytes delivered with the answer quiet() must give.
struct Step {
    int atMs;
    bool close;
    std::int64_t delivered;
    bool quiet;
};

Step closeAt(int ms) { return {ms, true, 0, false}; }
Step sample(int ms, std::int64_t delivered, bool quiet) { return {ms, false, delivered, quiet}; }

TEST(IdleWatch, QuietOnlyAfterACloseAndTheLimitWithoutMovement) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
    } cases[] = {
        {"open connections are never quiet", {sample(0, 0, false), sample(1000, 0, false), sample(5000, 7, false)}},
        {"closed with nothing moving: the limit after the close",
         {sample(0, 5, false), closeAt(100), sample(1099, 5, false), sample(1100, 5, true)}},
        {"movement seen after the close starts the limit again",
         {closeAt(0), sample(250, 10, false), sample(500, 20, false), sample(1499, 20, false),
          sample(1500, 20, true)}},
        {"movement before the close does not shorten the limit after it",
         {sample(0, 1, false), sample(900, 2, false), closeAt(950), sample(1900, 2, false), sample(1950, 2, true)}},
        {"an old quiet spell before the close does not count",
         {sample(0, 3, false), sample(5000, 3, false), closeAt(6000), sample(6500, 3, false),
          sample(7000, 3, true)}},
        {"a second close keeps the first time",
         {closeAt(0), closeAt(800), sample(1000, 0, true)}},
        {"quiet stays quiet while nothing moves, and ends when bytes move",
         {closeAt(0), sample(1000, 0, true), sample(1250, 0, true), sample(1500, 4, false), sample(2500, 4, true)}},
    };
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleWatch w(milliseconds(1000));
        EXPECT_EQ(w.step(), milliseconds(250));
        for (const auto& s : c.steps) {
            const auto now = t0 + milliseconds(s.atMs);
            if (s.close) {
                w.sideClosed(now);
                continue;
            }
            EXPECT_EQ(w.quiet(s.delivered, now), s.quiet) << "at " << s.atMs << " ms, " << s.delivered << " bytes";
        }
    }
}

}  // namespace
}  // namespace wendaro::tunnel
