// The Windows message loop; built by the mingw tree and run under Wine.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/platform.h"

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;

// Runs a loop on its own thread and hands out its handle once it is ready.
struct RunningLoop {
    std::promise<std::shared_ptr<MessageLoop>> ready;
    std::future<Status> done;

    explicit RunningLoop(const LoopCallbacks& callbacks) {
        done = std::async(std::launch::async, [this, &callbacks] {
            return RunMessageLoop(callbacks, [this](std::shared_ptr<MessageLoop> l) { ready.set_value(l); });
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
    std::atomic<int> changes{0};
    LoopCallbacks callbacks;
    callbacks.hideTrayIcon = true;
    callbacks.onClipboard = [&] { ++changes; };
    RunningLoop run(callbacks);
    auto loop = run.ready.get_future().get();
    ASSERT_TRUE(loop);

    ASSERT_TRUE(WriteText("first"));
    ASSERT_TRUE(eventually([&] { return changes >= 1; }));
    const int before = changes;
    ASSERT_TRUE(WriteText("second"));
    EXPECT_TRUE(eventually([&] { return changes > before; }));

    loop->Quit();
    ASSERT_EQ(run.done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(run.done.get());
    loop->Quit();  // after the end: nothing happens
}

TEST(Win32MessageLoop, QuitWaitsForRunningTasks) {
    std::atomic<bool> started{false}, finished{false};
    LoopCallbacks callbacks;
    callbacks.hideTrayIcon = true;
    callbacks.onClipboard = [&] {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    RunningLoop run(callbacks);
    auto loop = run.ready.get_future().get();
    ASSERT_TRUE(WriteText("slow"));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    loop->Quit();
    ASSERT_TRUE(run.done.get());
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace wendaro::platform

#endif  // _WIN32
