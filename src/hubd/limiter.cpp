#include "hubd/limiter.h"

#include <algorithm>
#include <utility>

namespace wendaro::hubd {

FailureLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), key_(std::move(other.key_)) {}

FailureLimiter::Attempt::~Attempt() {
    if (!limiter_) return;
    std::lock_guard lk(limiter_->mu_);
    limiter_->endLocked(key_, false, false, Clock::now());
}

void FailureLimiter::Attempt::failed(Clock::time_point now) {
    if (!limiter_) return;
    std::lock_guard lk(limiter_->mu_);
    limiter_->endLocked(key_, true, false, now);
    limiter_ = nullptr;
}

void FailureLimiter::Attempt::succeeded() {
    if (!limiter_) return;
    std::lock_guard lk(limiter_->mu_);
    limiter_->endLocked(key_, false, true, Clock::now());
    limiter_ = nullptr;
}

std::expected<FailureLimiter::Attempt, FailureLimiter::Clock::duration> FailureLimiter::reserve(
    const std::string& key, Clock::time_point now) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) pruneLocked(now);
        it = entries_.emplace(key, Entry{0, 0, now, now}).first;
    }
    Entry& e = it->second;
    expireLocked(e, now);
    if (e.failures >= rule_.maxFailures) return std::unexpected(e.last + rule_.lockout - now);
    if (e.failures + e.pending >= rule_.maxFailures) return std::unexpected(rule_.lockout);
    ++e.pending;
    return Attempt(this, key);
}

std::size_t FailureLimiter::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

void FailureLimiter::expireLocked(Entry& e, Clock::time_point now) const {
    bool over = e.failures >= rule_.maxFailures ? now >= e.last + rule_.lockout : now - e.first > rule_.window;
    if (over) {
        e.failures = 0;
        e.first = now;
    }
}

void FailureLimiter::endLocked(const std::string& key, bool failed, bool forget, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Pushed out of a full table while under way: a failure still counts.
        if (!failed) return;
        if (entries_.size() >= maxKeys_) pruneLocked(now);
        it = entries_.emplace(key, Entry{0, 0, now, now}).first;
    }
    Entry& e = it->second;
    if (e.pending > 0) --e.pending;
    if (failed) {
        expireLocked(e, now);
        if (e.failures == 0) e.first = now;
        ++e.failures;
        e.last = now;
    }
    if (forget) e.failures = 0;
    if (e.failures == 0 && e.pending == 0) entries_.erase(it);
}

void FailureLimiter::pruneLocked(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        expireLocked(it->second, now);
        if (it->second.failures == 0 && it->second.pending == 0) it = entries_.erase(it);
        else ++it;
    }
    if (entries_.size() < maxKeys_) return;
    // Still full of live entries: the one with the oldest last failure goes,
    // one with attempts under way only when every entry has some.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second.pending > 0, a.second.last) < std::pair(b.second.pending > 0, b.second.last);
    });
    entries_.erase(oldest);
}

}  // namespace wendaro::hubd
