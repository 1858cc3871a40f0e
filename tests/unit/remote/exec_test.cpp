#include "remote/exec.h"

#include <gtest/gtest.h>

#include <thread>

namespace wendaro::remote {
namespace {

TEST(ExecRequest, DecodesAndClampsTheTimeout) {
    execRequest r;
    auto v = json::parse(R"({"command":" dir ","SHELL":"CMD","cwd":"C:\\","timeout_sec":7,"extra":1})");
    ASSERT_TRUE(v);
    ASSERT_TRUE(fromJSON(*v, r));
    EXPECT_EQ(r.command, " dir ");
    EXPECT_EQ(r.shell, "CMD");
    EXPECT_EQ(r.cwd, "C:\\");
    EXPECT_EQ(r.timeoutSec, 7);
    auto bad = json::parse(R"({"timeout_sec":"5"})");
    EXPECT_FALSE(fromJSON(*bad, r));
    auto notObject = json::parse("[1]");
    EXPECT_FALSE(fromJSON(*notObject, r));

    const std::pair<std::int64_t, int> timeouts[] = {{-5, 20}, {0, 20}, {1, 1}, {119, 119}, {120, 120}, {500, 120}};
    for (auto [in, want] : timeouts) EXPECT_EQ(effectiveTimeoutSec(in), want) << in;
}

TEST(LimitedBuffer, SharedBudgetServesTheFirstWriterFirst) {
    outputBudget budget(10);
    limitedBuffer out(&budget), err(&budget);
    EXPECT_EQ(out.Write("123456"), 6u);
    EXPECT_EQ(err.Write("abcdef"), 6u);  // whole chunk reported, 4 bytes kept
    EXPECT_EQ(out.Write("789"), 3u);
    EXPECT_EQ(out.String(), "123456");
    EXPECT_EQ(err.String(), "abcd");
    EXPECT_EQ(budget.remain.load(), 0);
}

TEST(LimitedBuffer, WithoutBudgetTheLimitCapsTheBuffer) {
    limitedBuffer b(nullptr, 5);
    EXPECT_EQ(b.Write("abc"), 3u);
    EXPECT_EQ(b.Write("defg"), 4u);
    EXPECT_EQ(b.Write("h"), 1u);
    EXPECT_EQ(b.String(), "abcde");
}

TEST(LimitedBuffer, ConcurrentWritersNeverOverdrawTheBudget) {
    outputBudget budget;
    limitedBuffer out(&budget), err(&budget);
    const std::string chunk(4096, 'x');
    auto writer = [&](limitedBuffer& b) {
        for (int i = 0; i < 400; ++i) b.Write(chunk);
    };
    std::thread a(writer, std::ref(out)), b(writer, std::ref(err));
    a.join();
    b.join();
    EXPECT_EQ(out.String().size() + err.String().size(), static_cast<std::size_t>(kExecOutputLimit));
    EXPECT_EQ(budget.remain.load(), 0);
}

TEST(ShellCommand, PerPlatform) {
    const std::string prelude =
        "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $OutputEncoding=[System.Text.Encoding]::UTF8; ";
    auto none = [](const std::string&) { return std::string(); };
    auto withPwsh = [](const std::string& name) { return name == "pwsh" ? std::string("/opt/pwsh/pwsh") : ""; };
    struct Case {
        std::string shell;
        bool windows;
        std::function<std::string(const std::string&)> lookPath;
        std::string program;
        std::vector<std::string> args;
        bool verbatim;
    };
    const std::vector<std::string> psArgs = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                             prelude + "echo \"x\""};
    const Case cases[] = {
        {"powershell", true, none, "powershell.exe", psArgs, false},
        {"cmd", true, none, "cmd.exe", {"/d", "/s", "/c", "echo \"x\""}, true},
        {"powershell", false, withPwsh, "/opt/pwsh/pwsh", psArgs, false},
        {"powershell", false, none, "/bin/sh", {"-c", "echo \"x\""}, false},
        {"cmd", false, withPwsh, "/bin/sh", {"-c", "echo \"x\""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell + (c.windows ? " on Windows" : " on Linux"));
        auto cmd = shellCommand(c.shell, "echo \"x\"", c.windows, c.lookPath);
        EXPECT_EQ(cmd.program, c.program);
        EXPECT_EQ(cmd.args, c.args);
        EXPECT_EQ(cmd.verbatimLastArg, c.verbatim);
        EXPECT_EQ(cmd.dir, "");
    }
}

}  // namespace
}  // namespace wendaro::remote
