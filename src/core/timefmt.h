// Time stamps in the formats the program shows and stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace wendaro {

using SystemTime = std::chrono::system_clock::time_point;

std::string localClock(SystemTime t = std::chrono::system_clock::now());          // HH:MM:SS
std::string localDateMinutes(SystemTime t);                                        // YYYY-MM-DD HH:MM
std::string logTimestamp(SystemTime t = std::chrono::system_clock::now());         // YYYY/MM/DD HH:MM:SS
std::string fileStamp(SystemTime t);                                               // YYYYMMDD_HHMMSS
std::int64_t unixMillis(SystemTime t = std::chrono::system_clock::now());
std::int64_t unixNanos(SystemTime t = std::chrono::system_clock::now());

// t broken down in the local time zone; false when the system cannot tell.
// Thread-safe. Defined in core/posix/local_time.cpp and
// core/win32/local_time.cpp.
bool localTime(SystemTime t, std::tm& out);

}  // namespace wendaro
