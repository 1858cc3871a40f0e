// UTF-8 <-> UTF-16 for the Win32 calls of this backend. Invalid input is
// replaced by U+FFFD rather than rejected: names and paths must never vanish.
#pragma once

#include <string>
#include <string_view>

namespace wendaro::platform::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace wendaro::platform::win32
