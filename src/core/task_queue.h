// One background thread that runs posted tasks in order, for work a request
// hands off (pruning the clip cache). The thread starts with the first task
// and is joined by close(), so nothing outlives its owner. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "core/mutex.h"

namespace wendaro {

class TaskQueue {
public:
    TaskQueue() = default;
    ~TaskQueue() { close(); }
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Queues fn; ignored once the queue is closed.
    void post(std::function<void()> fn);
    // Waits for the task that is running, drops the ones still queued and
    // joins the thread. Later posts are ignored. Safe to call more than once.
    void close();
    // Blocks until every task posted so far has run (or the queue closed).
    void drain();

private:
    void run();

    Mutex mu_;
    std::condition_variable_any cv_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
    bool running_ GUARDED_BY(mu_) = false;  // a task is being run
    bool closed_ GUARDED_BY(mu_) = false;
    std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace wendaro
