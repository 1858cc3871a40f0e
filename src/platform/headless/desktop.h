// The headless desktop: a desktop kept in a directory of the user's, so that
// the agent and one-shot commands of that user share one clipboard, pointer
// and screen without a display. The clipboard is a file replaced atomically,
// with inotify for change notices; input batches are appended as JSON lines;
// the screen is a synthetic moving picture of a configured size or a JPEG
// file. Linux only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/clipboard.h"
#include "platform/desktop.h"
#include "platform/headless/input.h"
#include "platform/headless/screen.h"

namespace wendaro::platform::headless {

struct Options {
    // Holds everything; created owner-only on first use.
    std::string dir;
    // The synthetic picture's size, or why the configured one is unusable:
    // the screen then fails to report its size and to be captured, while the
    // clipboard and input work as usual.
    Result<ScreenDims> screen = ScreenDims{1920, 1080};
    // A JPEG shown instead of the synthetic picture; its size is the screen's.
    // Read again whenever the file changes. Empty: none.
    std::string screenImage;
};

// "WIDTHxHEIGHT", each 1..16384.
Result<ScreenDims> ParseScreenSize(const std::string& text);

// The options the environment gives, through getenv (a variable's value, ""
// when unset): WENDARO_HEADLESS_DIR (default $HOME/.local/state/Velkaro/
// desktop, "/" standing in for an unset HOME), WENDARO_HEADLESS_SCREEN
// (default 1920x1080) and WENDARO_HEADLESS_SCREEN_IMAGE.
Options OptionsFrom(const std::function<std::string(const std::string&)>& getenv);

// Every part of a desktop, over one directory.
class HeadlessDesktop final : public Clipboard, public ScreenCapture, public InputInjector, public MessageLoopRunner {
public:
    explicit HeadlessDesktop(Options options);

    const Options& options() const { return options_; }
    // Where injected input goes; metrics follow the screen.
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
    // A directory that cannot be made is reported as what it is, not as a
    // clipboard that stayed busy through every open attempt.
    template <class Op>
    auto withDesktop(Op&& op) -> decltype(op());

    const Options options_;
    desktop::Clipboard clipboard_;
    Screen screen_;
    Input input_;
};

}  // namespace wendaro::platform::headless
