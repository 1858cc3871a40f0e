#include "core/timefmt.h"

namespace wendaro {

namespace {

std::string format(SystemTime t, const char* pattern) {
    std::tm tm{};
    localTime(t, tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string localClock(SystemTime t) { return format(t, "%H:%M:%S"); }
std::string localDateMinutes(SystemTime t) { return format(t, "%Y-%m-%d %H:%M"); }
std::string logTimestamp(SystemTime t) { return format(t, "%Y/%m/%d %H:%M:%S"); }
std::string fileStamp(SystemTime t) { return format(t, "%Y%m%d_%H%M%S"); }

std::int64_t unixMillis(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unixNanos(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace wendaro
