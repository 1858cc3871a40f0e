#include "platform/headless/desktop.h"

#include <cstdio>

#include "core/files.h"
#include "platform/headless/clipboard_file.h"
#include "platform/headless/desktop_dir.h"
#include "platform/headless/message_loop.h"

namespace wendaro::platform::headless {

Result<ScreenDims> ParseScreenSize(const std::string& text) {
    int w = 0, h = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &extra) != 2 || w <= 0 || h <= 0 || w > 16384 || h > 16384)
        return fail(ErrorKind::invalidInput, "invalid WENDARO_HEADLESS_SCREEN: " + text);
    return ScreenDims{w, h};
}

Options OptionsFrom(const std::function<std::string(const std::string&)>& getenv) {
    Options o;
    o.dir = getenv("WENDARO_HEADLESS_DIR");
    if (o.dir.empty()) {
        const std::string home = getenv("HOME");
        o.dir = joinPath(joinPath(joinPath(joinPath(home.empty() ? std::string_view("/") : home, ".local"), "state"),
                                  "Velkaro"),
                         "desktop");
    }
    if (std::string screen = getenv("WENDARO_HEADLESS_SCREEN"); !screen.empty()) o.screen = ParseScreenSize(screen);
    o.screenImage = getenv("WENDARO_HEADLESS_SCREEN_IMAGE");
    return o;
}

HeadlessDesktop::HeadlessDesktop(Options options)
    : options_(std::move(options)),
      clipboard_(std::make_shared<FileClipboard>(options_.dir)),
      screen_(options_.dir, options_.screen, options_.screenImage),
      input_(options_.dir, screen_) {}

template <class Op>
auto HeadlessDesktop::withDesktop(Op&& op) -> decltype(op()) {
    if (auto made = ensureDesktopDir(options_.dir); !made) return fail(made.error().wrap("clipboard"));
    return op();
}

Result<desktop::Snapshot> HeadlessDesktop::ReadSnapshot() {
    return withDesktop([&] { return clipboard_.ReadSnapshot(); });
}
Result<std::uint32_t> HeadlessDesktop::WriteText(std::string_view utf8) {
    return withDesktop([&] { return clipboard_.WriteText(utf8); });
}
Result<std::uint32_t> HeadlessDesktop::WriteDIB(std::string_view dib) {
    return withDesktop([&] { return clipboard_.WriteDIB(dib); });
}
Result<std::uint32_t> HeadlessDesktop::WriteFiles(const std::vector<std::string>& paths) {
    return withDesktop([&] { return clipboard_.WriteFiles(paths); });
}
std::uint32_t HeadlessDesktop::SequenceNumber() { return clipboard_.SequenceNumber(); }

Result<ScreenDims> HeadlessDesktop::ScreenSize() { return screen_.size(); }
Result<ScreenFrame> HeadlessDesktop::CaptureScreenJPEG(int maxWidth, int quality) {
    return screen_.capture(maxWidth, quality);
}

Status HeadlessDesktop::InjectInput(const desktop::InputEvent& event) { return desktop::InjectInput(input_, event); }

Status HeadlessDesktop::RunMessageLoop(const LoopCallbacks& callbacks,
                                       const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    return runMessageLoop(options_.dir, callbacks, onReady);
}

}  // namespace wendaro::platform::headless
