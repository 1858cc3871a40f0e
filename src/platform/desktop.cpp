// The backend chooser. Each build holds the backends of its OS only.
#include "platform/desktop.h"

#include "platform/native_desktop.h"

namespace wendaro::platform {

Result<Desktop> NewDesktop(System& system, std::string_view backend) {
    if (backend.empty() || backend == NativeBackendName()) return NewNativeDesktop(system);
    const std::string name(backend);
    if (name == "win32" || name == "headless" || name == "x11")
        return fail(ErrorKind::invalidInput, "desktop backend \"" + name + "\" is not built in");
    return fail(ErrorKind::invalidInput, "unknown desktop backend \"" + name + "\"");
}

}  // namespace wendaro::platform
