#include "peer/echo_guard.h"

namespace wendaro::peer {

void EchoGuard::MarkApplying(const std::string& hash) {
    MutexLock lock(mu_);
    pendingHash_ = hash;
    pendingAt_ = now_();
    lastAppliedHash_ = hash;
}

void EchoGuard::FinishApplying(const std::string& hash, std::uint32_t seq) {
    MutexLock lock(mu_);
    pendingHash_.clear();
    lastAppliedHash_ = hash;
    lastAppliedSeq_ = seq;
    appliedAt_ = now_();
    if (!hash.empty() && hash != lastSentHash_) lastSentHash_.clear();
}

void EchoGuard::ResetSent() {
    MutexLock lock(mu_);
    lastSentHash_.clear();
}

bool EchoGuard::ShouldApply(const std::string& hash) {
    if (hash.empty()) return false;
    MutexLock lock(mu_);
    return !(hash == pendingHash_ && withinLocked(pendingAt_, kPendingWindow));
}

bool EchoGuard::ShouldSend(const std::string& hash, std::uint32_t seq) {
    if (hash.empty()) return false;
    MutexLock lock(mu_);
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

}  // namespace wendaro::peer
