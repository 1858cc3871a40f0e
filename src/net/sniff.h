// Content types guessed from the first bytes of the content.
#pragma once

#include <string>
#include <string_view>

namespace wendaro::net {

// The WHATWG MIME sniffing algorithm on at most the first 512 bytes;
// "application/octet-stream" when nothing matches.
std::string detectContentType(std::string_view data);

}  // namespace wendaro::net
