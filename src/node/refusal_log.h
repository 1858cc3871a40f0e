// Which refused peer API requests get a line in the log. A wrong token is
// worth knowing about, but anyone who reaches the port can send thousands a
// second: one line per remote address per window, with the count of those
// held back, keeps a flood from filling the disk. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/mutex.h"

namespace wendaro::node {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::minutes(1);
    // Addresses remembered at once; beyond them, a new address is logged
    // only after an old one's window has passed.
    static constexpr std::size_t kMaxSources = 1024;

    // For a refusal from source at now: the number of refusals from it held
    // back since its last line when this one is to be logged, else nullopt.
    std::optional<std::int64_t> admit(const std::string& source, Clock::time_point now);

private:
    struct Seen {
        Clock::time_point loggedAt;
        std::int64_t held = 0;
    };
    Mutex mu_;
    std::map<std::string, Seen> sources_ GUARDED_BY(mu_);
};

}  // namespace wendaro::node
