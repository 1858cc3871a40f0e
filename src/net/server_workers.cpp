#include "net/server_workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "core/context.h"
#include "core/mutex.h"

namespace wendaro::net::detail {

struct Workers::State {
    explicit State(std::size_t l) : limit(std::max<std::size_t>(l, 1)) {}
    const std::size_t limit;
    Mutex mu;
    std::condition_variable_any work;
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    std::size_t threads GUARDED_BY(mu) = 0;  // running or spare
    std::size_t spares GUARDED_BY(mu) = 0;   // waiting for a task
    bool stop GUARDED_BY(mu) = false;

    // Waits as a spare for a task; false when none came in time, or the
    // pool has gone, or there are spares enough.
    bool awaitTaskLocked(MutexLock& lk) REQUIRES(mu) {
        if (stop || spares >= kMaxSpares) return false;
        ++spares;
        const auto until = Clock::now() + kSpareLife;
        while (queue.empty() && !stop && work.wait_until(lk, until) == std::cv_status::no_timeout) {
        }
        --spares;
        return !queue.empty();
    }

    static void serve(const std::shared_ptr<State>& s) {
        MutexLock lk(s->mu);
        while (!s->queue.empty() || s->awaitTaskLocked(lk)) {
            auto task = std::move(s->queue.front());
            s->queue.pop_front();
            lk.unlock();
            task();
            task = nullptr;  // what it holds goes before the lock is taken again
            lk.lock();
        }
        --s->threads;
    }
};

Workers::Workers(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

Workers::~Workers() {
    {
        MutexLock lk(state_->mu);
        state_->stop = true;
    }
    state_->work.notify_all();
}

bool Workers::run(std::function<void()> task) {
    auto& s = *state_;
    MutexLock lk(s.mu);
    s.queue.push_back(std::move(task));
    // A spare takes it, unless the spares have as much as they can take.
    if (s.spares >= s.queue.size()) {
        lk.unlock();
        s.work.notify_one();
        return true;
    }
    if (s.threads >= s.limit) return true;  // a busy thread takes it in turn
    try {
        std::thread([st = state_] { State::serve(st); }).detach();
        ++s.threads;
    } catch (const std::system_error&) {
        if (s.threads > 0) return true;
        s.queue.pop_back();
        return false;
    }
    return true;
}

}  // namespace wendaro::net::detail
