// Refuses attempts for a while after repeated failures. A key (a client
// address, a user name at one address) that fails maxFailures times within
// window is locked for lockout from the last failure. An attempt counts from
// the moment it is reserved, before it is checked, so that attempts sent all
// at once cannot pass the limit together while each is still being checked.
// Kept in memory: a restart forgives, which costs an attacker a restart of
// the hub he cannot cause. The table is bounded: beyond maxKeys entries the
// stale ones go, and then the oldest. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <string>

namespace wendaro::hubd {

class FailureLimiter {
public:
    using Clock = std::chrono::steady_clock;
    struct Rule {
        int maxFailures;
        Clock::duration window;
        Clock::duration lockout;
    };

    // One reserved attempt. failed() turns it into a failure of its key,
    // succeeded() ends it and forgets the key's failures; ending it without
    // either (an attempt that could not be checked) leaves them as they were.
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

    explicit FailureLimiter(Rule rule, std::size_t maxKeys = 100000) : rule_(rule), maxKeys_(maxKeys) {}

    // The attempt, or how long the key stays refused: the rest of its
    // lockout, or the whole lockout while attempts under way fill its limit
    // (were they all to fail, that is what it would be).
    std::expected<Attempt, Clock::duration> reserve(const std::string& key, Clock::time_point now);
    std::size_t size() const;

private:
    struct Entry {
        int failures = 0;
        int pending = 0;          // reserved attempts not yet told
        Clock::time_point first;  // start of the current window
        Clock::time_point last;   // the latest failure
    };
    // Forgets failures that no longer count at now.
    void expireLocked(Entry& e, Clock::time_point now) const;
    void endLocked(const std::string& key, bool failed, bool forget, Clock::time_point now);
    void pruneLocked(Clock::time_point now);

    Rule rule_;
    std::size_t maxKeys_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

}  // namespace wendaro::hubd
