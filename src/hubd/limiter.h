// Refuses logins for a while after repeated failures. A key (a user name, a
// client address) that fails maxFailures times within window is locked for
// lockout from the last failure; a success clears its count. Kept in memory:
// a restart forgives, which costs an attacker a restart of the hub he cannot
// cause. The table is bounded: beyond maxKeys entries the stale ones go, and
// then the oldest. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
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
    explicit FailureLimiter(Rule rule, std::size_t maxKeys = 100000) : rule_(rule), maxKeys_(maxKeys) {}

    // How long the key stays locked, or nullopt when it may try.
    std::optional<Clock::duration> lockedFor(const std::string& key, Clock::time_point now);
    void failure(const std::string& key, Clock::time_point now);
    void success(const std::string& key);
    std::size_t size() const;

private:
    struct Entry {
        int failures = 0;
        Clock::time_point first;  // start of the current window
        Clock::time_point last;   // the latest failure
    };
    bool staleLocked(const Entry& e, Clock::time_point now) const;
    void pruneLocked(Clock::time_point now);

    Rule rule_;
    std::size_t maxKeys_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

}  // namespace wendaro::hubd
