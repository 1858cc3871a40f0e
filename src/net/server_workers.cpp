#include "net/server_workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace wendaro::net::detail {

struct Workers::State {
    explicit State(std::size_t l) : limit(std::max<std::size_t>(l, 1)) {}
    const std::size_t limit;
    std::mutex mu;
    std::condition_variable work;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;  // running or spare
    std::size_t spares = 0;   // waiting for a task
    bool stop = false;

    static void serve(const std::shared_ptr<State>& s) {
        std::unique_lock lk(s->mu);
        for (;;) {
            while (s->queue.empty()) {
                if (s->stop || s->spares >= kMaxSpares) {
                    --s->threads;
                    return;
                }
                ++s->spares;
                bool got = s->work.wait_for(lk, kSpareLife, [&] { return !s->queue.empty() || s->stop; });
                --s->spares;
                if (!got) {
                    --s->threads;
                    return;
                }
            }
            auto task = std::move(s->queue.front());
            s->queue.pop_front();
            lk.unlock();
            task();
            task = nullptr;  // what it holds goes before the lock is taken again
            lk.lock();
        }
    }
};

Workers::Workers(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

Workers::~Workers() {
    {
        std::lock_guard lk(state_->mu);
        state_->stop = true;
    }
    state_->work.notify_all();
}

bool Workers::run(std::function<void()> task) {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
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
