// Owners for Win32 handles, so that every path releases them.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace wendaro::platform::win32 {

// A kernel handle closed with CloseHandle. Both null and INVALID_HANDLE_VALUE
// count as empty, since Win32 functions use either to report failure.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (*this) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// Every other handle type: a unique_ptr over the handle's pointee with the
// release function as its deleter, so that moving, reset and release work as
// for any owned pointer. Release is called only on a non-null handle.
template <class Handle, class Release>
using UniqueOwner = std::unique_ptr<std::remove_pointer_t<Handle>, Release>;

struct FreeGlobal {
    void operator()(HGLOBAL h) const { GlobalFree(h); }
};
struct DeleteMemoryDC {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
struct ReleaseWindowDC {
    HWND window = nullptr;
    void operator()(HDC dc) const { ReleaseDC(window, dc); }
};
struct DeleteGdiObject {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
struct FreeLocal {
    void operator()(HLOCAL h) const { LocalFree(h); }
};
struct DestroyMenuHandle {
    void operator()(HMENU menu) const { DestroyMenu(menu); }
};

// A GlobalAlloc block.
using UniqueGlobal = UniqueOwner<HGLOBAL, FreeGlobal>;
// A LocalAlloc block, as FormatMessageW allocates one.
using UniqueLocal = UniqueOwner<HLOCAL, FreeLocal>;
// A device context of CreateCompatibleDC.
using UniqueMemoryDC = UniqueOwner<HDC, DeleteMemoryDC>;
// A window's device context of GetDC, released to that window.
using UniqueWindowDC = UniqueOwner<HDC, ReleaseWindowDC>;
// A bitmap, brush or other GDI object.
template <class Object>
using UniqueGdiObject = UniqueOwner<Object, DeleteGdiObject>;
using UniqueMenu = UniqueOwner<HMENU, DestroyMenuHandle>;

}  // namespace wendaro::platform::win32
