#include "platform/win32/clipboard.h"

#include <cstring>

#include "platform/win32/win_error.h"

namespace wendaro::platform::win32 {

namespace {

desktop::RawError rawError(desktop::RawStep step) { return {step, win32Error(GetLastError())}; }

}  // namespace

desktop::RawResult<UniqueGlobal> clipboardBlock(std::string_view bytes) {
    UniqueGlobal mem(GlobalAlloc(kClipboardBlockFlags, bytes.size()));
    if (!mem) return std::unexpected(rawError(desktop::RawStep::Alloc));
    void* p = GlobalLock(mem.get());
    if (!p) return std::unexpected(rawError(desktop::RawStep::Lock));
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(mem.get());
    return mem;
}

bool Win32Clipboard::open() { return OpenClipboard(nullptr) != 0; }

void Win32Clipboard::close() {
    drop_ = nullptr;
    CloseClipboard();
}

std::uint32_t Win32Clipboard::sequenceNumber() { return GetClipboardSequenceNumber(); }

bool Win32Clipboard::isFormatAvailable(unsigned format) { return IsClipboardFormatAvailable(format) != 0; }

desktop::RawResult<std::string> Win32Clipboard::getData(unsigned format) {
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

desktop::RawResult<std::uint32_t> Win32Clipboard::dropCount() {
    drop_ = static_cast<HDROP>(GetClipboardData(CF_HDROP));
    if (!drop_) return std::unexpected(rawError(desktop::RawStep::GetData));
    return DragQueryFileW(drop_, 0xFFFFFFFF, nullptr, 0);
}

std::uint32_t Win32Clipboard::dropNameLength(std::uint32_t index) {
    return drop_ ? DragQueryFileW(drop_, index, nullptr, 0) : 0;
}

std::u16string Win32Clipboard::dropName(std::uint32_t index, std::uint32_t bufferUnits) {
    if (!drop_ || bufferUnits == 0) return {};
    std::wstring buf(bufferUnits, L'\0');
    UINT n = DragQueryFileW(drop_, index, buf.data(), bufferUnits);
    return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n);
}

desktop::RawResult<void> Win32Clipboard::empty() {
    if (!EmptyClipboard()) return std::unexpected(rawError(desktop::RawStep::Empty));
    return {};
}

desktop::RawResult<void> Win32Clipboard::setData(unsigned format, std::string_view bytes) {
    auto mem = clipboardBlock(bytes);
    if (!mem) return std::unexpected(mem.error());
    if (!SetClipboardData(format, mem->get())) return std::unexpected(rawError(desktop::RawStep::SetData));
    // The system owns the block now; on failure it was still ours.
    (void)mem->release();
    return {};
}

}  // namespace wendaro::platform::win32
