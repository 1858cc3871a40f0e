// The event log the console shows: the 30 newest events of every part.
// Thread-safe; no operation calls out while holding its mutex.
//
// The event log is gone with the process; what the owner may want to look
// up later (device changes, transfers, launches) goes to the log file too,
// through Report.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "proto/records.h"

namespace wendaro::peer {

class EventLog {
public:
    // Report writes to logger (the default logger when null).
    explicit EventLog(LoggerPtr logger = nullptr) : logger_(logger ? std::move(logger) : defaultLogger()) {}

    static constexpr std::size_t kMaxEvents = 30;

    void AddEvent(std::string direction, std::string kind, std::string summary);
    // AddEvent, and the summary as a line of the log. Never with a token,
    // a password or clipboard contents.
    void Report(std::string direction, std::string kind, std::string summary);
    // Newest first.
    std::vector<proto::SyncEvent> Events() const;
    // For the lines that have no event, or more detail than their event.
    Logger& logger() const { return *logger_; }

private:
    const LoggerPtr logger_;
    mutable Mutex mu_;
    std::deque<proto::SyncEvent> events_ GUARDED_BY(mu_);
};

}  // namespace wendaro::peer
