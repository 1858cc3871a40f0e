#include "app/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendaro::app {
namespace {

using namespace std::chrono_literals;

TEST(Progress, LineTexts) {
    constexpr std::int64_t MB = 1 << 20;
    struct Case {
        std::int64_t bytes, total;
        std::chrono::duration<double> elapsed;
        const char* want;
    };
    const Case cases[] = {
        {12 * MB, 20 * MB, 1.5s, "已传 12.00 MB / 20.00 MB  60%  8.00 MB/s  剩余 0:01"},
        {1 * MB, 4000 * MB, 1s, "已传 1.00 MB / 3.91 GB  0%  1.00 MB/s  剩余 1:06:39"},
        {12 * MB, -1, 2s, "已传 12.00 MB  6.00 MB/s"},
        {0, 20 * MB, 0s, "已传 0 B / 20.00 MB  0%"},
        {20 * MB + 200, 20 * MB, 2s, "已传 20.00 MB / 20.00 MB  100%  10.00 MB/s"},  // form overhead
        {0, 0, 1s, "已传 0 B / 0 B  100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatProgress(c.bytes, c.total, c.elapsed), c.want);
}

TEST(Progress, RedrawsInPlaceAtMostEveryFifthOfASecond) {
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::string> drawn;
    ProgressLine line(true, 1000, [&](std::string_view s) { drawn.emplace_back(s); }, [&] { return now; });
    line.add(100);  // the first piece draws at once
    now += 50ms;
    line.add(100);  // too soon
    now += 200ms;
    line.add(1);
    line.finish();
    line.add(1);  // after the end: nothing
    line.finish();
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(drawn[0], "\r已传 100 B / 1000 B  10%");  // no time has passed yet
    const std::string second = "\r已传 201 B / 1000 B  20%";
    EXPECT_EQ(drawn[1].substr(0, second.size()), second);
    EXPECT_EQ(drawn[3], "\n");

    std::vector<std::string> none;
    ProgressLine off(false, 10, [&](std::string_view s) { none.emplace_back(s); });
    off.add(5);
    off.finish();
    EXPECT_TRUE(none.empty());
}

TEST(Progress, AShorterLineBlanksWhatTheLongerOneLeft) {
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::string> drawn;
    ProgressLine line(true, -1, [&](std::string_view s) { drawn.emplace_back(s); }, [&] { return now; });
    now += 1s;
    line.add(1 << 20);  // "已传 1.00 MB  1.00 MB/s"
    now += 999s;
    line.add(1);  // a lower rate, a shorter text
    ASSERT_EQ(drawn.size(), 2u);
    const std::string shorter = "\r已传 1.00 MB  1.0 KB/s";
    ASSERT_EQ(drawn[1].substr(0, shorter.size()), shorter);
    EXPECT_EQ(drawn[1].substr(shorter.size()), std::string(1, ' '));
}

}  // namespace
}  // namespace wendaro::app
