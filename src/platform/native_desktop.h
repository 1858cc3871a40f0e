// The desktop backends of the OS this program is built for, defined by that
// OS's sources (win32/desktop.cpp on Windows, posix/native_desktop.cpp on
// Linux); NewDesktop (desktop.h) is the one caller.
#pragma once

#include <span>
#include <string_view>

#include "platform/desktop.h"
#include "platform/system.h"

namespace wendaro::platform {

// Their names: "win32", or "x11" and "headless".
std::span<const std::string_view> NativeBackendNames();
// The backend named (one of NativeBackendNames, or "" to choose), set up
// from system's environment.
Result<Desktop> NewNativeDesktop(System& system, std::string_view backend);

}  // namespace wendaro::platform
