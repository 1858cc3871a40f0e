// The backend chooser. Each build holds the backends of its OS only.
#include "platform/desktop.h"

#include "platform/platform.h"

#ifdef _WIN32
#include "platform/win32/desktop.h"
#else
#include "platform/headless/desktop.h"
#endif

namespace wendaro::platform {

Result<DesktopPtr> NewDesktop(std::string_view backend) {
#ifdef _WIN32
    if (backend.empty() || backend == "win32") return std::make_shared<win32::Win32Desktop>();
#else
    // The X11 desktop is not written yet: every Linux session is headless.
    if (backend.empty() || backend == "headless")
        return std::make_shared<headless::HeadlessDesktop>(headless::OptionsFrom(Getenv));
#endif
    const std::string name(backend);
    if (name == "win32" || name == "headless" || name == "x11")
        return fail(ErrorKind::invalidInput, "desktop backend \"" + name + "\" is not built in");
    return fail(ErrorKind::invalidInput, "unknown desktop backend \"" + name + "\"");
}

}  // namespace wendaro::platform
