#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace wendaro::timer {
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

// Shared with the timer entries, which may outlive the Deadline.
struct Deadline::State {
    std::mutex mu;
    std::function<void()> onExpire;  // empty once the Deadline is gone
    Clock::time_point due = Clock::time_point::max();      // max while disarmed
    Clock::time_point entryAt = Clock::time_point::max();  // the pending entry's time; max when none
    std::uint64_t entryId = 0;
    std::uint64_t generation = 0;  // of the pending entry: older ones do nothing
    bool expired = false;
};

namespace {

void expire(const std::shared_ptr<Deadline::State>& s, std::uint64_t generation);

// Replaces the pending entry (if any) by one at `when`; returns the id of
// the replaced one, for cancelling outside the lock.
std::uint64_t scheduleLocked(const std::shared_ptr<Deadline::State>& s, Clock::time_point when) {
    std::uint64_t replaced = std::exchange(s->entryId, 0);
    std::uint64_t generation = ++s->generation;
    s->entryAt = when;
    s->entryId = schedule(when, [weak = std::weak_ptr<Deadline::State>(s), generation] {
        if (auto st = weak.lock()) expire(st, generation);
    });
    return replaced;
}

void expire(const std::shared_ptr<Deadline::State>& s, std::uint64_t generation) {
    std::lock_guard lk(s->mu);
    if (generation != s->generation || !s->onExpire) return;
    s->entryAt = Clock::time_point::max();
    s->entryId = 0;
    if (s->due == Clock::time_point::max()) return;  // disarmed since
    if (s->due > Clock::now()) {
        // Armed again later than this entry: it follows.
        (void)scheduleLocked(s, s->due);
        return;
    }
    s->due = Clock::time_point::max();
    s->expired = true;
    s->onExpire();  // under the lock, so that ~Deadline can wait for it
}

}  // namespace

Deadline::Deadline(std::function<void()> onExpire) : state_(std::make_shared<State>()) {
    state_->onExpire = std::move(onExpire);
}

Deadline::~Deadline() {
    std::uint64_t id;
    {
        std::lock_guard lk(state_->mu);
        state_->onExpire = nullptr;
        id = std::exchange(state_->entryId, 0);
    }
    if (id != 0) cancel(id);
}

void Deadline::arm(Clock::time_point when) {
    std::uint64_t replaced = 0;
    {
        std::lock_guard lk(state_->mu);
        state_->due = when;
        state_->expired = false;
        // A pending entry at or before `when` will move itself; only an
        // earlier time needs one of its own.
        if (when < state_->entryAt) replaced = scheduleLocked(state_, when);
    }
    // Not under the lock: cancel() waits for a running entry, which takes it.
    if (replaced != 0) cancel(replaced);
}

bool Deadline::disarm() {
    std::lock_guard lk(state_->mu);
    state_->due = Clock::time_point::max();
    return std::exchange(state_->expired, false);
}

}  // namespace wendaro::timer
