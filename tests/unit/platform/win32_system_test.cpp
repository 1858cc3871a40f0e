// Windows system services; built by the mingw tree and run under Wine.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "platform/system.h"
#include "platform/win32/browser.h"
#include "platform/win32/clipboard.h"
#include "platform/win32/command_line.h"
#include "platform/win32/desktop.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"
#include "test_support.h"

namespace wendaro::platform {
namespace {

using wendaro::testing::ScopedEnv;

namespace fs = std::filesystem;
using win32::Narrow;
using win32::Widen;

// A fresh folder under the temp folder, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("wendaro-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                             std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return Narrow(path_.wstring()); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// The real machine's.
System& host() {
    static const SystemPtr system = NewSystem();
    return *system;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Win32System, HostNameAndNames) {
    EXPECT_FALSE(host().HostName().empty());
    EXPECT_EQ(host().OSName(), "windows");
    EXPECT_EQ(host().ArchName(), "amd64");
}

TEST(Win32System, ExecutablePathIsThisProgram) {
    const std::string exe = host().ExecutablePath();
    ASSERT_GT(exe.size(), 3u);
    EXPECT_EQ(exe[1], ':') << exe;
    EXPECT_TRUE(lower(exe).ends_with("\\unit_tests.exe")) << exe;
}

TEST(Win32System, GetenvConvertsUtf16) {
    ScopedEnv set("WENDARO_TEST_VALUE", "数据 Ä x");
    EXPECT_EQ(host().Getenv("WENDARO_TEST_VALUE"), "数据 Ä x");
    ScopedEnv unset("WENDARO_TEST_UNSET", std::nullopt);
    EXPECT_EQ(host().Getenv("WENDARO_TEST_UNSET"), "");
    EXPECT_EQ(host().Getenv(""), "");
    ScopedEnv named("WENDARO_名", "v");
    EXPECT_EQ(host().Getenv("WENDARO_名"), "v");
}

TEST(Win32System, ProfileFolders) {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\测试");
    EXPECT_EQ(host().HomeDir(), "C:\\Users\\测试");
    const KnownDirs dirs = host().KnownFolders();
    EXPECT_EQ(dirs.desktop, "C:\\Users\\测试\\Desktop");
    EXPECT_EQ(dirs.downloads, "C:\\Users\\测试\\Downloads");
    EXPECT_EQ(dirs.documents, "C:\\Users\\测试\\Documents");
    EXPECT_EQ(host().DefaultDataDir(), "C:\\Users\\测试\\AppData\\Local\\Velkaro");
}

TEST(Win32System, HomeDirWithoutUserProfileAsksTheSystem) {
    ScopedEnv profile("USERPROFILE", std::nullopt);
    const std::string home = host().HomeDir();
    ASSERT_FALSE(home.empty());
    EXPECT_TRUE(fs::is_directory(Widen(home))) << home;
}

TEST(Win32System, DefaultConfigPath) {
    const std::string exeDir = host().ExecutablePath().substr(0, host().ExecutablePath().find_last_of('\\'));
    struct Case {
        std::optional<std::string> localAppData;
        std::string want;
    } cases[] = {
        {"C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\Velkaro\\config.json"},
        {"D:\\data\\", "D:\\data\\Velkaro\\config.json"},
        {"C:\\用户", "C:\\用户\\Velkaro\\config.json"},
        {"", exeDir + "\\config.json"},
        {std::nullopt, exeDir + "\\config.json"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("LOCALAPPDATA", c.localAppData);
        EXPECT_EQ(host().DefaultConfigPath(), c.want) << (c.localAppData ? *c.localAppData : "(unset)");
    }
}

TEST(Win32System, SingleInstance) {
    const std::string name = "Velkaro_test_" + std::to_string(GetCurrentProcessId());
    auto first = AcquireSingleInstance(name);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_FALSE(first->alreadyExists);
    ASSERT_NE(first->guard, nullptr);

    auto second = AcquireSingleInstance(name);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_TRUE(second->alreadyExists);
    EXPECT_EQ(second->guard, nullptr);

    // Another name is independent.
    auto other = AcquireSingleInstance(name + "_other");
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->alreadyExists);

    first->guard.reset();
    auto third = AcquireSingleInstance(name);
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_FALSE(third->alreadyExists);
    EXPECT_NE(third->guard, nullptr);
}

TEST(Win32System, SingleInstanceRejectsBadName) {
    // Backslashes are not allowed in a kernel object name below Local\.
    auto r = AcquireSingleInstance("a\\b\\c");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("CreateMutex: ")) << r.error().message();
}

TEST(Win32System, LookPathFindsCmd) {
    for (const char* name : {"cmd", "cmd.exe", "CMD.EXE"}) {
        const std::string found = host().LookPath(name);
        EXPECT_TRUE(lower(found).ends_with("\\system32\\cmd.exe")) << name << " -> " << found;
        EXPECT_TRUE(fs::is_regular_file(Widen(found))) << found;
    }
    EXPECT_EQ(host().LookPath("no-such-program-wendaro"), "");
    EXPECT_EQ(host().LookPath(""), "");
}

TEST(Win32System, LookPathRules) {
    TempDir first, second;
    touch(first.path() / "a.exe");
    touch(first.path() / "b.cmd");
    touch(first.path() / "c.txt");
    fs::create_directory(first.path() / "d.exe");
    touch(second.path() / "d.bat");
    touch(second.path() / "b.exe");  // shadowed by first\b.cmd
    ScopedEnv path("PATH", "\"" + first.str() + "\";;" + second.str());
    ScopedEnv pathext("PATHEXT", ".EXE;CMD;.BAT");
    const std::string f = first.str() + "\\", s = second.str() + "\\";
    struct Case {
        std::string program, want;
    } cases[] = {
        {"a", f + "a.exe"},
        {"a.exe", f + "a.exe"},
        {"b", f + "b.cmd"},
        {"c", ""},               // .txt is no executable extension
        {"c.txt", f + "c.txt"},  // but a given extension is taken as is
        {"d", s + "d.bat"},      // folders never match
        {"e", ""},
        {f + "a", f + "a.exe"},  // a path is checked in place
        {s + "a", ""},
        {f + "c.txt", f + "c.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(host().LookPath(c.program), c.want) << c.program;
}

TEST(Win32CommandLine, QuoteArg) {
    struct Case {
        std::string arg, want;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
        {"C:\\dir\\", "C:\\dir\\"},  // no quotes, so the backslash stays literal
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\b c", "\"a\\\\b c\""},  // backslashes not before a quote stay as they are
        {"数据 文件", "\"数据 文件\""},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::QuoteArg(c.arg), c.want) << c.arg;
}

TEST(Win32CommandLine, BuildCommandLine) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {"cmd.exe", {"/c", "echo"}, "cmd.exe /c echo"},
        {"C:\\Program Files\\App\\app.exe", {}, "\"C:\\Program Files\\App\\app.exe\""},
        {"C:\\dir\\app.exe", {"", "x y\\"}, "C:\\dir\\app.exe \"\" \"x y\\\\\""},
        {"rundll32.exe", {"url.dll,FileProtocolHandler", "http://h/?a=1&b=\"2\""},
         "rundll32.exe url.dll,FileProtocolHandler \"http://h/?a=1&b=\\\"2\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::BuildCommandLine(c.program, c.args), c.want) << c.program;
}

// The system's own parser must give back exactly the arguments we quoted.
TEST(Win32CommandLine, RoundTripsThroughTheSystemParser) {
    const std::vector<std::string> args = {
        "", "plain", "two words", "trailing\\", "trail space\\", "two\\\\ slashes\\\\", "\"", "\"\"",
        "a\"b", "a\\\"b", "\\\\server\\share\\x y", "tab\tand\nnewline", "数据", " lead", "end ",
    };
    const std::string program = "C:\\Program Files\\x\\prog.exe";
    const std::wstring line = Widen(win32::BuildCommandLine(program, args));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(Narrow(argv[i]));
    LocalFree(argv);
    ASSERT_EQ(got.size(), args.size() + 1) << Narrow(line);
    EXPECT_EQ(got[0], program);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]) << "argument " << i;
}

