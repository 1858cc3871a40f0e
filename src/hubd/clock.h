#pragma once

#include <chrono>
#include <cstdint>

namespace wendaro::hubd {

// Wall-clock time as Unix milliseconds, the unit of every time stored.
inline std::int64_t UnixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace wendaro::hubd
