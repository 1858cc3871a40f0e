// Owned child processes on Windows.
#include "platform/child_process.h"

#include <windows.h>

#include <utility>

#include "platform/win32/command_line.h"
#include "platform/win32/handle.h"
#include "platform/win32/inherit_list.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32_system.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

using win32::UniqueHandle;
using win32::Widen;

namespace {

// The process handle stays open for the owner's life, so the id cannot be
// reused and TerminateProcess never reaches another process.
class Win32Child final : public ChildProcess {
public:
    Win32Child(UniqueHandle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}

    ~Win32Child() override {
        Kill();
        Wait();
    }

    int Pid() const override { return static_cast<int>(pid_); }

    int Wait() override {
        WaitForSingleObject(process_.get(), INFINITE);
        DWORD code = 0;
        return GetExitCodeProcess(process_.get(), &code) ? static_cast<int>(code) : -1;
    }

    // On a process that has ended TerminateProcess fails harmlessly.
    void Kill() override { TerminateProcess(process_.get(), 1); }

private:
    UniqueHandle process_;
    const DWORD pid_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> win32::Win32System::StartChild(const ChildProcess::Command& cmd) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    if (!nul) return fail(win32::lastWin32Error("open NUL"));
    win32::InheritList inheritList({nul.get()});
    if (!inheritList.ok()) return fail(win32::lastWin32Error("UpdateProcThreadAttribute"));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = nul.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = inheritList.get();

    const std::wstring app = Widen(cmd.program);
    std::wstring line = Widen(win32::BuildCommandLine(cmd.program, cmd.args));
    const std::wstring dir = Widen(cmd.dir);
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return fail(win32::lastWin32Error("start " + cmd.program));
    CloseHandle(pi.hThread);
    return std::unique_ptr<ChildProcess>(std::make_unique<Win32Child>(UniqueHandle(pi.hProcess), pi.dwProcessId));
}

std::string ExecutableFileName(const std::string& base) { return base + ".exe"; }

}  // namespace wendaro::platform
