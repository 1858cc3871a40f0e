#include "platform/x11/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "platform/posix/unique_fd.h"
#include "platform/x11/selection.h"

namespace wendaro::platform::x11 {

namespace {

// How long a holder we started may take to own the selection.
constexpr std::chrono::seconds kHolderStartTimeout{5};

// The text in a new file of a new private folder (0700, file 0600); its path.
Result<std::string> writeHandoff(std::string_view text) {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(fromErrorCode(ec));
    std::string folder = (base / "wendaro-clip-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return fail(errnoError("mkdtemp", errno));
    const std::string path = folder + "/text";
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    Status st;
    if (!fd) st = fail(errnoError("open", errno));
    for (std::size_t done = 0; st && done < text.size();) {
        const auto n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) st = fail(errnoError("write", errno));
        else done += static_cast<std::size_t>(n);
    }
    if (st) return path;
    std::filesystem::remove_all(folder, ec);
    return fail(st.error());
}

// Removes the handoff file and its folder; nothing when they are gone.
void removeHandoff(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(std::filesystem::path(path).parent_path(), ignored);
}

}  // namespace

Result<std::unique_ptr<Clipboard>> Clipboard::Open(const std::string& display) {
    auto selection = Selection::Open(display);
    if (!selection) return fail(selection.error());
    return std::unique_ptr<Clipboard>(new Clipboard(std::move(*selection)));
}

Clipboard::Clipboard(std::shared_ptr<Selection> selection) : selection_(selection), clipboard_(std::move(selection)) {}

Result<desktop::Snapshot> Clipboard::ReadSnapshot() { return clipboard_.ReadSnapshot(); }
Result<std::uint32_t> Clipboard::WriteText(std::string_view utf8) { return clipboard_.WriteText(utf8); }
Result<std::uint32_t> Clipboard::WriteDIB(std::string_view dib) { return clipboard_.WriteDIB(dib); }
Result<std::uint32_t> Clipboard::WriteFiles(const std::vector<std::string>& paths) {
    return clipboard_.WriteFiles(paths);
}
std::uint32_t Clipboard::SequenceNumber() { return clipboard_.SequenceNumber(); }

Status Clipboard::KeepAfterExit(const platform::Clipboard::StartHolder& startHolder) {
    auto text = selection_->ownedText();
    if (!text) return fail(text.error());
    // Another client's content has replaced ours already: nothing of ours to keep.
    if (!*text) return {};
    // A manager that fails or refuses leaves the content to a holder.
    if (auto saved = selection_->saveToManager(); saved && *saved) return {};
    auto handoff = writeHandoff(**text);
    if (!handoff) return fail(handoff.error());
    Status st = startHolder(*handoff);
    if (st) st = selection_->waitUntilTaken(std::chrono::steady_clock::now() + kHolderStartTimeout);
    removeHandoff(*handoff);
    if (!st) return fail(st.error().wrap("keep the clipboard"));
    return {};
}

Status Clipboard::HoldKept(const std::string& handoff) {
    auto text = readFile(handoff);
    removeHandoff(handoff);
    if (!text) return fail(text.error());
    if (auto seq = WriteText(*text); !seq) return fail(seq.error());
    return selection_->waitUntilTaken(std::nullopt);
}

}  // namespace wendaro::platform::x11
