// The names, folders, environment and detached starts of Windows, and the
// process-wide services of platform.h.
#include <windows.h>
#include <userenv.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/apollo.h"
#include "platform/platform.h"
#include "platform/win32/browser.h"
#include "platform/win32/command_line.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32_system.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

using win32::Narrow;
using win32::UniqueHandle;
using win32::Widen;
using win32::Win32System;

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '\\' || dir.back() == '/') return dir + name;
    return dir + "\\" + name;
}

std::string parentDir(const std::string& path) {
    const auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

DWORD attributes(const std::string& path) { return GetFileAttributesW(Widen(path).c_str()); }

bool isFile(const std::string& path) {
    const DWORD attrs = attributes(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string asciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        // PATH entries may be quoted to protect a ';' in a folder name; we
        // split on every ';' but still drop the quotes.
        item.erase(std::remove(item.begin(), item.end(), '"'), item.end());
        if (!item.empty()) out.push_back(std::move(item));
        start = end + 1;
    }
    return out;
}

// The extensions PATHEXT lists, lower-cased with their dots.
std::vector<std::string> executableExtensions(const std::string& pathext) {
    std::vector<std::string> exts;
    for (auto& e : splitList(pathext)) {
        if (e.front() != '.') e.insert(e.begin(), '.');
        exts.push_back(asciiLower(e));
    }
    if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
    return exts;
}

// The file itself when it has an extension, else the first of file+ext.
std::string findExecutable(const std::string& file, const std::vector<std::string>& exts) {
    const auto dot = file.find_last_of('.');
    const auto sep = file.find_last_of(":\\/");
    const bool hasExt = dot != std::string::npos && (sep == std::string::npos || dot > sep);
    if (hasExt && isFile(file)) return file;
    for (const auto& e : exts)
        if (isFile(file + e)) return file + e;
    return {};
}

class MutexGuard final : public InstanceGuard {
public:
    explicit MutexGuard(UniqueHandle h) : handle_(std::move(h)) {}

private:
    UniqueHandle handle_;
};

// Console events arrive on threads the system creates; they hand the event
// to one dispatcher thread so that the callback may block without delaying
// the system.
struct SignalState {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    std::function<void()> onSignal;
};

SignalState& signalState() {
    // Never destroyed: handler threads may still run while the process exits.
    static auto* state = new SignalState;
    return *state;
}

// Windows ends the process as soon as the handler returns from a close,
// log-off or shut-down event (and at the latest after about 5 s), so the
// handler keeps it alive while the agent shuts down; the process exits on
// its own once that is done.
constexpr DWORD kShutdownGraceMs = 10000;

BOOL WINAPI consoleCtrlHandler(DWORD type) {
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !ending) return FALSE;
    auto& s = signalState();
    {
        std::lock_guard lock(s.mu);
        ++s.pending;
    }
    s.cv.notify_one();
    if (ending) Sleep(kShutdownGraceMs);
    return TRUE;
}

}  // namespace

std::string Win32System::HostName() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::wstring buf(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return {};
    buf.resize(size);
    return Narrow(buf);
}

std::string Win32System::HomeDir() {
    if (auto profile = Getenv("USERPROFILE"); !profile.empty()) return profile;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    GetUserProfileDirectoryW(token.get(), nullptr, &size);
    if (size == 0) return {};
    std::wstring buf(size, L'\0');
    if (!GetUserProfileDirectoryW(token.get(), buf.data(), &size)) return {};
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return Narrow(buf);
}

std::string Win32System::DefaultConfigPath() {
    if (auto local = Getenv("LOCALAPPDATA"); !local.empty())
        return joinPath(joinPath(local, "Velkaro"), "config.json");
    return joinPath(parentDir(ExecutablePath()), "config.json");
}

std::string Win32System::DefaultDataDir() { return joinPath(HomeDir(), "AppData\\Local\\Velkaro"); }

KnownDirs Win32System::KnownFolders() {
    const std::string home = HomeDir();
    return KnownDirs{joinPath(home, "Desktop"), joinPath(home, "Downloads"), joinPath(home, "Documents")};
}

std::vector<std::string> Win32System::DriveRoots() {
    std::vector<std::string> roots;
    for (char d = 'C'; d <= 'Z'; ++d) {
        std::string root = std::string(1, d) + ":\\";
        if (attributes(root) != INVALID_FILE_ATTRIBUTES) roots.push_back(root);
    }
    return roots;
}

