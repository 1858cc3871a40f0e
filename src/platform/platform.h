// The operating-system seam for what the program itself asks once per
// process, at start: one running instance per console address, the
// interrupt and termination signals, and whether standard error is a
// terminal. Portable modules never include <windows.h> or X11 headers. The
// rest of the seam sits in headers of its own, implemented in posix/ and
// win32/: the machine is a System object (system.h) and the desktop a
// Desktop of the backends win32/ and headless/ (later x11/) (desktop.h),
// both made once at start-up and handed to whoever needs them; sockets
// (tcp.h), network interfaces (net_interfaces.h) and the update script
// (update_script.h) are plain functions. No OS type appears in this header.
//
// Unless noted, functions are thread-safe and report failures as Error values.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace wendaro::platform {

// Whether standard error is a terminal (a console window on Windows).
bool StderrIsTerminal();

// A process-wide named guard held for the life of the returned object.
class InstanceGuard {
public:
    virtual ~InstanceGuard() = default;
};
struct InstanceResult {
    std::unique_ptr<InstanceGuard> guard;  // null when alreadyExists
    bool alreadyExists = false;
};
// Takes the single-instance name (already sanitized, without namespace
// prefix). On Windows a named mutex Local\<name>; on Linux an abstract Unix
// socket of the same name.
Result<InstanceResult> AcquireSingleInstance(const std::string& name);

// Calls onSignal (on a thread of its own) for each interrupt or termination
// signal: SIGINT/SIGTERM, or Ctrl+C, Ctrl+Break, console close, log-off and
// shut-down on Windows. Call once, before other threads start.
void WatchTerminationSignals(std::function<void()> onSignal);

}  // namespace wendaro::platform
