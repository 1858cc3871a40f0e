// GDI screen capture; built by the mingw tree and run under Wine, whose
// virtual desktop is a real screen to copy.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "desktop/image.h"
#include "platform/win32/desktop.h"
#include "platform/win32/screen.h"

namespace wendaro::platform {
namespace {

TEST(Win32Screen, SizeIsTheDesktops) {
    auto size = win32::Win32Desktop().ScreenSize();
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(size->height, GetSystemMetrics(SM_CYSCREEN));
}

TEST(Win32Screen, CapturesScaledAndFullFrames) {
    win32::Win32Desktop desk;
    auto screen = desk.ScreenSize();
    ASSERT_TRUE(screen);
    struct Case {
        int maxWidth;
        int wantWidth;
    };
    const int w = screen->width;
    for (const Case& c : {Case{w / 2, w / 2}, Case{w * 2, w}, Case{0, std::min(w, 1440)}}) {
        auto frame = desk.CaptureScreenJPEG(c.maxWidth, 50);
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
    win32::Win32Desktop desk;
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
        auto frame = desk.CaptureScreenJPEG(100000, 95);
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

// GetDIBits reads the capture with this header: 32-bit top-down rows whose
// image size is stated, not left to the driver.
TEST(Win32Screen, CaptureHeaderDescribesTopDownBGRA) {
    struct Case {
        int width, height;
        DWORD imageBytes;
    };
    for (const Case& c : {Case{1, 1, 4}, Case{1440, 810, 1440u * 810 * 4}, Case{3, 7, 84}}) {
        const BITMAPINFOHEADER h = win32::captureHeader(c.width, c.height);
        EXPECT_EQ(h.biSize, sizeof(BITMAPINFOHEADER));
        EXPECT_EQ(h.biWidth, c.width);
        EXPECT_EQ(h.biHeight, -c.height);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, 32);
        EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
        EXPECT_EQ(h.biSizeImage, c.imageBytes) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace wendaro::platform

#endif  // _WIN32
