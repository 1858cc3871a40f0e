// The message loop of the X11 desktop: a connection of its own whose events
// the loop's thread waits for, together with an eventfd that carries Quit,
// in one poll(), so the loop sleeps until something happens. XFixes reports
// each change of the CLIPBOARD selection's owner (ours included, as the
// clipboard listener on Windows does), and each becomes one onClipboard
// task. Unless callbacks.hideTrayIcon, the tray icon (tray.h) shows for as
// long as the loop runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace wendaro::platform::x11 {

// Desktop::RunMessageLoop on the display named (":1") and, for the tray,
// the session bus at the address given, never on others. Fails before
// onReady when the display cannot be reached or lacks XFIXES, and with "X
// connection lost" when the server goes away. A session without a bus, or
// whose bus refuses the icon, runs without it, as Windows runs on when the
// shell takes no icon.
Status runMessageLoop(const std::string& display, const std::string& sessionBus, const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady);

}  // namespace wendaro::platform::x11
