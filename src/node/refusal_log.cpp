#include "node/refusal_log.h"

#include <iterator>

namespace wendaro::node {

std::optional<std::int64_t> RefusalLog::admit(const std::string& source, Clock::time_point now) {
    MutexLock lock(mu_);
    auto it = sources_.find(source);
    if (it != sources_.end()) {
        if (now - it->second.loggedAt < kWindow) {
            ++it->second.held;
            return std::nullopt;
        }
        const std::int64_t held = it->second.held;
        it->second = {now, 0};
        return held;
    }
    if (sources_.size() >= kMaxSources) {
        for (auto old = sources_.begin(); old != sources_.end();)
            old = now - old->second.loggedAt < kWindow ? std::next(old) : sources_.erase(old);
        if (sources_.size() >= kMaxSources) return std::nullopt;
    }
    sources_.emplace(source, Seen{now, 0});
    return 0;
}

}  // namespace wendaro::node
