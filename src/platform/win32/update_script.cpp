#include "platform/update_script.h"

#include <windows.h>

#include "platform/win32/command_line.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

ScriptShell UpdateScriptShell() { return ScriptShell::powershell; }

Status StartUpdateScript(const std::string& program, const std::vector<std::string>& args) {
    std::wstring cmd = win32::Widen(win32::BuildCommandLine(program, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // No console and a group of its own: the launcher and the script it
    // starts do not go down with this process or its console.
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
        return fail(win32::lastWin32Error("start " + program));
    win32::UniqueHandle process(pi.hProcess);
    win32::UniqueHandle thread(pi.hThread);
    return {};
}

int CurrentProcessID() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> OwnArguments() { return {}; }

}  // namespace wendaro::platform
