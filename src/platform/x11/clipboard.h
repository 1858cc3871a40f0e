// The X11 clipboard: the CLIPBOARD selection under the shared clipboard
// logic of desktop::Clipboard (probe order files, bitmap, text; byte
// layouts; size checks; error texts). Text travels as UTF8_STRING,
// text/plain;charset=utf-8 or STRING, images as image/png or image/bmp, file
// lists as text/uri-list or x-special/gnome-copied-files. While we own the
// selection, a window of our own keeps it and serves it; text that must
// outlive us goes to the clipboard manager or to a holder process, handed
// over in a file only we can read, removed as soon as the holder has it.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "desktop/clipboard.h"
#include "platform/desktop.h"

namespace wendaro::platform::x11 {

class Selection;

class Clipboard {
public:
    // Connects to the display named (":1"), never to another one. Fails when
    // it cannot be reached or lacks the XFIXES extension.
    static Result<std::unique_ptr<Clipboard>> Open(const std::string& display);

    // With the semantics of desktop::Clipboard; see platform/desktop.h.
    Result<desktop::Snapshot> ReadSnapshot();
    Result<std::uint32_t> WriteText(std::string_view utf8);
    Result<std::uint32_t> WriteDIB(std::string_view dib);
    Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths);
    // Moves with every change of the selection's owner or content, ours and
    // other clients'. Takes no lock.
    std::uint32_t SequenceNumber();
    // With the semantics of platform::Clipboard. The handoff is the path of
    // the file holding the text, in a folder of its own that HoldKept
    // removes with it.
    Status KeepAfterExit(const platform::Clipboard::StartHolder& startHolder);
    Status HoldKept(const std::string& handoff);

private:
    explicit Clipboard(std::shared_ptr<Selection> selection);

    const std::shared_ptr<Selection> selection_;
    desktop::Clipboard clipboard_;
};

}  // namespace wendaro::platform::x11
