#include "remote/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fake_system.h"
#include "test_support.h"

namespace wendaro::remote {
namespace {

// A machine described by what exists on it.
LaunchSystem fakeSystem(bool windows, std::set<std::string> dirs, std::set<std::string> files,
                        std::map<std::string, std::string> executables) {
    LaunchSystem sys;
    sys.windows = windows;
    sys.isDir = [dirs](const std::string& p) { return dirs.count(p) > 0; };
    sys.exists = [dirs, files, executables](const std::string& p) {
        return dirs.count(p) || files.count(p) || executables.count(p);
    };
    sys.lookPath = [executables](const std::string& p) {
        auto it = executables.find(p);
        return it == executables.end() ? std::string() : it->second;
    };
    return sys;
}

struct Case {
    std::string target;
    std::string program;  // empty: an error is expected
    std::vector<std::string> args;
    std::string summaryOrError;
};

void check(const LaunchSystem& sys, const std::vector<Case>& cases) {
    const std::vector<std::string> given = {"/k", "dir"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = resolveLaunch(c.target, given, sys);
        if (c.program.empty()) {
            ASSERT_FALSE(r) << r->program;
            EXPECT_EQ(r.error().message(), c.summaryOrError);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->program, c.program);
        EXPECT_EQ(r->args, c.args);
        EXPECT_EQ(r->summary, c.summaryOrError);
    }
}

TEST(ResolveLaunch, WindowsRules) {
    auto sys = fakeSystem(true, {"C:\\Users\\me\\Desktop"},
                          {"C:\\docs\\a.txt", "C:\\Windows\\System32\\cmd.exe"},
                          {{"C:\\Tools\\app", "C:\\Tools\\app.exe"}, {"notepad", "C:\\Windows\\notepad.exe"}});
    const std::vector<std::string> given = {"/k", "dir"};
    const std::string url = "url.dll,FileProtocolHandler";
    check(sys, {
        {"HTTPS://Example.com/a?b=1", "rundll32.exe", {url, "HTTPS://Example.com/a?b=1"},
         "打开网页: HTTPS://Example.com/a?b=1"},
        {"http://bad host/", "", {}, R"(无效的网址: parse "http://bad host/": invalid character " " in host name)"},
        {"C:\\Users\\me\\Desktop", "explorer.exe", {"C:\\Users\\me\\Desktop"}, "打开目录: C:\\Users\\me\\Desktop"},
        {"C:\\Windows\\System32\\cmd.exe", "cmd.exe", given, "启动系统程序: cmd.exe"},
        {"MSEdge.EXE", "msedge.exe", given, "启动系统程序: msedge.exe"},
        {"D:/x/TaskMgr.exe", "taskmgr.exe", given, "启动系统程序: taskmgr.exe"},
        {"explorer.exe", "explorer.exe", given, "启动系统程序: explorer.exe"},
        {"powershell.exe", "powershell.exe", given, "启动系统程序: powershell.exe"},
        {"C:\\Tools\\app", "C:\\Tools\\app.exe", given, "启动程序: C:\\Tools\\app"},
        {"notepad", "C:\\Windows\\notepad.exe", given, "启动程序: notepad"},
        {"C:\\docs\\a.txt", "rundll32.exe", {url, "C:\\docs\\a.txt"}, "打开: C:\\docs\\a.txt"},
        {"C:\\missing.exe", "", {}, "找不到目标程序或路径: C:\\missing.exe"},
        {"cmd", "", {}, "找不到目标程序或路径: cmd"},
    });
}

TEST(ResolveLaunch, LinuxMapping) {
    auto sys = fakeSystem(false, {"/home/me/Desktop"}, {"/home/me/a.txt"},
                          {{"xterm", "/usr/bin/xterm"},
                           {"thunar", "/usr/bin/thunar"},
                           {"/usr/bin/env", "/usr/bin/env"},
                           {"env", "/usr/bin/env"}});
    const std::vector<std::string> given = {"/k", "dir"};
    check(sys, {
        {"Http://h.example:8080/x", "xdg-open", {"Http://h.example:8080/x"}, "打开网页: Http://h.example:8080/x"},
        {"/home/me/Desktop", "xdg-open", {"/home/me/Desktop"}, "打开目录: /home/me/Desktop"},
        {"cmd.exe", "/usr/bin/xterm", given, "启动系统程序: cmd.exe"},
        {"C:\\Windows\\System32\\cmd.exe", "/usr/bin/xterm", given, "启动系统程序: cmd.exe"},
        {"powershell.exe", "/usr/bin/xterm", given, "启动系统程序: powershell.exe"},
        {"explorer.exe", "/usr/bin/thunar", given, "启动系统程序: explorer.exe"},
        // Nothing installed for it: no such program.
        {"taskmgr.exe", "", {}, "找不到目标程序或路径: taskmgr.exe"},
        {"env", "/usr/bin/env", given, "启动程序: env"},
        {"/home/me/a.txt", "xdg-open", {"/home/me/a.txt"}, "打开: /home/me/a.txt"},
        {"/nope", "", {}, "找不到目标程序或路径: /nope"},
    });
}

TEST(ResolveLaunch, LinuxProgramCandidates) {
    std::map<std::string, std::string> installed = {{"konsole", "/k"},      {"gnome-terminal", "/g"},
                                                    {"dolphin", "/d"},      {"ksysguard", "/m"},
                                                    {"x-www-browser", "/b"}, {"firefox", "/f"}};
    auto look = [&](const std::string& n) { return installed.count(n) ? installed[n] : std::string(); };
    EXPECT_EQ(linuxSystemProgram("cmd.exe", look), "/g");  // the first candidate installed
    EXPECT_EQ(linuxSystemProgram("powershell.exe", look), "/g");
    EXPECT_EQ(linuxSystemProgram("explorer.exe", look), "/d");
    EXPECT_EQ(linuxSystemProgram("taskmgr.exe", look), "/m");
    EXPECT_EQ(linuxSystemProgram("msedge.exe", look), "/b");
    EXPECT_EQ(linuxSystemProgram("notepad.exe", look), "");
    EXPECT_EQ(linuxSystemProgram("cmd.exe", [](const std::string&) { return std::string(); }), "");
}

TEST(CheckWebAddress, Table) {
    for (const char* good : {"http://h.example", "https://h.example:8443/p/a%20b?q=%zz&x=1#frag",
                             "http://[::1]:8080/x", "http://user:pw@h/", "http://中文.example/", "http://h:/",
                             "http://h/%E4%B8%AD", "http://"}) {
        EXPECT_TRUE(checkWebAddress(good)) << good << ": " << checkWebAddress(good).error().message();
    }
    const std::pair<std::string, std::string> bad[] = {
        {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        {"http://h:80x/", R"(parse "http://h:80x/": invalid port ":80x" after host)"},
        {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
        {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        {"http://h/%g1", R"(parse "http://h/%g1": invalid URL escape "%g1")"},
        {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
        {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
        {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
        {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
        {"http://h/a\x7f", R"(parse "http://h/a\x7f": net/url: invalid control character in URL)"},
        {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
        {"http://h|x/", R"(parse "http://h|x/": invalid character "|" in host name)"},
    };
    for (const auto& [url, want] : bad) {
        auto st = checkWebAddress(url);
        ASSERT_FALSE(st) << url;
        EXPECT_EQ(st.error().message(), want);
    }
}

TEST(LaunchRequest, ArgsAreAListOfStrings) {
    launchRequest r;
    ASSERT_TRUE(fromJSON(*json::parse(R"({"target":" x ","args":["a","b c"]})"), r));
    EXPECT_EQ(r.target, " x ");
    EXPECT_EQ(r.args, (std::vector<std::string>{"a", "b c"}));
    launchRequest nullArgs;
    ASSERT_TRUE(fromJSON(*json::parse(R"({"target":"x","args":null})"), nullArgs));
    EXPECT_TRUE(nullArgs.args.empty());
    launchRequest bad;
    EXPECT_FALSE(fromJSON(*json::parse(R"({"target":"x","args":"a"})"), bad));
    EXPECT_FALSE(fromJSON(*json::parse(R"({"target":"x","args":[1]})"), bad));
}

TEST(LaunchByTarget, ResolveErrorsAreTheCallersFault) {
    testing::FakeSystem system;
    auto blank = launchByTarget(system, " \t", {});
    ASSERT_FALSE(blank);
    EXPECT_TRUE(blank.error().is(ErrorKind::invalidInput));
    EXPECT_EQ(blank.error().message(), "缺少 target");
    testing::TempDir dir;
    auto missing = launchByTarget(system, dir.file("nothing-here"), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ErrorKind::invalidInput));
    EXPECT_EQ(missing.error().message(), "找不到目标程序或路径: " + dir.file("nothing-here"));
    // "__desktop__" is the Desktop folder of the system given.
    system.dirs.desktop = dir.file("no-desktop");
    auto desktop = launchByTarget(system, "__desktop__", {});
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error().message(), "找不到目标程序或路径: " + dir.file("no-desktop"));
    EXPECT_TRUE(system.starts.empty());
}

// What resolves is started on the system, with a console window of its own;
// a refused start is never taken for the caller's fault, whatever its kind.
TEST(LaunchByTarget, StartsOnTheSystem) {
    testing::FakeSystem system;
    system.programs = {{"tool", "/opt/bin/tool"}};
    system.startError = Error(ErrorKind::invalidInput, "refused");
    auto refused = launchByTarget(system, " tool ", {"-v"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::other)) << refused.error().message();
    EXPECT_EQ(refused.error().message(), "refused");
    system.startError = Error(ErrorKind::notFound, "gone");
    auto gone = launchByTarget(system, "tool", {});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(ErrorKind::notFound));
    using Start = testing::FakeSystem::Start;
    EXPECT_EQ(system.starts, (std::vector<Start>{{"/opt/bin/tool", {"-v"}, platform::Console::visible},
                                                 {"/opt/bin/tool", {}, platform::Console::visible}}));
}

#ifndef _WIN32
// An executable that the system cannot start is a start failure, not a
// resolve error.
TEST(LaunchByTarget, StartFailureIsNotAResolveError) {
    testing::TempDir dir;
    const std::string script = dir.file("broken");
    std::ofstream(script) << "#!/no/such/interpreter\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    testing::FakeSystem system;
    auto r = launchByTarget(system, script, {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(ErrorKind::invalidInput));
    EXPECT_NE(r.error().message().find("broken"), std::string::npos) << r.error().message();
}
#endif

}  // namespace
}  // namespace wendaro::remote
