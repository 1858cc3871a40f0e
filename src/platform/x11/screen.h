// The X11 screen: the desktop's size from RandR (every monitor as one
// desktop, like the virtual screen on Windows) and captures of it through
// MIT-SHM, or plain GetImage where the server refuses shared memory (a
// display on another machine), with the pointer painted in from XFixes,
// scaled and encoded as desktop/ does it.
//
// Thread safety: every member may be called from any thread; any number of
// captures may run at once.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace wendaro::platform::x11 {

class Screen {
public:
    // Connects to the display named (":1"), never to another one. Fails when
    // it cannot be reached, lacks XFIXES, or keeps pixels in a form other
    // than 32 bits per pixel, least significant byte first.
    static Result<std::unique_ptr<Screen>> Open(const std::string& display);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // With the semantics of Desktop::ScreenSize and CaptureScreenJPEG
    // (platform/desktop.h), the desktop being every monitor together.
    Result<ScreenDims> ScreenSize();
    Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality);

    // Whether captures go through shared memory; false once the server
    // refused it.
    bool SharedMemory() const;

private:
    struct State;
    explicit Screen(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace wendaro::platform::x11
