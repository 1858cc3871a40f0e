#include "net/http_date.h"

#include <cstdio>

namespace wendaro::net {

namespace chr = std::chrono;

namespace {

const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const longDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digits(std::string_view s, int& out) {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

int monthIndex(std::string_view s) {
    for (int i = 0; i < 12; ++i)
        if (s == monthNames[i]) return i + 1;
    return 0;
}

bool isDayName(std::string_view s, bool longForm) {
    for (int i = 0; i < 7; ++i)
        if (s == (longForm ? longDayNames[i] : dayNames[i])) return true;
    return false;
}

// "15:04:05"
bool parseClock(std::string_view s, int& h, int& m, int& sec) {
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), h) && digits(s.substr(3, 2), m) &&
           digits(s.substr(6, 2), sec);
}

std::optional<SystemTime> makeTime(int y, int mon, int d, int h, int m, int s) {
    chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mon)}, chr::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
    return SystemTime(chr::time_point_cast<SystemTime::duration>(chr::sys_days(ymd) + chr::hours(h) + chr::minutes(m) +
                                                                  chr::seconds(s)));
}

}  // namespace

std::string httpDate(SystemTime t) {
    auto secs = chr::floor<chr::seconds>(t);
    auto days = chr::floor<chr::days>(secs);
    chr::year_month_day ymd(days);
    chr::hh_mm_ss hms(secs - days);
    unsigned wd = chr::weekday(days).c_encoding();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[wd],
                  static_cast<unsigned>(ymd.day()), monthNames[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

std::optional<SystemTime> parseHTTPDate(std::string_view s) {
    int y, d, h, m, sec;
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (s.size() == 29 && s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
        s.substr(25) == " GMT" && isDayName(s.substr(0, 3), false)) {
        int mon = monthIndex(s.substr(8, 3));
        if (mon && digits(s.substr(5, 2), d) && digits(s.substr(12, 4), y) && parseClock(s.substr(17, 8), h, m, sec))
            return makeTime(y, mon, d, h, m, sec);
        return std::nullopt;
    }
    // Sunday, 06-Nov-94 08:49:37 GMT
    if (auto comma = s.find(", "); comma != std::string_view::npos && isDayName(s.substr(0, comma), true)) {
        auto r = s.substr(comma + 2);
        if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT") return std::nullopt;
        int mon = monthIndex(r.substr(3, 3));
        if (!mon || !digits(r.substr(0, 2), d) || !digits(r.substr(7, 2), y) || !parseClock(r.substr(10, 8), h, m, sec))
            return std::nullopt;
        y += y >= 69 ? 1900 : 2000;
        return makeTime(y, mon, d, h, m, sec);
    }
    // Sun Nov  6 08:49:37 1994
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' &&
        isDayName(s.substr(0, 3), false)) {
        int mon = monthIndex(s.substr(4, 3));
        auto dd = s.substr(8, 2);
        if (dd[0] == ' ') dd.remove_prefix(1);
        if (mon && digits(dd, d) && parseClock(s.substr(11, 8), h, m, sec) && digits(s.substr(20, 4), y))
            return makeTime(y, mon, d, h, m, sec);
    }
    return std::nullopt;
}

}  // namespace wendaro::net
