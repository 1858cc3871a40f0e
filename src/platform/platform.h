// The operating-system seam. Everything the program needs from the OS that is
// not plain file or socket I/O goes through here, so that portable modules
// never include <windows.h> or X11 headers. Implementations: posix/ and
// win32/ for the system services, headless/ (and later x11/, win32/) for the
// desktop. No OS type appears in this header.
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
#include "desktop/input_records.h"

namespace wendaro::platform {

// ------------------------------------------------------------ system services

// The computer's host name; empty when it cannot be read.
std::string HostName();
// The user's profile directory (HOME, or USERPROFILE on Windows).
std::string HomeDir();
// Desktop, Downloads and Documents under the profile. They need not exist.
struct KnownDirs {
    std::string desktop, downloads, documents;
};
KnownDirs KnownFolders();
// Default configuration path: %LOCALAPPDATA%\Velkaro\config.json on Windows,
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

// Starts a program without waiting for it and without a console window.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);
// Opens a URL in a browser window for the console: Edge in app mode on
// Windows, chromium/google-chrome --app= or xdg-open on Linux. Reports nothing.
void OpenBrowser(const std::string& url);
// Opens a folder in the file manager (explorer.exe / xdg-open).
Status OpenFolder(const std::string& path);

// ------------------------------------------------------------ screen

struct ScreenDims {
    int width = 0;
    int height = 0;
};
// The primary screen's size in physical pixels.
Result<ScreenDims> ScreenSize();

// One picture of the screen, scaled to at most maxWidth (below 1 means 1440;
// never enlarged) with the pointer drawn in at its scaled position, as JPEG
// at the capture quality (below 1 means 72, then clamped to 20..95). Any
// number of captures may run at once, from any thread.
struct ScreenFrame {
    std::string jpeg;
    int width = 0;  // the frame
    int height = 0;
    int screenWidth = 0;
    int screenHeight = 0;
};
Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality);

// ------------------------------------------------------------ clipboard

// The user's clipboard, with the semantics of desktop::Clipboard: snapshots
// probe files, then a bitmap, then text; every write replaces the whole
// content and returns the sequence number read right after it. Safe from any
// thread; reads and writes of one process run one at a time.
Result<desktop::Snapshot> ReadSnapshot();
Result<std::uint32_t> WriteText(std::string_view utf8);
Result<std::uint32_t> WriteDIB(std::string_view dib);
Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths);
// The current clipboard sequence number; it changes on every change of the
// content, by any process. Takes no lock.
std::uint32_t SequenceNumber();

// ------------------------------------------------------------ input

// Where injected input goes: the desktop's metrics and its batch submitter.
// Lives for the whole process.
desktop::InputSink& InputSystem();
// Validates the event, then builds and submits its whole batch at once
// (desktop::InjectInput over InputSystem()).
Status InjectInput(const desktop::InputEvent& event);

// ------------------------------------------------------------ message loop

// What the agent hands to the message loop. Callbacks run on tasks of their
// own, never on the loop's thread.
struct LoopCallbacks {
    std::string tooltip;
    std::string recvDir;
    std::function<bool()> isClipEnabled;
    std::function<void()> onClipboard;
    std::function<void(int)> onMenuCommand;
    bool hideTrayIcon = false;
};

// A running message loop. Quit asks it to end; it does nothing once the loop
// has ended. Safe from any thread.
class MessageLoop {
public:
    virtual ~MessageLoop() = default;
    virtual void Quit() = 0;
};

// Runs the message loop on the calling thread until Quit. onReady is called
// once, on the loop's thread, as soon as the loop can take Quit; the handle
// stays valid until RunMessageLoop returns.
Status RunMessageLoop(const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady);

}  // namespace wendaro::platform
