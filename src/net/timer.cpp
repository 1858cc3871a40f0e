#include "net/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace wendaro::net::timer {
namespace {

class TimerThread {
public:
    std::uint64_t schedule(Clock::time_point when, std::function<void()> fn) {
        std::lock_guard lk(mu_);
        if (!started_) {
            // Never joined: the thread lives as long as the process, so that
            // contexts may be used from static destructors too.
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        std::uint64_t id = nextId_++;
        queue_.emplace(Key{when, id}, std::move(fn));
        byId_.emplace(id, when);
        // Only a callback due before the thread wakes by itself needs it
        // awake now. Most are time-outs cancelled long before they are due
        // (one per request and per socket write), and waking the thread for
        // each would cost two context switches.
        if (when < wakeAt_) {
            wakeAt_ = when;
            cv_.notify_one();
        }
        return id;
    }

    bool cancel(std::uint64_t id) {
        std::unique_lock lk(mu_);
        auto at = byId_.find(id);
        if (at != byId_.end()) {
            queue_.erase(Key{at->second, id});
            byId_.erase(at);
            return true;
        }
        if (std::this_thread::get_id() != thread_)
            doneCv_.wait(lk, [&] { return running_ != id; });
        return false;
    }

private:
    struct Key {
        Clock::time_point when;
        std::uint64_t id;
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
    };

    void run() {
        std::unique_lock lk(mu_);
        thread_ = std::this_thread::get_id();
        for (;;) {
            if (queue_.empty()) {
                wakeAt_ = Clock::time_point::max();
                cv_.wait(lk);
                continue;
            }
            auto first = queue_.begin();
            if (Clock::now() < first->first.when) {
                // A copy: wait_until reads its argument again after waking,
                // when cancel() may have freed the queue entry.
                const Clock::time_point when = first->first.when;
                wakeAt_ = when;
                cv_.wait_until(lk, when);
                continue;
            }
            wakeAt_ = Clock::time_point::min();  // running callbacks: awake
            std::uint64_t id = first->first.id;
            auto fn = std::move(first->second);
            queue_.erase(first);
            byId_.erase(id);
            running_ = id;
            lk.unlock();
            fn();
            fn = nullptr;  // captured state is released before waiters resume
            lk.lock();
            running_ = 0;
            doneCv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;      // the queue's head changed
    std::condition_variable doneCv_;  // a callback finished
    std::map<Key, std::function<void()>> queue_;
    std::unordered_map<std::uint64_t, Clock::time_point> byId_;
    std::uint64_t nextId_ = 1;
    std::uint64_t running_ = 0;
    // When the thread wakes by itself: max while it waits for an empty
    // queue, min while it is not waiting.
    Clock::time_point wakeAt_ = Clock::time_point::min();
    std::thread::id thread_;
    bool started_ = false;
};

TimerThread& instance() {
    static TimerThread* t = new TimerThread;  // leaked on purpose, see run()
    return *t;
}

}  // namespace

std::uint64_t schedule(Clock::time_point when, std::function<void()> fn) {
    return instance().schedule(when, std::move(fn));
}

bool cancel(std::uint64_t id) { return instance().cancel(id); }

}  // namespace wendaro::net::timer
