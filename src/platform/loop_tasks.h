// The tasks a message loop starts for its callbacks. Every task starts at
// once, concurrently with the others; threads are kept for a while after
// their task so that a burst of notices does not pay for a new thread each
// time. wait() returns once every task has finished and every thread has
// left, so the callbacks' owner may go away afterwards. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace wendaro::platform {

class LoopTasks {
public:
    static constexpr auto kIdleThreadLife = std::chrono::seconds(30);

    LoopTasks() = default;
    LoopTasks(const LoopTasks&) = delete;
    LoopTasks& operator=(const LoopTasks&) = delete;
    ~LoopTasks() { wait(); }

    void start(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(fn));
        // An idle thread takes it; otherwise a new one starts, so no task
        // waits behind another.
        if (idle_ > queue_.size() - 1) {
            work_.notify_one();
            return;
        }
        ++threads_;
        std::thread([this] { worker(); }).detach();
    }

    void wait() {
        std::unique_lock lock(mu_);
        closing_ = true;
        work_.notify_all();
        gone_.wait(lock, [&] { return threads_ == 0; });
        closing_ = false;
    }

private:
    void worker() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            const bool got = work_.wait_for(lock, kIdleThreadLife, [&] { return !queue_.empty() || closing_; });
            --idle_;
            if (!got || queue_.empty()) break;  // idle too long, or closing with nothing left
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
        if (--threads_ == 0) gone_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool closing_ = false;
};

}  // namespace wendaro::platform
