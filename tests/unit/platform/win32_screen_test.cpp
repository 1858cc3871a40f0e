// GDI screen capture; built by the mingw tree and run under Wine, whose
// virtual desktop is a real screen to copy.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "desktop/image.h"
#include "platform/platform.h"

namespace wendaro::platform {
namespace {

TEST(Win32Screen, SizeIsTheDesktops) {
    auto size = ScreenSize();
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(size->height, GetSystemMetrics(SM_CYSCREEN));
}

TEST(Win32Screen, CapturesScaledAndFullFrames) {
    auto screen = ScreenSize();
    ASSERT_TRUE(screen);
    struct Case {
        int maxWidth;
        int wantWidth;
    };
    const int w = screen->width;
    for (const Case& c : {Case{w / 2, w / 2}, Case{w * 2, w}, Case{0, std::min(w, 1440)}}) {
        auto frame = CaptureScreenJPEG(c.maxWidth, 50);
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(frame->screenWidth, w);
        EXPECT_EQ(frame->screenHeight, screen->height);
        EXPECT_EQ(frame->width, c.wantWidth) << c.maxWidth;
        auto decoded = desktop::DecodeJPEG(frame->jpeg);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->width, frame->width);
        EXPECT_EQ(decoded->height, frame->height);
    }
}

// A window of one known colour shows up in the captured pixels. Wine maps
// and paints windows asynchronously, so captures are retried for a while.
TEST(Win32Screen, CapturedPixelsAreTheScreens) {
    HBRUSH brush = CreateSolidBrush(RGB(250, 20, 30));
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = brush;
    wc.lpszClassName = L"WendaroCaptureProbe";
    ASSERT_TRUE(RegisterClassW(&wc));
    HWND wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, nullptr,
                               nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(wnd);
    std::array<int, 3> seen{};
    bool matched = false;
    for (int attempt = 0; attempt < 40 && !matched; ++attempt) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        UpdateWindow(wnd);
        Sleep(50);
        auto frame = CaptureScreenJPEG(100000, 95);
        ASSERT_TRUE(frame) << frame.error().message();
        auto image = desktop::DecodeJPEG(frame->jpeg);
        ASSERT_TRUE(image);
        const std::uint8_t* px = image->at(100, 100);
        seen = {px[0], px[1], px[2]};
        matched = std::abs(seen[0] - 250) < 12 && std::abs(seen[1] - 20) < 12 && std::abs(seen[2] - 30) < 12;
    }
    DestroyWindow(wnd);
    UnregisterClassW(wc.lpszClassName, wc.hInstance);
    DeleteObject(brush);
    EXPECT_TRUE(matched) << "last pixel " << seen[0] << "," << seen[1] << "," << seen[2];
}

}  // namespace
}  // namespace wendaro::platform

#endif  // _WIN32
