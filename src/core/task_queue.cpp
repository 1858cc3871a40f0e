#include "core/task_queue.h"

namespace wendaro {

void TaskQueue::post(std::function<void()> fn) {
    MutexLock lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(fn));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
}

void TaskQueue::close() {
    std::thread thread;
    {
        MutexLock lock(mu_);
        closed_ = true;
        tasks_.clear();
        thread = std::move(thread_);
        cv_.notify_all();
    }
    if (thread.joinable()) thread.join();
}

void TaskQueue::drain() {
    MutexLock lock(mu_);
    while (!closed_ && (!tasks_.empty() || running_)) cv_.wait(mu_);
}

void TaskQueue::run() {
    MutexLock lock(mu_);
    for (;;) {
        while (!closed_ && tasks_.empty()) cv_.wait(mu_);
        if (closed_) return;
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        running_ = true;
        lock.unlock();
        fn();
        lock.lock();
        running_ = false;
        cv_.notify_all();
    }
}

}  // namespace wendaro
