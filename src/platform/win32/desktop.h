// The Windows desktop: the user's clipboard, screen, input and a message-only
// window with the tray icon, through the Win32 calls.
#pragma once

#include "desktop/clipboard.h"
#include "desktop/screen.h"
#include "platform/desktop.h"
#include "platform/win32/input.h"

namespace wendaro::platform::win32 {

// Every part of a desktop.
class Win32Desktop final : public Clipboard, public ScreenCapture, public InputInjector, public MessageLoopRunner {
public:
    Win32Desktop();

    // Where injected input goes.
    desktop::InputSink& input() { return input_; }

    Result<desktop::Snapshot> ReadSnapshot() override;
    Result<std::uint32_t> WriteText(std::string_view utf8) override;
    Result<std::uint32_t> WriteDIB(std::string_view dib) override;
    Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) override;
    std::uint32_t SequenceNumber() override;
    Result<ScreenDims> ScreenSize() override;
    Result<ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality) override;
    Status InjectInput(const desktop::InputEvent& event) override;
    Status RunMessageLoop(const LoopCallbacks& callbacks,
                          const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) override;

private:
    desktop::Clipboard clipboard_;
    desktop::FrameBufferPool frameBuffers_;
    Win32Input input_;
};

}  // namespace wendaro::platform::win32
