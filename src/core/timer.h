// The process-wide timer thread behind every Context deadline and I/O
// time-out. Started on first use; callbacks run on that thread and must be
// short (shutting a socket down, notifying a condition). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/context.h"

namespace wendaro::timer {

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

// A time-out that one owner sets and clears over and over: around every
// socket call, or for every request header. Setting it again before the
// pending timer entry is due schedules nothing: the entry, when it comes,
// finds the later time and moves itself there. A connection busy with many
// short calls thus costs about one timer entry per time-out period, not one
// per call, and never takes the timer's lock in between.
class Deadline {
public:
    // onExpire runs on the timer thread once an armed time passes; it must be
    // short and must not arm or disarm this deadline.
    explicit Deadline(std::function<void()> onExpire);
    // Waits for a running onExpire; it never runs afterwards.
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Expires at `when` unless disarmed first; replaces an earlier arm().
    void arm(Clock::time_point when);
    // Stops the time-out; true when it expired since the last arm().
    bool disarm();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Arms a Deadline for the lifetime of the scope.
class Armed {
public:
    Armed(Deadline& d, Clock::time_point when) : d_(&d) { d.arm(when); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed() { reset(); }
    // True when the deadline expired (only the first call can tell).
    bool reset() { return d_ && std::exchange(d_, nullptr)->disarm(); }
private:
    Deadline* d_;
};

}  // namespace wendaro::timer
