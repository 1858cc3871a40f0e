// The tray menu, the same on every desktop: its commands in order, with the
// texts the user sees.
#pragma once

#include <array>
#include <string_view>

#include "platform/desktop.h"

namespace wendaro::platform {

struct TrayMenuItem {
    TrayCommand command;
    std::string_view label;
    bool separatorBefore = false;
};

// The items; the clipboard item says what choosing it does.
inline std::array<TrayMenuItem, 4> TrayMenu(bool clipEnabled) {
    return {{
        {TrayCommand::openConsole, "打开Velkaro客户端"},
        {TrayCommand::openRecvDir, "打开文件接收目录"},
        {TrayCommand::toggleClip, clipEnabled ? "暂停剪贴板同步" : "恢复剪贴板同步"},
        {TrayCommand::quit, "退出Velkaro", true},
    }};
}

}  // namespace wendaro::platform
