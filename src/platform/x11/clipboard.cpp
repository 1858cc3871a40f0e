#include "platform/x11/clipboard.h"

#include "platform/x11/selection.h"

namespace wendaro::platform::x11 {

Result<std::unique_ptr<Clipboard>> Clipboard::Open(const std::string& display) {
    auto selection = Selection::Open(display);
    if (!selection) return fail(selection.error());
    return std::unique_ptr<Clipboard>(new Clipboard(std::move(*selection)));
}

Clipboard::Clipboard(std::shared_ptr<desktop::RawClipboard> selection) : clipboard_(std::move(selection)) {}

Result<desktop::Snapshot> Clipboard::ReadSnapshot() { return clipboard_.ReadSnapshot(); }
Result<std::uint32_t> Clipboard::WriteText(std::string_view utf8) { return clipboard_.WriteText(utf8); }
Result<std::uint32_t> Clipboard::WriteDIB(std::string_view dib) { return clipboard_.WriteDIB(dib); }
Result<std::uint32_t> Clipboard::WriteFiles(const std::vector<std::string>& paths) {
    return clipboard_.WriteFiles(paths);
}
std::uint32_t Clipboard::SequenceNumber() { return clipboard_.SequenceNumber(); }

}  // namespace wendaro::platform::x11
