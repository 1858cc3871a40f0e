#include "node/loop_guard.h"

#include "core/timefmt.h"

namespace wendaro::node {

void LoopGuard::MarkApplying(const std::string& hash) {
    std::lock_guard lock(mu_);
    pendingHash_ = hash;
    pendingAt_ = now_();
    lastAppliedHash_ = hash;
}

void LoopGuard::FinishApplying(const std::string& hash, std::uint32_t seq) {
    std::lock_guard lock(mu_);
    pendingHash_.clear();
    lastAppliedHash_ = hash;
    lastAppliedSeq_ = seq;
    appliedAt_ = now_();
    if (!hash.empty() && hash != lastSentHash_) lastSentHash_.clear();
}

void LoopGuard::ResetSent() {
    std::lock_guard lock(mu_);
    lastSentHash_.clear();
}

bool LoopGuard::ShouldApply(const std::string& hash) {
    if (hash.empty()) return false;
    std::lock_guard lock(mu_);
    return !(hash == pendingHash_ && withinLocked(pendingAt_, kPendingWindow));
}

bool LoopGuard::ShouldSend(const std::string& hash, std::uint32_t seq) {
    if (hash.empty()) return false;
    std::lock_guard lock(mu_);
    if (hash == pendingHash_ && withinLocked(pendingAt_, kPendingWindow)) return false;
    if (hash == lastAppliedHash_ && seq != 0 && seq == lastAppliedSeq_) return false;
    if (hash == lastAppliedHash_ && withinLocked(appliedAt_, kAppliedWindow)) return false;
    if (hash == lastSentHash_) return false;
    // A new clipboard sequence means the user copied something since our
    // own write: the applied content no longer shields anything.
    if (seq != 0 && lastAppliedSeq_ != 0 && seq != lastAppliedSeq_) {
        lastAppliedHash_.clear();
        lastAppliedSeq_ = 0;
    }
    lastSentHash_ = hash;
    return true;
}

void LoopGuard::AddEvent(std::string direction, std::string kind, std::string summary) {
    proto::SyncEvent ev{localClock(), std::move(direction), std::move(kind), std::move(summary)};
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
    while (events_.size() > kMaxEvents) events_.pop_front();
}

void LoopGuard::Report(std::string direction, std::string kind, std::string summary) {
    logger_->log(summary);
    AddEvent(std::move(direction), std::move(kind), std::move(summary));
}

std::vector<proto::SyncEvent> LoopGuard::Events() const {
    std::lock_guard lock(mu_);
    return {events_.rbegin(), events_.rend()};
}

}  // namespace wendaro::node
