// The message loop of the headless desktop. Clipboard changes are renames of
// the clipboard file onto its name in the desktop directory (or a program
// writing it in place); inotify reports them and an eventfd carries Quit, both
// waited on in one poll(), so the loop sleeps until something happens.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace wendaro::platform::headless {

// Desktop::RunMessageLoop over the desktop directory dir, which it creates
// when missing.
Status runMessageLoop(const std::string& dir, const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady);

}  // namespace wendaro::platform::headless
