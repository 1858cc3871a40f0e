// The message loop of the X11 desktop: a connection of its own whose events
// the loop's thread waits for, together with an eventfd that carries Quit,
// in one poll(), so the loop sleeps until something happens. XFixes reports
// each change of the CLIPBOARD selection's owner (ours included, as the
// clipboard listener on Windows does), and each becomes one onClipboard
// task. No tray icon yet: the loop runs as with hideTrayIcon.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace wendaro::platform::x11 {

// Desktop::RunMessageLoop on the display named (":1"), never on another
// one. Fails before onReady when the display cannot be reached or lacks
// XFIXES, and with "X connection lost" when the server goes away.
Status runMessageLoop(const std::string& display, const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady);

}  // namespace wendaro::platform::x11
