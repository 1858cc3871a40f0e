// The Windows clipboard: the raw Win32 calls under the shared clipboard logic
// of desktop::Clipboard (probe order, byte layouts, size checks, retries).
#pragma once

#include <windows.h>
#include <shellapi.h>

#include "desktop/clipboard.h"
#include "platform/win32/handle.h"

namespace wendaro::platform::win32 {

// Blocks handed to SetClipboardData: movable, as the clipboard requires, and
// zeroed, so that no stale memory follows the data.
inline constexpr UINT kClipboardBlockFlags = GMEM_MOVEABLE | GMEM_ZEROINIT;

// A clipboard block holding bytes.
desktop::RawResult<UniqueGlobal> clipboardBlock(std::string_view bytes);

class Win32Clipboard final : public desktop::RawClipboard {
public:
    bool open() override;
    void close() override;
    std::uint32_t sequenceNumber() override;
    bool isFormatAvailable(unsigned format) override;
    desktop::RawResult<std::string> getData(unsigned format) override;
    desktop::RawResult<std::uint32_t> dropCount() override;
    std::uint32_t dropNameLength(std::uint32_t index) override;
    std::u16string dropName(std::uint32_t index, std::uint32_t bufferUnits) override;
    desktop::RawResult<void> empty() override;
    desktop::RawResult<void> setData(unsigned format, std::string_view bytes) override;

private:
    // The file list read by dropCount; owned by the clipboard, valid until
    // close.
    HDROP drop_ = nullptr;
};

}  // namespace wendaro::platform::win32
