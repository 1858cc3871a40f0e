// Refuses attempts for a while after repeated failures. A key (a client
// address, a user name at one address) that fails maxFailures times within
// window is locked for lockout from the last failure. An attempt counts from
// the moment it is reserved, before it is checked, so that attempts sent all
// at once cannot pass the limit together while each is still being checked.
// The counts live in the store, so that every hub on one database counts a
// key together; times are wall-clock, the same on every machine. A reserved
// attempt whose outcome is never told (its hub died) stops counting after
// kStalePending. The table is bounded: beyond maxKeys entries the expired
// ones go, and then the oldest. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "hubd/store.h"

namespace wendaro::hubd {

class FailureLimiter {
public:
    using Clock = std::chrono::system_clock;
    struct Rule {
        int maxFailures;
        Clock::duration window;
        Clock::duration lockout;
    };
    static constexpr auto kStalePending = std::chrono::minutes(2);

    // One reserved attempt. failed() turns it into a failure of its key,
    // succeeded() ends it and forgets the key's failures; ending it without
    // either (an attempt that could not be checked) leaves them as they were.
    // A failure to record the outcome leaves the reservation to go stale.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();
        void failed(Clock::time_point now);
        void succeeded();

    private:
        friend class FailureLimiter;
        Attempt(FailureLimiter* limiter, std::string key) : limiter_(limiter), key_(std::move(key)) {}
        FailureLimiter* limiter_;  // null once the outcome is told
        std::string key_;
    };

    // Why an attempt was not reserved: the key stays refused for `left` (the
    // rest of its lockout, or the whole lockout while attempts under way
    // fill its limit: were they all to fail, that is what it would be), or
    // the store failed with `error`.
    struct Refusal {
        Clock::duration left{};
        std::optional<Error> error;
    };

    FailureLimiter(Store& store, Rule rule, std::size_t maxKeys = 100000)
        : store_(store), rule_(rule), maxKeys_(maxKeys) {}

    std::expected<Attempt, Refusal> reserve(const std::string& key, Clock::time_point now);

private:
    // Forgets failures and reservations that no longer count at nowMs.
    void expire(LimiterEntry& e, std::int64_t nowMs) const;
    // Sets when the entry stops counting; false when it already has.
    bool keep(LimiterEntry& e) const;
    void end(const std::string& key, bool failed, bool forget, Clock::time_point now);

    Store& store_;
    Rule rule_;
    std::size_t maxKeys_;
};

}  // namespace wendaro::hubd
