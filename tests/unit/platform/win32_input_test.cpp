// SendInput injection of the win32 desktop; built by the mingw tree and run
// under Wine, whose virtual desktop moves the pointer for real.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include "desktop/input_event.h"
#include "platform/win32/desktop.h"

namespace wendaro::platform {
namespace {

TEST(Win32Input, MetricsAreTheScreens) {
    win32::Win32Desktop desk;
    auto m = desk.input().Metrics();
    EXPECT_EQ(m.screenWidth, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(m.screenHeight, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_GT(m.virtualWidth, 0);
    EXPECT_GT(m.virtualHeight, 0);
}

TEST(Win32Input, AbsoluteMoveLandsOnTheScreenFraction) {
    win32::Win32Desktop desk;
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    for (auto [fx, fy] : {std::pair{0.25, 0.75}, std::pair{0.5, 0.5}}) {
        desktop::InputEvent e;
        e.Type = "move";
        e.X = fx;
        e.Y = fy;
        ASSERT_TRUE(desk.InjectInput(e));
        POINT p{};
        ASSERT_TRUE(GetCursorPos(&p));
        EXPECT_NEAR(p.x, fx * (w - 1), 2) << fx;
        EXPECT_NEAR(p.y, fy * (h - 1), 2) << fy;
    }
}

TEST(Win32Input, InvalidEventIsRefusedBeforeSubmitting) {
    desktop::InputEvent e;
    e.Type = "teleport";
    EXPECT_FALSE(win32::Win32Desktop().InjectInput(e));
}

}  // namespace
}  // namespace wendaro::platform

#endif  // _WIN32
