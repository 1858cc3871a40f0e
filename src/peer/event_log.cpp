#include "peer/event_log.h"

#include "core/timefmt.h"

namespace wendaro::peer {

void EventLog::AddEvent(std::string direction, std::string kind, std::string summary) {
    proto::SyncEvent ev{localClock(), std::move(direction), std::move(kind), std::move(summary)};
    MutexLock lock(mu_);
    events_.push_back(std::move(ev));
    while (events_.size() > kMaxEvents) events_.pop_front();
}

void EventLog::Report(std::string direction, std::string kind, std::string summary) {
    logger_->log(summary);
    AddEvent(std::move(direction), std::move(kind), std::move(summary));
}

std::vector<proto::SyncEvent> EventLog::Events() const {
    MutexLock lock(mu_);
    return {events_.rbegin(), events_.rend()};
}

}  // namespace wendaro::peer
