#include "hubd/limiter.h"

#include <algorithm>

namespace wendaro::hubd {

std::optional<FailureLimiter::Clock::duration> FailureLimiter::lockedFor(const std::string& key,
                                                                         Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.failures < rule_.maxFailures) return std::nullopt;
    auto until = it->second.last + rule_.lockout;
    if (now >= until) {
        entries_.erase(it);
        return std::nullopt;
    }
    return until - now;
}

void FailureLimiter::failure(const std::string& key, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) pruneLocked(now);
        it = entries_.emplace(key, Entry{0, now, now}).first;
    }
    Entry& e = it->second;
    // Failures older than the window no longer count, unless they locked the key.
    if (e.failures < rule_.maxFailures && now - e.first > rule_.window) e = Entry{0, now, now};
    ++e.failures;
    e.last = now;
}

void FailureLimiter::success(const std::string& key) {
    std::lock_guard lk(mu_);
    entries_.erase(key);
}

std::size_t FailureLimiter::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

bool FailureLimiter::staleLocked(const Entry& e, Clock::time_point now) const {
    if (e.failures >= rule_.maxFailures) return now >= e.last + rule_.lockout;
    return now - e.first > rule_.window;
}

void FailureLimiter::pruneLocked(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& kv) { return staleLocked(kv.second, now); });
    if (entries_.size() < maxKeys_) return;
    // Still full of live entries: the one with the oldest last failure goes.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
}

}  // namespace wendaro::hubd
