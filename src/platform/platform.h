// The operating-system seam for the system services: names, folders, the
// environment, single instance, signals and processes, so that portable
// modules never include <windows.h> or X11 headers. Implementations: posix/
// and win32/. The rest of the seam sits in headers of its own: the desktop
// is a Desktop object (desktop.h) of the backends win32/ and headless/
// (later x11/), made once at start-up and handed to whoever needs it; owned
// children (child_process.h), sockets (tcp.h), network interfaces
// (net_interfaces.h) and the update script (update_script.h) are plain
// functions. No OS type appears in this header.
//
// Unless noted, functions are thread-safe and report failures as Error values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/clipboard.h"
#include "desktop/input_event.h"
#include "core/context.h"
#include "platform/desktop.h"

namespace wendaro::platform {

// ------------------------------------------------------------ system services

// The computer's host name; empty when it cannot be read.
std::string HostName();
// The user's profile directory: HOME, else "/", on Linux; USERPROFILE, else
// the account's profile folder, on Windows.
std::string HomeDir();
// Default configuration path: %LOCALAPPDATA%\Velkaro\config.json on Windows
// (config.json beside the program without LOCALAPPDATA),
// $XDG_CONFIG_HOME/Velkaro/config.json (default ~/.config) on Linux.
std::string DefaultConfigPath();
// Data folder used when no configuration path is known.
std::string DefaultDataDir();
// Full path of the running executable.
std::string ExecutablePath();
// "windows"/"linux" and the Go-style architecture name ("amd64", "arm64").
std::string OSName();
std::string ArchName();
// Looks a program up on the executable search path; "" when not found.
std::string LookPath(const std::string& program);
// An environment variable; "" when unset.
std::string Getenv(const std::string& name);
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

// Starts a program without waiting for it, in our working directory; returns
// its process id. The child outlives us and is never waited for by the
// caller: on Windows its handles are released at once (no hidden initial
// window, so that a GUI program shows), on Linux it leads a session of its
// own and is reaped in the background. A console program gets no console
// window, unless `Console::visible` asks for one of its own, as a program the
// user starts on purpose (a command prompt) needs.
enum class Console { hidden, visible };
Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                          Console console = Console::hidden);

// ------------------------------------------------------------ child processes

// A program run to completion with its output collected.
struct Command {
    std::string program;  // a bare name is looked up on the search path
    std::vector<std::string> args;
    std::string dir;  // working directory; empty: ours
    // Windows: the last argument goes onto the command line verbatim inside
    // one pair of quotes instead of through the C runtime's quoting, as
    // cmd.exe /s /c wants it (cmd strips exactly that pair and knows no
    // backslash escapes). Elsewhere it is an argument like the others.
    bool verbatimLastArg = false;
};

// Receives output chunks, on the calling thread of RunCommand or on a reader
// thread of its own; the two sinks of one run may be called concurrently.
using OutputSink = std::function<void(std::string_view)>;

struct RunOutcome {
    int exitCode = -1;    // the process's exit code; -1 when it ended by a signal
    bool killed = false;  // the context ended first and the process tree was killed
};

// Starts the command with stdin from the null device (on Windows without a
// console window and with a hidden initial window), feeds its standard
// output and standard error to the two sinks as they arrive (both pipes are
// drained at once, so a child filling one never stalls) and waits for it.
// When ctx ends first the whole process tree is killed: the child leads a
// process group of its own on Linux and runs in a job object on Windows, so
// no grandchild lingers; the outcome then says killed. A command that ends in
// time leaves what it started on purpose running. Fails when the process
// could not be started (missing program or working directory) or its pipes
// not be made.
Result<RunOutcome> RunCommand(const ContextPtr& ctx, const Command& cmd, const OutputSink& out,
                              const OutputSink& err);

}  // namespace wendaro::platform
