// Win32 error codes as Error values, with the system's message text.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace wendaro::platform::win32 {

// The system's text for a Win32 error code, without the trailing line break.
Error win32Error(std::uint32_t code);
// "prefix: text". Call right after the failing function, before anything else
// can change the thread's last error.
Error win32Error(std::string_view prefix, std::uint32_t code);
Error lastWin32Error(std::string_view prefix);

}  // namespace wendaro::platform::win32
