#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace wendaro::hubd {

// Wall-clock time as Unix milliseconds, the unit of every time stored.
inline std::int64_t UnixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Where the hub's logic reads the time; empty stands for UnixMillis. Tests
// hand in a clock of their own to see windows and lifetimes end.
using MillisClock = std::function<std::int64_t()>;

inline std::int64_t NowMillis(const MillisClock& clock) { return clock ? clock() : UnixMillis(); }

}  // namespace wendaro::hubd
