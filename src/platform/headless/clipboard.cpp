// The clipboard operations of the headless desktop: the shared clipboard
// logic over the clipboard file.
#ifndef _WIN32

#include "platform/headless/clipboard_file.h"
#include "platform/headless/desktop_dir.h"
#include "platform/platform.h"

namespace wendaro::platform {

namespace {

desktop::Clipboard& systemClipboard() {
    // One per process, never destroyed: tasks may still use it at exit.
    static auto* clipboard = new desktop::Clipboard(std::make_shared<headless::FileClipboard>());
    return *clipboard;
}

// A desktop directory that cannot be made is reported as what it is, not as
// a clipboard that stayed busy through every open attempt.
template <class Op>
auto withDesktop(Op&& op) -> decltype(op()) {
    if (auto dir = headless::ensureDesktopDir(); !dir) return fail(dir.error().wrap("clipboard"));
    return op();
}

}  // namespace

Result<desktop::Snapshot> ReadSnapshot() {
    return withDesktop([] { return systemClipboard().ReadSnapshot(); });
}
Result<std::uint32_t> WriteText(std::string_view utf8) {
    return withDesktop([&] { return systemClipboard().WriteText(utf8); });
}
Result<std::uint32_t> WriteDIB(std::string_view dib) {
    return withDesktop([&] { return systemClipboard().WriteDIB(dib); });
}
Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) {
    return withDesktop([&] { return systemClipboard().WriteFiles(paths); });
}
std::uint32_t SequenceNumber() { return systemClipboard().SequenceNumber(); }

}  // namespace wendaro::platform

#endif  // _WIN32
