// The Windows clipboard: the raw Win32 calls under the shared clipboard logic
// of desktop::Clipboard (probe order, byte layouts, size checks, retries).
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <memory>

#include "desktop/clipboard.h"
#include "platform/platform.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

namespace {

desktop::RawError rawError(desktop::RawStep step) {
    return {step, win32::win32Error(GetLastError())};
}

class Win32Clipboard : public desktop::RawClipboard {
public:
    bool open() override { return OpenClipboard(nullptr) != 0; }
    void close() override {
        drop_ = nullptr;
        CloseClipboard();
    }
    std::uint32_t sequenceNumber() override { return GetClipboardSequenceNumber(); }
    bool isFormatAvailable(unsigned format) override { return IsClipboardFormatAvailable(format) != 0; }

    desktop::RawResult<std::string> getData(unsigned format) override {
        HANDLE h = GetClipboardData(format);
        if (!h) return std::unexpected(rawError(desktop::RawStep::GetData));
        SIZE_T size = GlobalSize(h);
        if (size == 0) return std::string();
        const void* p = GlobalLock(h);
        if (!p) return std::unexpected(rawError(desktop::RawStep::Lock));
        std::string bytes(static_cast<const char*>(p), size);
        GlobalUnlock(h);
        return bytes;
    }

    desktop::RawResult<std::uint32_t> dropCount() override {
        drop_ = static_cast<HDROP>(GetClipboardData(CF_HDROP));
        if (!drop_) return std::unexpected(rawError(desktop::RawStep::GetData));
        return DragQueryFileW(drop_, 0xFFFFFFFF, nullptr, 0);
    }
    std::uint32_t dropNameLength(std::uint32_t index) override {
        return drop_ ? DragQueryFileW(drop_, index, nullptr, 0) : 0;
    }
    std::u16string dropName(std::uint32_t index, std::uint32_t bufferUnits) override {
        if (!drop_ || bufferUnits == 0) return {};
        std::wstring buf(bufferUnits, L'\0');
        UINT n = DragQueryFileW(drop_, index, buf.data(), bufferUnits);
        return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n);
    }

    desktop::RawResult<void> empty() override {
        if (!EmptyClipboard()) return std::unexpected(rawError(desktop::RawStep::Empty));
        return {};
    }

    desktop::RawResult<void> setData(unsigned format, std::string_view bytes) override {
        HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        if (!mem) return std::unexpected(rawError(desktop::RawStep::Alloc));
        void* p = GlobalLock(mem);
        if (!p) {
            auto err = rawError(desktop::RawStep::Lock);
            GlobalFree(mem);
            return std::unexpected(err);
        }
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        GlobalUnlock(mem);
        // On success the system owns the block; on failure it is still ours.
        if (!SetClipboardData(format, mem)) {
            auto err = rawError(desktop::RawStep::SetData);
            GlobalFree(mem);
            return std::unexpected(err);
        }
        return {};
    }

private:
    HDROP drop_ = nullptr;
};

desktop::Clipboard& systemClipboard() {
    // One per process, never destroyed: tasks may still use it at exit.
    static auto* clipboard = new desktop::Clipboard(std::make_shared<Win32Clipboard>());
    return *clipboard;
}

}  // namespace

Result<desktop::Snapshot> ReadSnapshot() { return systemClipboard().ReadSnapshot(); }
Result<std::uint32_t> WriteText(std::string_view utf8) { return systemClipboard().WriteText(utf8); }
Result<std::uint32_t> WriteDIB(std::string_view dib) { return systemClipboard().WriteDIB(dib); }
Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) { return systemClipboard().WriteFiles(paths); }
std::uint32_t SequenceNumber() { return systemClipboard().SequenceNumber(); }

}  // namespace wendaro::platform
