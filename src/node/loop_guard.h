// LoopGuard keeps content that a peer wrote into our clipboard from being sent
// back, stops repeated sends of the same content, and holds the event log
// (the 30 newest events). Thread-safe; no operation calls out while holding
// its mutex.
//
// The event log is gone with the process; what the owner may want to look
// up later (device changes, transfers, launches) goes to the log file too,
// through Report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "proto/records.h"

namespace wendaro::node {

class LoopGuard {
public:
    using Clock = std::chrono::steady_clock;
    // `now` replaces the monotonic clock in tests; Report writes to logger
    // (the default logger when null).
    explicit LoopGuard(LoggerPtr logger = nullptr, std::function<Clock::time_point()> now = &Clock::now)
        : logger_(logger ? std::move(logger) : defaultLogger()), now_(std::move(now)) {}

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
    // AddEvent, and the summary as a line of the log. Never with a token,
    // a password or clipboard contents.
    void Report(std::string direction, std::string kind, std::string summary);
    std::vector<proto::SyncEvent> Events() const;
    // For the lines that have no event, or more detail than their event.
    Logger& logger() const { return *logger_; }

private:
    bool withinLocked(Clock::time_point since, Clock::duration window) const { return now_() - since < window; }

    const LoggerPtr logger_;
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
