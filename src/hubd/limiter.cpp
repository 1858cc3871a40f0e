#include "hubd/limiter.h"

#include <algorithm>
#include <utility>

namespace wendaro::hubd {

namespace {

std::int64_t millis(FailureLimiter::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t millis(FailureLimiter::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

FailureLimiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), key_(std::move(other.key_)) {}

FailureLimiter::Attempt::~Attempt() {
    if (limiter_) limiter_->end(key_, false, false, Clock::now());
}

void FailureLimiter::Attempt::failed(Clock::time_point now) {
    if (!limiter_) return;
    limiter_->end(key_, true, false, now);
    limiter_ = nullptr;
}

void FailureLimiter::Attempt::succeeded() {
    if (!limiter_) return;
    limiter_->end(key_, false, true, Clock::now());
    limiter_ = nullptr;
}

std::expected<FailureLimiter::Attempt, FailureLimiter::Refusal> FailureLimiter::reserve(const std::string& key,
                                                                                       Clock::time_point now) {
    const std::int64_t nowMs = millis(now);
    std::optional<std::int64_t> refusedMs;
    auto st = store_.UpdateLimiterEntry(key, nowMs, maxKeys_, [&](LimiterEntry& e, bool held) {
        if (!held) e.firstMs = e.lastMs = nowMs;
        expire(e, nowMs);
        if (e.failures >= rule_.maxFailures) refusedMs = e.lastMs + millis(rule_.lockout) - nowMs;
        else if (e.failures + e.pending >= rule_.maxFailures) refusedMs = millis(rule_.lockout);
        else {
            ++e.pending;
            e.pendingMs = nowMs;
        }
        return keep(e);
    });
    if (!st) return std::unexpected(Refusal{{}, st.error()});
    if (refusedMs) return std::unexpected(Refusal{std::chrono::milliseconds(*refusedMs), std::nullopt});
    return Attempt(this, key);
}

void FailureLimiter::expire(LimiterEntry& e, std::int64_t nowMs) const {
    bool over = e.failures >= rule_.maxFailures ? nowMs >= e.lastMs + millis(rule_.lockout)
                                                : nowMs - e.firstMs > millis(rule_.window);
    if (over) {
        e.failures = 0;
        e.firstMs = nowMs;
    }
    if (e.pending > 0 && nowMs - e.pendingMs > millis(kStalePending)) e.pending = 0;
}

bool FailureLimiter::keep(LimiterEntry& e) const {
    if (e.failures == 0 && e.pending == 0) return false;
    e.expiresMs = 0;
    if (e.failures > 0)
        e.expiresMs = e.failures >= rule_.maxFailures ? e.lastMs + millis(rule_.lockout)
                                                      : e.firstMs + millis(rule_.window) + 1;
    if (e.pending > 0) e.expiresMs = std::max(e.expiresMs, e.pendingMs + millis(kStalePending) + 1);
    return true;
}

void FailureLimiter::end(const std::string& key, bool failed, bool forget, Clock::time_point now) {
    const std::int64_t nowMs = millis(now);
    (void)store_.UpdateLimiterEntry(key, nowMs, maxKeys_, [&](LimiterEntry& e, bool held) {
        // Pushed out of a full table while under way: a failure still counts.
        if (!held) {
            if (!failed) return false;
            e.firstMs = e.lastMs = nowMs;
        }
        if (e.pending > 0) --e.pending;
        if (failed) {
            expire(e, nowMs);
            if (e.failures == 0) e.firstMs = nowMs;
            ++e.failures;
            e.lastMs = nowMs;
        }
        if (forget) e.failures = 0;
        return keep(e);
    });
}

}  // namespace wendaro::hubd
