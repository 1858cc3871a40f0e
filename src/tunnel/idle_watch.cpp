#include "tunnel/idle_watch.h"

#include <algorithm>

namespace wendaro::tunnel {

void IdleWatch::sideClosed(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (!closedAt_) closedAt_ = now;
}

bool IdleWatch::quiet(std::int64_t delivered, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (delivered != seen_) {
        // The bytes moved at some time since the last sample; taking this
        // sample's time errs towards keeping the connection.
        seen_ = delivered;
        movedAt_ = now;
    }
    if (!closedAt_) return false;
    const Clock::time_point since = movedAt_ ? std::max(*closedAt_, *movedAt_) : *closedAt_;
    return now - since >= limit_;
}

}  // namespace wendaro::tunnel
