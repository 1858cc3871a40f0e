// The Windows message loop; built by the mingw tree and run under Wine.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/desktop.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/wide.h"

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;

// Runs a loop of the desktop on its own thread and hands out its handle once
// it is ready.
struct RunningLoop {
    std::promise<std::shared_ptr<MessageLoop>> ready;
    std::future<Status> done;

    RunningLoop(MessageLoopRunner& desk, const LoopCallbacks& callbacks) {
        done = std::async(std::launch::async, [this, &desk, &callbacks] {
            return desk.RunMessageLoop(callbacks, [this](std::shared_ptr<MessageLoop> l) { ready.set_value(l); });
        });
    }
};

template <class P>
bool eventually(P pred) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST(Win32MessageLoop, ClipboardChangesStartTasksAndQuitEndsTheLoop) {
    win32::Win32Desktop desk;
    std::atomic<int> changes{0};
    LoopCallbacks callbacks;
    callbacks.hideTrayIcon = true;
    callbacks.onClipboard = [&] { ++changes; };
    RunningLoop run(desk, callbacks);
    auto loop = run.ready.get_future().get();
    ASSERT_TRUE(loop);

    ASSERT_TRUE(desk.WriteText("first"));
    ASSERT_TRUE(eventually([&] { return changes >= 1; }));
    const int before = changes;
    ASSERT_TRUE(desk.WriteText("second"));
    EXPECT_TRUE(eventually([&] { return changes > before; }));

    loop->Quit();
    ASSERT_EQ(run.done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(run.done.get());
    loop->Quit();  // after the end: nothing happens
}

TEST(Win32MessageLoop, QuitWaitsForRunningTasks) {
    win32::Win32Desktop desk;
    std::atomic<bool> started{false}, finished{false};
    LoopCallbacks callbacks;
    callbacks.hideTrayIcon = true;
    callbacks.onClipboard = [&] {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    RunningLoop run(desk, callbacks);
    auto loop = run.ready.get_future().get();
    ASSERT_TRUE(desk.WriteText("slow"));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    loop->Quit();
    ASSERT_TRUE(run.done.get());
    EXPECT_TRUE(finished);
}

// The shell reports tray icon events with message 0x0401 (WM_USER + 1), the
// mouse event in lParam; menu choices come as WM_COMMAND with the item's id.
TEST(Win32MessageLoop, TrayEventsBecomeCommands) {
    win32::Win32Desktop desk;
    std::mutex mu;
    std::vector<TrayCommand> got;
    LoopCallbacks callbacks;
    callbacks.hideTrayIcon = true;
    callbacks.onMenuCommand = [&](TrayCommand c) {
        std::lock_guard lock(mu);
        got.push_back(c);
    };
    RunningLoop run(desk, callbacks);
    auto loop = run.ready.get_future().get();
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, win32::kLoopWindowClass, nullptr);
    ASSERT_NE(window, nullptr);

    struct Case {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        TrayCommand want;
    };
    const Case cases[] = {
        {0x0401, 0, WM_LBUTTONDBLCLK, TrayCommand::openConsole},
        {WM_COMMAND, 1001, 0, TrayCommand::openConsole},
        {WM_COMMAND, 1002, 0, TrayCommand::openRecvDir},
        {WM_COMMAND, 1003, 0, TrayCommand::toggleClip},
        {WM_COMMAND, 1004, 0, TrayCommand::quit},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SendMessageW(window, cases[i].msg, cases[i].wParam, cases[i].lParam);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return got.size() == i + 1;
        })) << "case " << i;
        std::lock_guard lock(mu);
        EXPECT_EQ(got[i], cases[i].want) << "case " << i;
    }
    // A tray message of another mouse event, or the message the shell does
    // not send, runs no command.
    SendMessageW(window, 0x0401, 0, WM_MOUSEMOVE);
    SendMessageW(window, WM_APP + 1, 0, WM_LBUTTONDBLCLK);
    loop->Quit();
    ASSERT_TRUE(run.done.get());
    EXPECT_EQ(got.size(), std::size(cases));
}

TEST(Win32MessageLoop, TrayTipDefaultsAndFits) {
    const std::wstring fullWidth(200, L'文');
    std::wstring pairs;
    for (int i = 0; i < 64; ++i) pairs += L"\xD83D\xDE00";  // 128 units
    struct Case {
        std::string tooltip;
        std::wstring want;
    } cases[] = {
        {"", L"Velkaro · 剪贴板/文件/观看"},
        {"Velkaro 数据", L"Velkaro 数据"},
        {win32::Narrow(fullWidth), fullWidth.substr(0, 127)},
        // The 127th unit would be the first half of a pair: it goes too.
        {win32::Narrow(pairs), pairs.substr(0, 126)},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::trayTip(c.tooltip), c.want) << c.tooltip;
}

}  // namespace
}  // namespace wendaro::platform

#endif  // _WIN32
