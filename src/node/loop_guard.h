// LoopGuard keeps content that a peer wrote into our clipboard from being sent
// back, stops repeated sends of the same content, and holds the event log
// (the 30 newest events). Thread-safe; no operation calls out while holding
// its mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "proto/records.h"

namespace wendaro::node {

class LoopGuard {
public:
    using Clock = std::chrono::steady_clock;
    // `now` replaces the monotonic clock in tests.
    explicit LoopGuard(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

    static constexpr auto kPendingWindow = std::chrono::seconds(5);
    static constexpr auto kAppliedWindow = std::chrono::seconds(2);
    static constexpr std::size_t kMaxEvents = 30;

    void MarkApplying(const std::string& hash);
    void FinishApplying(const std::string& hash, std::uint32_t seq);
    void ResetSent();
    bool ShouldApply(const std::string& hash);
    bool ShouldSend(const std::string& hash, std::uint32_t seq);
    std::int64_t NextSeq() { return ++seq_; }

    void AddEvent(std::string direction, std::string kind, std::string summary);
    std::vector<proto::SyncEvent> Events() const;

private:
    bool withinLocked(Clock::time_point since, Clock::duration window) const { return now_() - since < window; }

    std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::string pendingHash_;
    Clock::time_point pendingAt_{};
    std::string lastAppliedHash_;
    std::uint32_t lastAppliedSeq_ = 0;
    Clock::time_point appliedAt_{};
    std::string lastSentHash_;
    std::atomic<std::int64_t> seq_{0};
    std::deque<proto::SyncEvent> events_;
};

}  // namespace wendaro::node
