// EchoGuard keeps content that a peer wrote into our clipboard from being
// sent back, and stops repeated sends of the same content. Thread-safe; no
// operation calls out while holding its mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/mutex.h"

namespace wendaro::peer {

class EchoGuard {
public:
    using Clock = std::chrono::steady_clock;
    // `now` replaces the monotonic clock in tests.
    explicit EchoGuard(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

    static constexpr auto kPendingWindow = std::chrono::seconds(5);
    static constexpr auto kAppliedWindow = std::chrono::seconds(2);

    void MarkApplying(const std::string& hash);
    void FinishApplying(const std::string& hash, std::uint32_t seq);
    void ResetSent();
    bool ShouldApply(const std::string& hash);
    bool ShouldSend(const std::string& hash, std::uint32_t seq);
    std::int64_t NextSeq() { return ++seq_; }

private:
    bool withinLocked(Clock::time_point since, Clock::duration window) const REQUIRES(mu_) {
        return now_() - since < window;
    }

    std::function<Clock::time_point()> now_;
    Mutex mu_;
    std::string pendingHash_ GUARDED_BY(mu_);
    Clock::time_point pendingAt_ GUARDED_BY(mu_) = {};
    std::string lastAppliedHash_ GUARDED_BY(mu_);
    std::uint32_t lastAppliedSeq_ GUARDED_BY(mu_) = 0;
    Clock::time_point appliedAt_ GUARDED_BY(mu_) = {};
    std::string lastSentHash_ GUARDED_BY(mu_);
    std::atomic<std::int64_t> seq_{0};
};

}  // namespace wendaro::peer
