// The desktop seam: everything the node asks of the user's desktop session
// (clipboard, screen, input, message loop). One implementation per backend
// (win32, headless, later x11), chosen when the program starts by NewDesktop
// and handed to the node; tests hand in fakes. The OS facts that do not
// depend on the session (folders, the browser, the Apollo check) belong to
// System (system.h). No OS type appears here.
//
// Thread safety: every member may be called from any thread at once, except
// RunMessageLoop, which one thread runs at a time. Failures are Error values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/clipboard.h"
#include "desktop/input_event.h"

namespace wendaro::platform {

struct ScreenDims {
    int width = 0;
    int height = 0;
};

// One picture of the screen as JPEG, with its size and the screen's.
struct ScreenFrame {
    std::string jpeg;
    int width = 0;  // the frame
    int height = 0;
    int screenWidth = 0;
    int screenHeight = 0;
};

// The tray menu's commands, as the loop reports them to the agent.
enum class TrayCommand : int {
    openConsole = 1001,
    openRecvDir = 1002,
    toggleClip = 1003,
    quit = 1004,
};

// What the agent hands to the message loop. Callbacks run on tasks of their
// own, never on the loop's thread.
struct LoopCallbacks {
    std::string tooltip;
    std::string recvDir;
    std::function<bool()> isClipEnabled;
    std::function<void()> onClipboard;
    std::function<void(TrayCommand)> onMenuCommand;
    bool hideTrayIcon = false;
};

// A running message loop. Quit asks it to end; it does nothing once the loop
// has ended. Safe from any thread.
class MessageLoop {
public:
    virtual ~MessageLoop() = default;
    virtual void Quit() = 0;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // ---- clipboard, with the semantics of desktop::Clipboard: snapshots
    // probe files, then a bitmap, then text; every write replaces the whole
    // content and returns the sequence number read right after it.
    virtual Result<desktop::Snapshot> ReadSnapshot() = 0;
    virtual Result<std::uint32_t> WriteText(std::string_view utf8) = 0;
    virtual Result<std::uint32_t> WriteDIB(std::string_view dib) = 0;
    virtual Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) = 0;
    // Changes on every change of the content, by any process. Takes no lock.
    virtual std::uint32_t SequenceNumber() = 0;

    // ---- screen
    // The primary screen's size in physical pixels.
    virtual Result<ScreenDims> ScreenSize() = 0;
    // Scaled to at most maxWidth (below 1 means 1440; never enlarged) with
    // the pointer drawn in, as JPEG at quality (below 1 means 72, then
    // clamped to 20..95). Any number of captures may run at once.
    virtual Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality) = 0;

    // ---- input: validates the event, then submits its whole batch at once.
    virtual Status InjectInput(const desktop::InputEvent& event) = 0;

    // ---- message loop: runs on the calling thread until Quit. onReady is
    // called once, on the loop's thread, as soon as the loop can take Quit.
    virtual Status RunMessageLoop(const LoopCallbacks& callbacks,
                                  const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) = 0;
};

using DesktopPtr = std::shared_ptr<Desktop>;

class System;

// The backend for this program: win32 on Windows, headless on Linux (until
// the x11 backend exists), set up from system's environment. `backend`
// forces one ("" chooses); a backend this build does not hold, or an
// unknown name, is an invalidInput Error, never a null desktop.
Result<DesktopPtr> NewDesktop(System& system, std::string_view backend = "");

}  // namespace wendaro::platform
