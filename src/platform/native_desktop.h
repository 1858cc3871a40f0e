// The desktop backend of the OS this program is built for, defined by that
// backend's sources (win32/ on Windows, headless/ on Linux); NewDesktop
// (desktop.h) is the one caller.
#pragma once

#include <string_view>

#include "platform/desktop.h"
#include "platform/system.h"

namespace wendaro::platform {

// "win32" or "headless".
std::string_view NativeBackendName();
// Its parts, set up from system's environment.
Desktop NewNativeDesktop(System& system);

}  // namespace wendaro::platform
