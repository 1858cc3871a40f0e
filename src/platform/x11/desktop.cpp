#include "platform/x11/desktop.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11/connection.h"
#include "platform/x11/message_loop.h"

namespace wendaro::platform::x11 {

Status ProbeDisplay(const std::string& display, std::chrono::milliseconds timeout) {
    // Shared with the probing thread, which may outlive this call.
    struct Probe {
        std::mutex mu;
        std::condition_variable done;
        std::optional<Status> result;
    };
    auto probe = std::make_shared<Probe>();
    std::thread([probe, display] {
        Status result;
        if (auto c = Connect(display)) {
            // The setup reply shows a server; a reply to a request shows one
            // that serves clients.
            auto focus = takeReply("GetInputFocus",
                                   xcb_get_input_focus_reply(c->get(), xcb_get_input_focus(c->get()), nullptr),
                                   nullptr);
            if (!focus) result = fail(focus.error());
        } else {
            result = fail(c.error());
        }
        std::lock_guard lock(probe->mu);
        probe->result = std::move(result);
        probe->done.notify_all();
    }).detach();
    std::unique_lock lock(probe->mu);
    if (!probe->done.wait_for(lock, timeout, [&] { return probe->result.has_value(); }))
        return fail(ErrorKind::deadline, "display \"" + display + "\" does not answer");
    return *probe->result;
}

Result<std::shared_ptr<X11Desktop>> X11Desktop::Open(const std::string& display, const std::string& sessionBus) {
    auto clipboard = x11::Clipboard::Open(display);
    if (!clipboard) return fail(clipboard.error());
    auto screen = Screen::Open(display);
    if (!screen) return fail(screen.error());
    auto input = Input::Open(display);
    if (!input) return fail(input.error());
    return std::shared_ptr<X11Desktop>(
        new X11Desktop(display, sessionBus, std::move(*clipboard), std::move(*screen), std::move(*input)));
}

X11Desktop::X11Desktop(std::string display, std::string sessionBus, std::unique_ptr<x11::Clipboard> clipboard,
                       std::unique_ptr<Screen> screen, std::unique_ptr<Input> input)
    : display_(std::move(display)),
      sessionBus_(std::move(sessionBus)),
      clipboard_(std::move(clipboard)),
      screen_(std::move(screen)),
      input_(std::move(input)) {}

Result<desktop::Snapshot> X11Desktop::ReadSnapshot() { return clipboard_->ReadSnapshot(); }
Result<std::uint32_t> X11Desktop::WriteText(std::string_view utf8) { return clipboard_->WriteText(utf8); }
Result<std::uint32_t> X11Desktop::WriteDIB(std::string_view dib) { return clipboard_->WriteDIB(dib); }
Result<std::uint32_t> X11Desktop::WriteFiles(const std::vector<std::string>& paths) {
    return clipboard_->WriteFiles(paths);
}
std::uint32_t X11Desktop::SequenceNumber() { return clipboard_->SequenceNumber(); }
Status X11Desktop::KeepAfterExit(const StartHolder& startHolder) { return clipboard_->KeepAfterExit(startHolder); }
Status X11Desktop::HoldKept(const std::string& handoff) { return clipboard_->HoldKept(handoff); }

Result<ScreenDims> X11Desktop::ScreenSize() { return screen_->ScreenSize(); }
Result<ScreenFrame> X11Desktop::CaptureScreenJPEG(int maxWidth, int quality) {
    return screen_->CaptureScreenJPEG(maxWidth, quality);
}

Status X11Desktop::InjectInput(const desktop::InputEvent& event) { return input_->InjectInput(event); }

Status X11Desktop::RunMessageLoop(const LoopCallbacks& callbacks,
                                  const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    return runMessageLoop(display_, sessionBus_, callbacks, onReady);
}

}  // namespace wendaro::platform::x11
