// The X11 desktop: every part of platform::Desktop on one display, each part
// over a connection of its own (the clipboard's selection window, the
// screen's shared memory, XTest input, the message loop's event wait), so
// that none waits behind another. The tray goes on the session bus named.
//
// Thread safety: as platform/desktop.h says for every backend.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/input.h"
#include "platform/x11/screen.h"

namespace wendaro::platform::x11 {

// Whether the display named answers a round trip within the timeout: an X
// server that accepts the connection but never speaks must not hold up the
// program's start. A server that never answers keeps one detached thread
// waiting on it until it does or goes away.
Status ProbeDisplay(const std::string& display, std::chrono::milliseconds timeout);

class X11Desktop final : public platform::Clipboard,
                         public ScreenCapture,
                         public InputInjector,
                         public MessageLoopRunner {
public:
    // Connects every part to the display named (":1"), never to another
    // one; sessionBus ("" for none) holds the tray. Fails with the first part
    // that cannot be set up.
    static Result<std::shared_ptr<X11Desktop>> Open(const std::string& display, const std::string& sessionBus);

    Result<desktop::Snapshot> ReadSnapshot() override;
    Result<std::uint32_t> WriteText(std::string_view utf8) override;
    Result<std::uint32_t> WriteDIB(std::string_view dib) override;
    Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) override;
    std::uint32_t SequenceNumber() override;
    Status KeepAfterExit(const StartHolder& startHolder) override;
    Status HoldKept(const std::string& handoff) override;
    Result<ScreenDims> ScreenSize() override;
    Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality) override;
    Status InjectInput(const desktop::InputEvent& event) override;
    Status RunMessageLoop(const LoopCallbacks& callbacks,
                          const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) override;

private:
    X11Desktop(std::string display, std::string sessionBus, std::unique_ptr<x11::Clipboard> clipboard,
               std::unique_ptr<Screen> screen, std::unique_ptr<Input> input);

    const std::string display_;
    const std::string sessionBus_;
    const std::unique_ptr<x11::Clipboard> clipboard_;
    const std::unique_ptr<Screen> screen_;
    const std::unique_ptr<Input> input_;
};

}  // namespace wendaro::platform::x11
