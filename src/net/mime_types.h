// Content types by file name extension.
#pragma once

#include <string>
#include <string_view>

namespace wendaro::net {

// The type for an extension such as ".pdf" (the dot is optional; letter case
// is ignored); "" when unknown. Text types carry "; charset=utf-8".
std::string mimeTypeByExtension(std::string_view ext);

}  // namespace wendaro::net
