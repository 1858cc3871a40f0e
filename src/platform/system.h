// The machine the program runs on, as one object: its names, the user's
// folders, the environment and search path, processes, and the user's
// browser and file manager. The program makes the real one once at start
// (NewSystem) and hands it to whatever asks the machine something, so that
// tests hand in a system of their own instead: one that names another host,
// folders of the test's own, or a process start that fails.
//
// Thread safety: every member may be called from any thread at once.
// Failures are Error values. No OS type appears here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/child_process.h"

namespace wendaro::platform {

// Desktop, Downloads and Documents under the profile. They need not exist.
struct KnownDirs {
    std::string desktop, downloads, documents;
};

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

// Whether a detached console program gets a console window of its own.
enum class Console { hidden, visible };

class System {
public:
    virtual ~System() = default;

    // ---- names
    // The computer's host name; empty when it cannot be read.
    virtual std::string HostName() = 0;
    // "windows"/"linux" and the Go-style architecture name ("amd64", "arm64").
    virtual std::string OSName() = 0;
    virtual std::string ArchName() = 0;

    // ---- folders
    // The user's profile folder: USERPROFILE, else the account's profile, on
    // Windows; HOME, else "/", on Linux.
    virtual std::string HomeDir() = 0;
    // Desktop, Downloads and Documents under HomeDir.
    virtual KnownDirs KnownFolders() = 0;
    // The file systems' roots offered as starting places: "C:\" .. "Z:\"
    // that exist on Windows, "/" elsewhere.
    virtual std::vector<std::string> DriveRoots() = 0;
    // Default configuration path: %LOCALAPPDATA%\Velkaro\config.json on
    // Windows (config.json beside the program without LOCALAPPDATA),
    // $XDG_CONFIG_HOME/Velkaro/config.json (default ~/.config) on Linux.
    virtual std::string DefaultConfigPath() = 0;
    // Data folder used when no configuration path is known:
    // ~\AppData\Local\Velkaro on Windows, ~/.local/share/Velkaro on Linux.
    virtual std::string DefaultDataDir() = 0;
    // Full path of the running executable; empty when it cannot be read.
    virtual std::string ExecutablePath() = 0;

    // ---- environment
    // An environment variable; "" when unset.
    virtual std::string Getenv(const std::string& name) = 0;
    // Looks a program up on the executable search path (on Windows with the
    // executable extensions tried); "" when not found. A name with a folder
    // in it is checked where it points.
    virtual std::string LookPath(const std::string& program) = 0;
    // Whether Apollo (Sunshine) is installed (see ApolloInstalledWith).
    virtual bool ApolloInstalled() = 0;

    // ---- processes
    // Starts the command with stdin from the null device (on Windows without
    // a console window and with a hidden initial window), feeds its standard
    // output and standard error to the two sinks as they arrive (both pipes
    // are drained at once, so a child filling one never stalls) and waits
    // for it. When ctx ends first the whole process tree is killed: the
    // child leads a process group of its own on Linux and runs in a job
    // object on Windows, so no grandchild lingers; the outcome then says
    // killed. A command that ends in time leaves what it started on purpose
    // running. Fails when the process could not be started (missing program
    // or working directory) or its pipes not be made.
    virtual Result<RunOutcome> RunCommand(const ContextPtr& ctx, const Command& cmd, const OutputSink& out,
                                          const OutputSink& err) = 0;
    // Starts a program without waiting for it, in our working directory;
    // returns its process id. The child outlives us and is never waited for
    // by the caller: on Windows its handles are released at once (no hidden
    // initial window, so that a GUI program shows), on Linux it leads a
    // session of its own and is reaped in the background. A console program
    // gets no console window, unless `Console::visible` asks for one of its
    // own, as a program the user starts on purpose (a command prompt) needs.
    virtual Result<int> StartDetached(const std::string& program, const std::vector<std::string>& args,
                                      Console console = Console::hidden) = 0;
    // Starts a child the caller owns (child_process.h). Fails when the
    // program cannot be started (missing file, not executable, no such
    // working directory).
    virtual Result<std::unique_ptr<ChildProcess>> StartChild(const ChildProcess::Command& cmd) = 0;

    // ---- the user's programs
    // Opens a URL in a browser window for the console: Edge in app mode, else
    // the URL handler, on Windows; chromium or google-chrome with --app=,
    // else xdg-open, on Linux. Reports nothing.
    virtual void OpenBrowser(const std::string& url) = 0;
    // Opens a folder in the file manager (explorer.exe, xdg-open).
    virtual Status OpenFolder(const std::string& path) = 0;
};

using SystemPtr = std::shared_ptr<System>;

// This machine, through the calls of the OS this program was built for.
SystemPtr NewSystem();

}  // namespace wendaro::platform