std::string Win32System::ExecutablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return Narrow(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string Win32System::ArchName() {
#if defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#else
    return "amd64";
#endif
}

std::string Win32System::LookPath(const std::string& program) {
    if (program.empty()) return {};
    const auto exts = executableExtensions(Getenv("PATHEXT"));
    // A name with a folder or drive is checked where it points, not searched.
    if (program.find_first_of(":\\/") != std::string::npos) return findExecutable(program, exts);
    for (const auto& dir : splitList(Getenv("PATH"))) {
        if (auto found = findExecutable(joinPath(dir, program), exts); !found.empty()) return found;
    }
    return {};
}

bool StderrIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string Win32System::Getenv(const std::string& name) {
    if (name.empty()) return {};
    const std::wstring wname = Widen(name);
    std::wstring buf;
    DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    // Loop because another thread may grow the value between the two calls.
    while (size > 0) {
        buf.assign(size, L'\0');
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), size);
        if (n < size) {
            buf.resize(n);
            return Narrow(buf);
        }
        size = n;
    }
    return {};
}

Result<InstanceResult> AcquireSingleInstance(const std::string& name) {
    const std::wstring wname = L"Local\\" + Widen(name);
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, wname.c_str()));
    if (!mutex) return fail(win32::lastWin32Error("CreateMutex"));
    // The handle of an existing mutex is returned too; holding it would keep
    // the other instance's mutex alive after that instance ends.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return InstanceResult{nullptr, true};
    return InstanceResult{std::make_unique<MutexGuard>(std::move(mutex)), false};
}

void WatchTerminationSignals(std::function<void()> onSignal) {
    auto& s = signalState();
    {
        std::lock_guard lock(s.mu);
        s.onSignal = std::move(onSignal);
    }
    std::thread([&s] {
        std::unique_lock lock(s.mu);
        for (;;) {
            s.cv.wait(lock, [&s] { return s.pending > 0; });
            --s.pending;
            auto callback = s.onSignal;
            lock.unlock();
            if (callback) callback();
            lock.lock();
        }
    }).detach();
    SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
}

bool Win32System::ApolloInstalled() {
    return ApolloInstalledWith(
        "sunshine.exe", [this](const std::string& p) { return LookPath(p); },
        [this](const std::string& n) { return Getenv(n); });
}

Result<int> Win32System::StartDetached(const std::string& program, const std::vector<std::string>& args,
                                       Console console) {
    // A bare name is resolved like a shell would; what the search path does
    // not hold is left to CreateProcess, which also looks in the system folders.
    std::string app = program;
    if (program.find_first_of(":\\/") == std::string::npos) app = LookPath(program);
    const std::wstring wapp = Widen(app);
    std::wstring cmd = Widen(win32::BuildCommandLine(program, args));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CREATE_NO_WINDOW gives console programs a console without a window,
    // which their own console children share (DETACHED_PROCESS would let each
    // of those open a visible one); CREATE_NEW_CONSOLE gives them a window of
    // their own. GUI programs ignore both. Leaving our job lets the child
    // outlive us; a job that forbids it refuses with access denied.
    const DWORD flags =
        (console == Console::visible ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW) | CREATE_NEW_PROCESS_GROUP;
    auto create = [&](DWORD extra) {
        return CreateProcessW(wapp.empty() ? nullptr : wapp.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                              flags | extra, nullptr, nullptr, &si, &pi);
    };
    BOOL ok = create(CREATE_BREAKAWAY_FROM_JOB);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) ok = create(0);
    if (!ok) return fail(win32::lastWin32Error("start " + program));
    // Released without waiting: the caller keeps only the id.
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);
    return static_cast<int>(pi.dwProcessId);
}

void Win32System::OpenBrowser(const std::string& url) {
    win32::BrowserActions actions{
        .isFile = isFile,
        .lookPath = [this](const std::string& p) { return LookPath(p); },
        .start = [this](const std::string& p,
                        const std::vector<std::string>& a) { return StartDetached(p, a, Console::hidden).has_value(); },
    };
    win32::OpenBrowserWith(url, actions);
}

Status Win32System::OpenFolder(const std::string& path) {
    if (auto pid = StartDetached("explorer.exe", {path}, Console::hidden); !pid) return fail(pid.error());
    return {};
}

SystemPtr NewSystem() { return std::make_shared<Win32System>(); }

}  // namespace wendaro::platform
