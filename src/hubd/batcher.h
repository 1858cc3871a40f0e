// Requests that arrive while batches of them are on their way to the
// database wait, and go together in the next batch: one round trip and one
// transaction for many (a group commit), so that each costs less the more
// densely they come, while one that comes alone goes at once. A caller that
// finds fewer than inFlight batches on their way runs one with the requests
// waiting then (its own among them, at most `most`); when a batch is done,
// the oldest request left waiting runs the next. Requests of one key never
// share a batch: the later waits for the next. Thread-safe; Submit blocks
// its caller until its request is done.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace wendaro::hubd {

template <class In, class Out>
class Batcher {
public:
    using Clock = std::chrono::steady_clock;
    // Runs one batch, done by the deadline: a result for each request, in
    // their order, or one failure for them all.
    using Runner =
        std::function<Result<std::vector<Out>>(std::span<const In* const> batch, Clock::time_point deadline)>;
    // The key of a request, valid while the request is.
    using Key = std::function<std::string_view(const In&)>;

    Batcher(std::size_t most, std::size_t inFlight, Runner run, Key key)
        : most_(most), inFlight_(inFlight), run_(std::move(run)), key_(std::move(key)) {}

    // The result of in, from a batch done by the deadline; unavailable when
    // no batch took it in time.
    Result<Out> Submit(const In& in, Clock::time_point deadline) {
        Pending self{&in, deadline};
        MutexLock lk(mu_);
        waiting_.push_back(&self);
        for (;;) {
            if (self.out) return std::move(*self.out);
            // A batch that took it is done by the deadline of its oldest
            // request, so by this one's too.
            if (self.taken) {
                self.wake.wait(mu_);
                continue;
            }
            if (running_ < inFlight_) {
                runBatch();
                continue;
            }
            if (self.wake.wait_until(mu_, deadline) == std::cv_status::timeout && !self.taken && !self.out) {
                std::erase(waiting_, &self);
                if (running_ < inFlight_) wakeOldest();
                return fail(late());
            }
        }
    }

    // How many requests wait for a batch to take them.
    std::size_t Waiting() {
        MutexLock lk(mu_);
        return waiting_.size();
    }

private:
    struct Pending {
        const In* in;
        Clock::time_point deadline;
        bool taken = false;  // in the batch on its way
        std::optional<Result<Out>> out;
        std::condition_variable_any wake;
    };

    static Error late() { return Error(ErrorKind::unavailable, "no batch took the request in time"); }

    // Takes the waiting requests that fit, oldest first, runs them without
    // the lock and hands out the results. One whose deadline has passed
    // fails instead of cutting its batch's time short.
    void runBatch() REQUIRES(mu_) {
        ++running_;
        std::vector<Pending*> batch;
        std::unordered_set<std::string_view> keys;
        const auto now = Clock::now();
        for (auto it = waiting_.begin(); it != waiting_.end() && batch.size() < most_;) {
            Pending& p = **it;
            if (p.deadline <= now) {
                p.out = fail(late());
                p.wake.notify_one();
            } else if (keys.insert(key_(*p.in)).second) {
                p.taken = true;
                batch.push_back(&p);
            } else {
                ++it;
                continue;
            }
            it = waiting_.erase(it);
        }
        if (batch.empty()) {
            --running_;
            wakeOldest();
            return;
        }
        std::vector<const In*> requests;
        Clock::time_point deadline = Clock::time_point::max();
        for (const auto* p : batch) {
            requests.push_back(p->in);
            deadline = std::min(deadline, p->deadline);
        }
        mu_.unlock();
        auto results = run_(requests, deadline);
        mu_.lock();
        if (results && results->size() != batch.size())
            results = fail(ErrorKind::other, "a batch gave " + std::to_string(results->size()) + " results for " +
                                                 std::to_string(batch.size()) + " requests");
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->out = results ? Result<Out>(std::move((*results)[i])) : Result<Out>(fail(results.error()));
            batch[i]->wake.notify_one();
        }
        --running_;
        wakeOldest();
    }

    // The oldest waiting request runs the next batch.
    void wakeOldest() REQUIRES(mu_) {
        if (!waiting_.empty()) waiting_.front()->wake.notify_one();
    }

    const std::size_t most_;
    const std::size_t inFlight_;
    const Runner run_;
    const Key key_;
    Mutex mu_;
    std::deque<Pending*> waiting_ GUARDED_BY(mu_);
    std::size_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace wendaro::hubd
