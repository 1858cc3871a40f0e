#include "platform/update_script.h"

#include <windows.h>

#include "core/files.h"
#include "core/hexrand.h"
#include "platform/win32/command_line.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

namespace {

// Random names collide only by chance; a few tries make a failure by chance
// impossible in practice, while a name taken on purpose never is used.
constexpr int kNameAttempts = 16;

}  // namespace

// The temporary folder of the user's profile belongs to that user alone.
Result<std::string> UpdateStagingRoot(const std::string&) {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return fail(win32::lastWin32Error("GetTempPathW"));
    return win32::Narrow(std::wstring_view(buf, n));
}

Result<std::string> MakePrivateDir(const std::string& root, std::string_view prefix) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto random = randomBytes(8);
        if (!random) return fail(random.error());
        std::string path = joinPath(root, std::string(prefix) + "_" + hexEncode(*random));
        if (CreateDirectoryW(win32::Widen(path).c_str(), nullptr)) return path;
        const DWORD err = GetLastError();
        if (err != ERROR_ALREADY_EXISTS) return fail(win32::win32Error("mkdir " + path, err));
    }
    return fail(ErrorKind::exists, "mkdir " + root + ": no free name");
}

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
