#include "core/timefmt.h"

namespace wendaro {

bool localTime(SystemTime t, std::tm& out) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    return localtime_s(&out, &secs) == 0;
}

}  // namespace wendaro
