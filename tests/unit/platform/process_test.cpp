// The process runner of the platform seam against real child processes: the
// system shell on Linux, cmd.exe on Windows (run under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "core/strings.h"
#include "net/http.h"
#include "platform/system.h"
#include "remote/exec.h"
#include "test_support.h"

namespace wendaro::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Collects both streams of one run.
struct Collected {
    std::mutex mu;
    std::string out, err;
    OutputSink outSink() {
        return [this](std::string_view s) {
            std::lock_guard lock(mu);
            out.append(s);
        };
    }
    OutputSink errSink() {
        return [this](std::string_view s) {
            std::lock_guard lock(mu);
            err.append(s);
        };
    }
};

Command shell(const std::string& line, std::string dir = "") {
#ifdef _WIN32
    return Command{.program = "cmd.exe", .args = {"/d", "/s", "/c", line}, .dir = std::move(dir), .verbatimLastArg = true};
#else
    return Command{.program = "/bin/sh", .args = {"-c", line}, .dir = std::move(dir)};
#endif
}

// The real machine's.
System& host() {
    static const SystemPtr system = NewSystem();
    return *system;
}

ContextPtr within(std::chrono::milliseconds d) { return Context::withTimeout(Context::background(), d); }

// Whether a process id still names a live process (a zombie counts as gone).
bool alive(int pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
#else
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) != "Z";
#endif
}

// Waits until the file holds a whole line; returns it.
std::string waitForLine(const std::string& path, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
        std::this_thread::sleep_for(20ms);
    }
    return "";
}

