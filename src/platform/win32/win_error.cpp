#include "platform/win32/win_error.h"

#include <windows.h>

#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace wendaro::platform::win32 {

Error win32Error(std::uint32_t code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    const UniqueLocal owner(buf);
    std::wstring text;
    if (n > 0 && buf != nullptr) text.assign(buf, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return Error(kindOfWin32(code), "Win32 error " + std::to_string(code));
    return Error(kindOfWin32(code), Narrow(text));
}

Error win32Error(std::string_view prefix, std::uint32_t code) { return win32Error(code).wrap(prefix); }

Error lastWin32Error(std::string_view prefix) { return win32Error(prefix, GetLastError()); }

}  // namespace wendaro::platform::win32
