// The Windows message loop: a hidden message-only window that listens for
// clipboard updates, carries the tray icon and its menu, and ends on Quit.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/strings.h"
#include "platform/loop_tasks.h"
#include "platform/platform.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;  // 0x0401 on the tray icon
constexpr wchar_t kClassName[] = L"VelkaroMsgWnd";
constexpr wchar_t kDefaultTooltip[] = L"Velkaro";

// Copies text into a fixed UTF-16 field, cut to fit, always terminated.
template <std::size_t N>
void copyUTF16(wchar_t (&dst)[N], const std::string& text) {
    const std::u16string units = utf8ToUTF16(text);
    const std::size_t n = std::min(units.size(), N - 1);
    std::copy_n(units.begin(), n, dst);
    dst[n] = 0;
}

class Win32Loop : public MessageLoop {
public:
    explicit Win32Loop(const LoopCallbacks& callbacks) : callbacks_(callbacks) {}

    void Quit() override {
        if (HWND w = window_.load()) PostMessageW(w, WM_DESTROY, 0, 0);
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Win32Loop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
        return self->handle(hwnd, msg, wParam, lParam);
    }

    void attach(HWND hwnd) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        window_.store(hwnd);
    }
    void detach() { window_.store(nullptr); }

    void addTrayIcon(HICON icon) {
        tray_.cbSize = sizeof tray_;
        tray_.hWnd = window_.load();
        tray_.uID = 1;
        tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        tray_.uCallbackMessage = kTrayMessage;
        tray_.hIcon = icon;
        if (callbacks_.tooltip.empty())
            std::copy_n(kDefaultTooltip, std::size(kDefaultTooltip), tray_.szTip);
        else
            copyUTF16(tray_.szTip, callbacks_.tooltip);
        Shell_NotifyIconW(NIM_ADD, &tray_);
    }

    LoopTasks tasks;

private:
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        switch (msg) {
            case WM_DESTROY:
                RemoveClipboardFormatListener(hwnd);
                if (!callbacks_.hideTrayIcon) Shell_NotifyIconW(NIM_DELETE, &tray_);
                PostQuitMessage(0);
                return 0;
            case WM_COMMAND:
                command(LOWORD(wParam));
                return 0;
            case WM_CLIPBOARDUPDATE:
                // One task per notice, with no delay or merging.
                if (callbacks_.onClipboard) tasks.start(callbacks_.onClipboard);
                return 0;
            case kTrayMessage:
                switch (static_cast<UINT>(lParam & 0xFFFFFFFF)) {
                    case WM_CONTEXTMENU:
                    case WM_RBUTTONUP: showMenu(hwnd); break;
                    case WM_LBUTTONDBLCLK: command(1001); break;
                    default: break;
                }
                return 0;
            default: return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
    }

    void command(int id) {
        if (callbacks_.onMenuCommand) tasks.start([cb = callbacks_.onMenuCommand, id] { cb(static_cast<TrayCommand>(id)); });
    }

    void showMenu(HWND hwnd) {
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        const bool clipOn = !callbacks_.isClipEnabled || callbacks_.isClipEnabled();
        auto item = [&](UINT id, const char* text) {
            AppendMenuW(menu, MF_STRING, id, reinterpret_cast<const wchar_t*>(utf8ToUTF16(text).c_str()));
        };
        item(1001, "打开Velkaro客户端");
        item(1002, "打开文件接收目录");
        item(1003, clipOn ? "暂停剪贴板同步" : "恢复剪贴板同步");
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        item(1004, "退出Velkaro");
        POINT at{};
        GetCursorPos(&at);
        SetForegroundWindow(hwnd);
        TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd, nullptr);
        DestroyMenu(menu);
    }

    const LoopCallbacks& callbacks_;
    std::atomic<HWND> window_{nullptr};
    NOTIFYICONDATAW tray_{};
};

}  // namespace

Status RunMessageLoop(const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    auto loop = std::make_shared<Win32Loop>(callbacks);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Loop::procedure;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // a second loop in this process finds it registered

    HWND hwnd = CreateWindowExW(0, kClassName, L"Velkaro", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (!hwnd) return fail(win32::lastWin32Error("CreateWindowExW"));
    loop->attach(hwnd);
    if (!AddClipboardFormatListener(hwnd)) {
        Error e = win32::lastWin32Error("AddClipboardFormatListener");
        loop->detach();
        DestroyWindow(hwnd);
        return fail(e);
    }
    if (!callbacks.hideTrayIcon) loop->addTrayIcon(icon);
    if (onReady) onReady(loop);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // WM_DESTROY was only posted: the window still exists and goes now.
    loop->detach();
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
    loop->tasks.wait();
    return {};
}

}  // namespace wendaro::platform
