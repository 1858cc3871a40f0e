#include "platform/win32/message_loop.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>

#include "platform/loop_tasks.h"
#include "platform/tray_menu.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform::win32 {

namespace {

// The tip field of the tray icon, with room for the terminator.
constexpr std::size_t kTipUnits = sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t);

constexpr UINT commandId(TrayCommand c) { return static_cast<UINT>(c); }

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
        const std::wstring tip = trayTip(callbacks_.tooltip);
        std::copy_n(tip.c_str(), tip.size() + 1, tray_.szTip);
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
                    case WM_LBUTTONDBLCLK: command(commandId(TrayCommand::openConsole)); break;
                    default: break;
                }
                return 0;
            default: return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
    }

    void command(UINT id) {
        if (callbacks_.onMenuCommand)
            tasks.start([cb = callbacks_.onMenuCommand, id] { cb(static_cast<TrayCommand>(id)); });
    }

    void showMenu(HWND hwnd) {
        UniqueMenu menu(CreatePopupMenu());
        if (!menu) return;
        const bool clipOn = !callbacks_.isClipEnabled || callbacks_.isClipEnabled();
        for (const auto& item : TrayMenu(clipOn)) {
            if (item.separatorBefore) AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu.get(), MF_STRING, commandId(item.command), Widen(item.label).c_str());
        }
        POINT at{};
        GetCursorPos(&at);
        SetForegroundWindow(hwnd);
        TrackPopupMenuEx(menu.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd, nullptr);
    }

    const LoopCallbacks& callbacks_;
    std::atomic<HWND> window_{nullptr};
    NOTIFYICONDATAW tray_{};
};

}  // namespace

std::wstring trayTip(const std::string& tooltip) {
    std::wstring tip = Widen(tooltip.empty() ? std::string(kDefaultTooltip) : tooltip);
    if (tip.size() > kTipUnits - 1) {
        tip.resize(kTipUnits - 1);
        // Never half of a surrogate pair.
        if (tip.back() >= 0xD800 && tip.back() <= 0xDBFF) tip.pop_back();
    }
    return tip;
}

Status runMessageLoop(const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    auto loop = std::make_shared<Win32Loop>(callbacks);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Loop::procedure;
    wc.hInstance = instance;
    wc.hIcon = icon;
    wc.lpszClassName = kLoopWindowClass;
    RegisterClassExW(&wc);  // a second loop in this process finds it registered

    HWND hwnd = CreateWindowExW(0, kLoopWindowClass, L"Velkaro", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (!hwnd) return fail(lastWin32Error("CreateWindowExW"));
    loop->attach(hwnd);
    if (!AddClipboardFormatListener(hwnd)) {
        Error e = lastWin32Error("AddClipboardFormatListener");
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

}  // namespace wendaro::platform::win32
