// Dates in HTTP header fields (Date, Last-Modified, If-Modified-Since, ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/timefmt.h"

namespace wendaro::net {

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(SystemTime t);
// Accepts IMF-fixdate, the obsolete RFC 850 form and asctime's.
std::optional<SystemTime> parseHTTPDate(std::string_view s);

}  // namespace wendaro::net