TEST(Win32System, StartDetachedRunsTheProgram) {
    TempDir dir;
    const fs::path sub = dir.path() / "with space";
    fs::create_directory(sub);
    const fs::path out = sub / "out.txt";
    auto st = host().StartDetached("cmd.exe", {"/c", "echo", "started>", Narrow(out.wstring())});
    ASSERT_TRUE(st.has_value()) << st.error().message();
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        std::ifstream in(out);
        std::string text;
        if (in && std::getline(in, text) && text.starts_with("started")) seen = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "the detached program wrote nothing to " << out.string();
}

TEST(Win32System, StartDetachedReportsMissingProgram) {
    auto st = host().StartDetached("C:\\no\\such\\program.exe", {});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("start C:\\no\\such\\program.exe: ")) << st.error().message();
}

// Console control events need a console of the process's own, so the check
// runs in a child: this program again, on a hidden console, limited to the
// disabled test below. The child reports through a file, since a filter that
// matched nothing would also exit with 0.
TEST(Win32Signals, CtrlCCallsBackOnAnotherThread) {
    TempDir dir;
    const fs::path result = dir.path() / "result.txt";
    ScopedEnv env("WENDARO_SIGNAL_RESULT", Narrow(result.wstring()));
    const std::string exe = host().ExecutablePath();
    std::wstring cmd = Widen(win32::BuildCommandLine(
        exe, {"--gtest_also_run_disabled_tests", "--gtest_filter=Win32Signals.DISABLED_ChildReceivesCtrlC"}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(Widen(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi))
        << GetLastError();
    CloseHandle(pi.hThread);
    const DWORD waited = WaitForSingleObject(pi.hProcess, 30000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child did not finish";
    EXPECT_EQ(code, 0u);
    std::string text;
    std::getline(std::ifstream(result), text);
    EXPECT_EQ(text, "called on another thread");
}

TEST(Win32Signals, DISABLED_ChildReceivesCtrlC) {
    const std::string resultPath = host().Getenv("WENDARO_SIGNAL_RESULT");
    ASSERT_FALSE(resultPath.empty()) << "run by Win32Signals.CtrlCCallsBackOnAnotherThread";
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        int calls = 0;
        DWORD thread = 0;
    };
    // The watcher lives as long as the process; so must what it touches.
    static Shared shared;
    WatchTerminationSignals([] {
        std::lock_guard lock(shared.mu);
        ++shared.calls;
        shared.thread = GetCurrentThreadId();
        shared.cv.notify_all();
    });
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    std::unique_lock lock(shared.mu);
    ASSERT_TRUE(shared.cv.wait_for(lock, std::chrono::seconds(10), [] { return shared.calls > 0; }));
    // Still alive here: the handler took the event instead of the default one.
    EXPECT_EQ(shared.calls, 1);
    EXPECT_NE(shared.thread, GetCurrentThreadId());
    if (shared.thread != GetCurrentThreadId()) std::ofstream(fs::path(Widen(resultPath))) << "called on another thread\n";
}

TEST(Win32Error, CarriesTheSystemText) {
    const Error e = win32::win32Error("open", ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(e.message().starts_with("open: ")) << e.message();
    EXPECT_GT(e.message().size(), 6u);
    EXPECT_FALSE(e.message().ends_with("\n")) << e.message();
}

TEST(Win32Browser, FallbackOrder) {
    const std::string x86 = win32::EdgeCandidates()[0], x64 = win32::EdgeCandidates()[1];
    const std::string url = "http://127.0.0.1:8080/ui/";
    const std::vector<std::string> app = {"--app=" + url, "--window-size=1180,760"};
    const std::vector<std::string> handler = {"url.dll,FileProtocolHandler", url};
    struct Case {
        std::string name;
        std::vector<std::string> files;      // paths that exist as files
        std::string onPath;                  // msedge.exe on the search path
        std::vector<std::string> failing;    // programs that fail to start
        std::vector<std::pair<std::string, std::vector<std::string>>> want;  // start attempts
    } cases[] = {
        {"x86 install", {x86, x64}, "C:\\e\\msedge.exe", {}, {{x86, app}}},
        {"x64 install", {x64}, "", {}, {{x64, app}}},
        {"failing candidate skips the other", {x86, x64}, "C:\\e\\msedge.exe", {x86},
         {{x86, app}, {"C:\\e\\msedge.exe", app}}},
        {"search path", {}, "C:\\e\\msedge.exe", {}, {{"C:\\e\\msedge.exe", app}}},
        {"protocol handler", {}, "", {}, {{"rundll32.exe", handler}}},
        {"everything fails", {x64}, "C:\\e\\msedge.exe", {x64, "C:\\e\\msedge.exe", "rundll32.exe"},
         {{x64, app}, {"C:\\e\\msedge.exe", app}, {"rundll32.exe", handler}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::vector<std::string>>> started;
        win32::BrowserActions actions{
            .isFile = [&](const std::string& p) { return std::ranges::find(c.files, p) != c.files.end(); },
            .lookPath = [&](const std::string& p) { return p == "msedge.exe" ? c.onPath : std::string(); },
            .start =
                [&](const std::string& p, const std::vector<std::string>& a) {
                    started.emplace_back(p, a);
                    return std::ranges::find(c.failing, p) == c.failing.end();
                },
        };
        win32::OpenBrowserWith(url, actions);
        EXPECT_EQ(started, c.want) << c.name;
    }
}

}  // namespace
}  // namespace wendaro::platform

#endif  // _WIN32

#ifdef _WIN32
namespace wendaro::platform {
namespace {

TEST(Win32Clipboard, RoundTrips) {
    win32::Win32Desktop desk;
    auto seq = desk.WriteText("剪贴板 text\nline");
    ASSERT_TRUE(seq) << seq.error().message();
    auto snap = desk.ReadSnapshot();
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->Type, desktop::ContentText);
    EXPECT_EQ(snap->Text, "剪贴板 text\nline");
    EXPECT_GE(snap->Seq, *seq);  // Wine also counts its own X selection updates

    std::string dib(40 + 16, '\0');
    dib[0] = 40;
    ASSERT_TRUE(desk.WriteDIB(dib));
    snap = desk.ReadSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Type, desktop::ContentImage);
    EXPECT_EQ(snap->DIB.substr(0, 4), dib.substr(0, 4));

    ASSERT_TRUE(desk.WriteFiles({"C:\\windows\\win.ini", "C:\\照片.txt"}));
    snap = desk.ReadSnapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Type, desktop::ContentFiles);
    EXPECT_EQ(snap->Files, (std::vector<std::string>{"C:\\windows\\win.ini", "C:\\照片.txt"}));
    EXPECT_GE(desk.SequenceNumber(), snap->Seq);
}

// The blocks handed to the clipboard are movable (a fixed block's handle is
// its own address) and hold exactly the bytes.
TEST(Win32Clipboard, BlocksAreMovableCopies) {
    for (const std::string& bytes : {std::string("a"), std::string(4096, 'x') + "end", std::string("\0\1\2", 3)}) {
        auto block = win32::clipboardBlock(bytes);
        ASSERT_TRUE(block) << block.error().cause.message();
        ASSERT_EQ(GlobalSize(block->get()), bytes.size());
        const void* p = GlobalLock(block->get());
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p, block->get());
        EXPECT_EQ(std::string(static_cast<const char*>(p), bytes.size()), bytes);
        GlobalUnlock(block->get());
    }
}

}  // namespace
}  // namespace wendaro::platform
#endif
