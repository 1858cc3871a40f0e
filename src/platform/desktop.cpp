// The backend chooser. Each build holds the backends of its OS only.
#include "platform/desktop.h"

#include <algorithm>

#include "platform/native_desktop.h"

namespace wendaro::platform {

Result<Desktop> NewDesktop(System& system, std::string_view backend) {
    const std::string name(backend.empty() ? system.Getenv("WENDARO_DESKTOP") : std::string(backend));
    const auto held = NativeBackendNames();
    if (name.empty() || std::find(held.begin(), held.end(), name) != held.end()) return NewNativeDesktop(system, name);
    if (name == "win32" || name == "headless" || name == "x11")
        return fail(ErrorKind::invalidInput, "desktop backend \"" + name + "\" is not built in");
    return fail(ErrorKind::invalidInput, "unknown desktop backend \"" + name + "\"");
}

}  // namespace wendaro::platform
