// The desktop seam: what the node asks of the user's desktop session, in
// four parts with one job each: the clipboard, the screen, input and the
// message loop. A backend (win32, x11, headless) implements the parts
// it can; a Desktop names one implementation of each, so that parts of
// different backends can be combined (an X11 screen beside a headless
// clipboard). NewDesktop chooses them when the program starts; the parts of
// the node take only the part they use, and tests hand in fakes. The OS
// facts that do not depend on the session (folders, the browser, the Apollo
// check) belong to System (system.h). No OS type appears here.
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

// The clipboard, with the semantics of desktop::Clipboard: snapshots probe
// files, then a bitmap, then text; every write replaces the whole content
// and returns the sequence number read right after it.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Result<desktop::Snapshot> ReadSnapshot() = 0;
    virtual Result<std::uint32_t> WriteText(std::string_view utf8) = 0;
    virtual Result<std::uint32_t> WriteDIB(std::string_view dib) = 0;
    virtual Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) = 0;
    // Changes on every change of the content, by any process. Takes no lock.
    virtual std::uint32_t SequenceNumber() = 0;

    // Starts a process of this program that calls HoldKept(handoff) and
    // returns once it runs.
    using StartHolder = std::function<Status(const std::string& handoff)>;
    // Makes the text this process wrote last stay on the clipboard after the
    // process exits, for a program that writes and ends. Where content lives
    // with the process that wrote it (an X selection), it goes to the
    // session's clipboard manager, else to a holder started through
    // startHolder, and this returns once the content is in the other's
    // hands. Where the desktop keeps content itself it does nothing.
    virtual Status KeepAfterExit(const StartHolder& startHolder) {
        (void)startHolder;
        return {};
    }
    // The holder's part: takes the text handed off, serves it until another
    // client writes the clipboard, then returns. Only clipboards whose
    // KeepAfterExit starts holders have one.
    virtual Status HoldKept(const std::string& handoff) {
        (void)handoff;
        return fail(ErrorKind::invalidInput, "this clipboard keeps its content without a holder");
    }
};

// The primary screen.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Its size in physical pixels.
    virtual Result<ScreenDims> ScreenSize() = 0;
    // Scaled to at most maxWidth (below 1 means 1440; never enlarged) with
    // the pointer drawn in, as JPEG at quality (below 1 means 72, then
    // clamped to 20..95). Any number of captures may run at once.
    virtual Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality) = 0;
};

// Mouse and keyboard input.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Validates the event, then submits its whole batch at once.
    virtual Status InjectInput(const desktop::InputEvent& event) = 0;
};

// The session's message loop: clipboard change notices and the tray.
class MessageLoopRunner {
public:
    virtual ~MessageLoopRunner() = default;
    // Runs on the calling thread until Quit. onReady is called once, on the
    // loop's thread, as soon as the loop can take Quit.
    virtual Status RunMessageLoop(const LoopCallbacks& callbacks,
                                  const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) = 0;
};

// One implementation of each part; never null once NewDesktop made it.
struct Desktop {
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<ScreenCapture> screen;
    std::shared_ptr<InputInjector> input;
    std::shared_ptr<MessageLoopRunner> loop;
    // Why the backend the session seemed to offer was not taken (a display
    // that did not answer, a missing extension); empty when nothing fell back.
    std::string fallbackReason;
};

// The Desktop of a backend that provides every part itself.
template <class Backend>
Desktop wholeDesktop(const std::shared_ptr<Backend>& backend) {
    return Desktop{backend, backend, backend, backend};
}

class System;

// The backend for this program, set up from system's environment: win32 on
// Windows; on Linux x11 when DISPLAY names a display that answers within a
// moment (the tray then on DBUS_SESSION_BUS_ADDRESS's bus), else headless.
// `backend`, or else WENDARO_DESKTOP, forces one ("" chooses); a forced x11
// without a display that answers fails with the reason. A backend this build
// does not hold, or an unknown name, is an invalidInput Error, never a
// desktop with a null part.
Result<Desktop> NewDesktop(System& system, std::string_view backend = "");

}  // namespace wendaro::platform
