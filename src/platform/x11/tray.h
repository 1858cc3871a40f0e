// The tray icon of the Linux desktop: a StatusNotifierItem with its menu
// (com.canonical.dbusmenu) on the session bus, the protocol KDE, GNOME's
// AppIndicator extension, Xfce and most panels speak. The item registers
// with the StatusNotifierWatcher now, and again whenever a watcher (a panel)
// appears later. The menu holds the commands of the Windows tray menu;
// activating the icon opens the console, as a double click does there.
// Commands reach callbacks.onMenuCommand on tasks of their own.
//
// A thread of its own waits on the bus connection and an eventfd for the
// end, in one poll(): nothing wakes it but the bus.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace wendaro::platform::x11 {

// What the icon and the menu show and do. callbacks must outlive the tray.
class Tray {
public:
    // Connects to the bus at the address given ("unix:path=..."), never to
    // another one; fails when it cannot be reached or the name is taken.
    static Result<std::unique_ptr<Tray>> Open(const std::string& busAddress, const LoopCallbacks& callbacks);
    // Leaves the bus (the icon goes) once the running commands have ended.
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The bus name the item is registered under.
    const std::string& ServiceName() const;

    struct State;

private:
    explicit Tray(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace wendaro::platform::x11
