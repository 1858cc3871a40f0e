// The process-wide timer thread behind every Context deadline and I/O
// time-out. Started on first use; callbacks run on that thread and must be
// short (shutting a socket down, notifying a condition). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "net/context.h"

namespace wendaro::net::timer {

// Runs fn at `when`; returns an id for cancel(). Never returns 0.
std::uint64_t schedule(Clock::time_point when, std::function<void()> fn);

// Removes a pending callback. If it is running on another thread, waits for
// it to return, so that whatever it touches may be freed afterwards. False
// when it had already run (or was running).
bool cancel(std::uint64_t id);

// Schedules a callback for the lifetime of the guard.
class Guard {
public:
    Guard() = default;
    Guard(Clock::time_point when, std::function<void()> fn) : id_(schedule(when, std::move(fn))) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { reset(); }
    // True when the callback has run (the deadline passed).
    bool reset() {
        bool fired = id_ != 0 && !cancel(id_);
        id_ = 0;
        return fired;
    }
private:
    std::uint64_t id_ = 0;
};

}  // namespace wendaro::net::timer
