// The Linux backends: the X11 desktop where a display answers, else the
// headless one.
#include "platform/native_desktop.h"

#include <chrono>

#include "platform/headless/desktop.h"
#include "platform/x11/desktop.h"

namespace wendaro::platform {

namespace {

// Long enough for a busy local server, short enough not to be noticed at
// start when a stale DISPLAY names one that hangs.
constexpr std::chrono::milliseconds kDisplayProbeTimeout{1500};

Result<Desktop> openX11(System& system) {
    const std::string display = system.Getenv("DISPLAY");
    if (display.empty()) return fail(ErrorKind::notFound, "no display: DISPLAY not set");
    if (auto answered = x11::ProbeDisplay(display, kDisplayProbeTimeout); !answered) return fail(answered.error());
    auto desktop = x11::X11Desktop::Open(display, system.Getenv("DBUS_SESSION_BUS_ADDRESS"));
    if (!desktop) return fail(desktop.error());
    return wholeDesktop(*desktop);
}

}  // namespace

std::span<const std::string_view> NativeBackendNames() {
    static constexpr std::string_view names[] = {"x11", "headless"};
    return names;
}

Result<Desktop> NewNativeDesktop(System& system, std::string_view backend) {
    std::string fallbackReason;
    if (backend != "headless") {
        auto x11 = openX11(system);
        if (x11) return x11;
        if (backend == "x11") return fail(x11.error().wrap("desktop backend \"x11\""));
        // No DISPLAY at all is the normal headless case, not a fallback.
        if (!system.Getenv("DISPLAY").empty()) fallbackReason = "x11: " + x11.error().message();
    }
    Desktop headless = wholeDesktop(std::make_shared<headless::HeadlessDesktop>(
        headless::OptionsFrom([&system](const std::string& name) { return system.Getenv(name); })));
    headless.fallbackReason = std::move(fallbackReason);
    return headless;
}

}  // namespace wendaro::platform
