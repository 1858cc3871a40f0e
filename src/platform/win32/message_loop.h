// The Windows message loop: a hidden message-only window that listens for
// clipboard updates, carries the tray icon and its menu, and ends on Quit.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace wendaro::platform::win32 {

// The message the tray icon reports mouse events with.
inline constexpr UINT kTrayMessage = WM_USER + 1;
// The message-only window's class, registered once per process.
inline constexpr wchar_t kLoopWindowClass[] = L"VelkaroMsgWnd";
// The tray icon's tooltip when the agent gives none.
inline constexpr char kDefaultTooltip[] = "Velkaro · 剪贴板/文件/观看";

// The tooltip text as the tray icon shows it: the default for "", cut to the
// 127 UTF-16 units the icon holds.
std::wstring trayTip(const std::string& tooltip);

// Desktop::RunMessageLoop.
Status runMessageLoop(const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady);

}  // namespace wendaro::platform::win32
