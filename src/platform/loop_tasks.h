// The tasks a message loop starts for its callbacks: each runs on a thread of
// its own, and the loop waits for those still running before it returns, so
// the callbacks' owner may go away afterwards. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace wendaro::platform {

class LoopTasks {
public:
    void start(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            ++running_;
        }
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(mu_);
            if (--running_ == 0) idle_.notify_all();
        }).detach();
    }
    void wait() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return running_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace wendaro::platform
