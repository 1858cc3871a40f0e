// Context: a deadline plus a cancellation flag, passed to every blocking call.
// Derived contexts inherit cancellation and may only shorten the deadline.
// Cancellation runs registered callbacks, which wake whatever a blocked call
// waits on (shutting a socket down, killing a child, notifying a condition).
// One timer thread serves all deadlines. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace wendaro {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
public:
    struct State;

    // A context that is never cancelled and has no deadline.
    static ContextPtr background();
    // A child cancelled by cancel(), by its parent, or at the deadline.
    static ContextPtr withCancel(const ContextPtr& parent);
    static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
    static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

    ~Context();

    void cancel();
    bool done() const;
    // "context canceled" or "context deadline exceeded"; empty while running.
    Error err() const;
    std::optional<Clock::time_point> deadline() const;
    // Time left before the deadline (never negative); nullopt without one.
    std::optional<Clock::duration> remaining() const;

    // Runs fn once when the context ends (at once, on this thread, if it has
    // ended already). Keep the returned handle alive for as long as fn may
    // run; destroying it unregisters fn and waits for a running call of it.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();
        void reset();
    private:
        friend class Context;
        std::weak_ptr<Context> ctx_;
        std::weak_ptr<State> state_;  // outlives ctx_ while a callback runs
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration onDone(std::function<void()> fn);

    // Sleeps for d or until the context ends; false when it ended.
    bool sleepFor(Clock::duration d) const;
    // Blocks until the context ends.
    void wait() const;

    explicit Context(std::shared_ptr<State> state);
private:
    std::shared_ptr<State> state_;
};

}  // namespace wendaro