TEST(RunCommand, OutputStreamsAndExitCodes) {
    struct Case {
        std::string line;
        std::string out, err;
        int exitCode;
    };
#ifdef _WIN32
    // Quotes and a backslash reach cmd exactly as written.
    const Case cases[] = {
        {R"(echo "a b"\ & echo oops 1>&2)", "\"a b\"\\ \r\n", "oops \r\n", 0},
        {"exit /b 3", "", "", 3},
    };
#else
    const Case cases[] = {
        {R"(printf '%s' "a b"; printf oops >&2)", "a b", "oops", 0},
        {"exit 3", "", "", 3},
        {"kill -KILL $$", "", "", -1},
        {"printf '\\377'", "\xff", "", 0},
    };
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Collected got;
        auto run = host().RunCommand(within(20s), shell(c.line), got.outSink(), got.errSink());
        ASSERT_TRUE(run) << run.error().message();
        EXPECT_FALSE(run->killed);
        EXPECT_EQ(run->exitCode, c.exitCode);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

#ifndef _WIN32
// A command gets none of our descriptors beyond its pipes: a listening
// socket it kept would hold our port after we exit.
TEST(RunCommand, ChildHoldsOnlyItsStreams) {
    auto listener = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    Collected got;
    auto run = host().RunCommand(within(20s), shell("ls -l /proc/$$/fd/"), got.outSink(), got.errSink());
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_NE(got.out.find(" 0 -> /dev/null"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(" 1 -> pipe:"), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("socket:"), std::string::npos) << got.out;
}
#endif

TEST(RunCommand, WorkingDirectory) {
    TempDir dir;
    Collected got;
#ifdef _WIN32
    auto run = host().RunCommand(within(20s), shell("cd", dir.str()), got.outSink(), got.errSink());
    const std::string want = dir.str() + "\r\n";
#else
    auto run = host().RunCommand(within(20s), shell("pwd", dir.str()), got.outSink(), got.errSink());
    const std::string want = utf8Path(std::filesystem::canonical(dir.path())) + "\n";
#endif
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(equalFoldASCII(got.out, want)) << got.out << " vs " << want;
}

TEST(RunCommand, StartFailures) {
    TempDir dir;
    Collected got;
    auto missingDir =
        host().RunCommand(within(20s), shell("echo hi", dir.file("no-such-dir")), got.outSink(), got.errSink());
    EXPECT_FALSE(missingDir);
    auto missingProgram =
        host().RunCommand(within(20s), Command{.program = "wendaro-no-such-program"}, got.outSink(), got.errSink());
    ASSERT_FALSE(missingProgram);
    EXPECT_NE(missingProgram.error().message().find("wendaro-no-such-program"), std::string::npos);
    EXPECT_EQ(got.out + got.err, "");
}

#ifndef _WIN32
// Both pipes are drained at once: a child that fills standard error before
// writing anything to standard output must not stall.
TEST(RunCommand, DrainsBothPipesTogether) {
    std::size_t outBytes = 0, errBytes = 0;
    auto run = host().RunCommand(
        within(20s), shell("head -c 2097152 /dev/zero >&2; head -c 2097152 /dev/zero"),
        [&](std::string_view s) { outBytes += s.size(); }, [&](std::string_view s) { errBytes += s.size(); });
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_FALSE(run->killed);
    EXPECT_EQ(errBytes, 2097152u);
    EXPECT_EQ(outBytes, 2097152u);
}

// One command's two collectors share one budget of 1 MiB: the first 1 MiB of
// a 2 MiB output is kept, and the error stream that writes afterwards gets
// nothing; the command itself still completes.
TEST(RunCommand, OutputBudgetKeepsTheFirstMebibyte) {
    remote::outputBudget budget;
    remote::limitedBuffer out(&budget), err(&budget);
    auto run = host().RunCommand(
        within(20s), shell("head -c 2097152 /dev/zero | tr '\\0' a; echo late >&2; exit 0"),
        [&](std::string_view s) { out.Write(s); }, [&](std::string_view s) { err.Write(s); });
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_EQ(out.String(), std::string(1 << 20, 'a'));
    EXPECT_EQ(err.String(), "");
    EXPECT_EQ(budget.remain.load(), 0);
}
#endif

// At the deadline the whole tree goes, grandchildren included, although the
// grandchild keeps the output pipes open.
TEST(RunCommand, DeadlineKillsTheProcessTree) {
    TempDir dir;
    const std::string pidFile = dir.file("pid");
#ifdef _WIN32
    // The grandchild is this test program again, sleeping in a disabled test.
    const std::string exe = host().ExecutablePath();
    const std::string sleeper = "\"" + exe + "\" --gtest_also_run_disabled_tests --gtest_filter=" +
                                "RunCommandHelper.DISABLED_RecordPidAndSleep";
    SetEnvironmentVariableA("WENDARO_SLEEPER_PID_FILE", pidFile.c_str());
    const std::string line = "start \"\" /b " + sleeper + " & " + sleeper;
    constexpr auto kTreeDeadline = 6s;
#else
    const std::string line = "sleep 30 & echo $! > '" + pidFile + "'; sleep 30";
    constexpr auto kTreeDeadline = 1s;
#endif
    Collected got;
    auto start = std::chrono::steady_clock::now();
    // Wine starts programs slowly: give the grandchild time to record itself.
    auto run = host().RunCommand(within(kTreeDeadline), shell(line), got.outSink(), got.errSink());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->killed);
    EXPECT_LT(took, 15s);
    std::string pid = waitForLine(pidFile, 1s);
    ASSERT_FALSE(pid.empty()) << "the grandchild recorded no pid";
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !alive(std::stoi(pid));
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "grandchild " << pid << " still runs";
}

TEST(RunCommand, CancellationKillsTheChild) {
    auto ctx = Context::withCancel(Context::background());
    Collected got;
    // Once the child has started: a process start can take long on a busy
    // machine, under Wine above all.
    std::thread canceller([ctx, &got] {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(got.mu);
                if (got.out.find("started") != std::string::npos) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ctx->cancel();
    });
#ifdef _WIN32
    const std::string line = "echo started& for /l %i in (1,0,2) do @rem";
#else
    const std::string line = "echo started; exec sleep 30";
#endif
    auto run = host().RunCommand(ctx, shell(line), got.outSink(), got.errSink());
    canceller.join();
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->killed);
    EXPECT_EQ(got.out.substr(0, 7), "started");
}

#ifdef _WIN32
// Not a test: the grandchild of DeadlineKillsTheProcessTree.
TEST(RunCommandHelper, DISABLED_RecordPidAndSleep) {
    char path[MAX_PATH] = {};
    if (GetEnvironmentVariableA("WENDARO_SLEEPER_PID_FILE", path, MAX_PATH) == 0) return;
    {
        std::ofstream(path, std::ios::app) << GetCurrentProcessId() << "\n";
    }
    Sleep(30000);
}
#endif

}  // namespace
}  // namespace wendaro::platform
