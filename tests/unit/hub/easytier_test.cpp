#include "hub/easytier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
#include "fake_hub.h"
#include "fake_system.h"
#include "test_support.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

namespace wendaro::hub {
namespace {

namespace fs = std::filesystem;
using platform::InterfaceAddress;
using platform::NetInterface;
using testing::TempDir;

InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix = 24) {
    return {{a, b, c, d}, prefix};
}
InterfaceAddress mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, 120};
}
InterfaceAddress v6(std::uint8_t last) {
    return {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 144, 144, last}, 64};
}
NetInterface iface(std::string name, std::vector<InterfaceAddress> addrs, bool up = true, bool loopback = false) {
    return {std::move(name), up, loopback, std::move(addrs)};
}

TEST(DetectLocalEasyTierIP, MatchesOverAnInterfaceList) {
    struct Case {
        const char* name;
        std::vector<NetInterface> interfaces;
        std::string arg;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"default prefix", {iface("eth0", {v4(192, 168, 1, 2), v4(10, 144, 144, 23)})}, "10.144.144.", "10.144.144.23"},
        {"blank argument means the default prefix", {iface("et0", {v4(10, 144, 144, 23)})}, "  ", "10.144.144.23"},
        {"the prefix is plain text", {iface("et0", {v4(10, 144, 144, 5)})}, "10.144.1", "10.144.144.5"},
        {"nothing matching", {iface("eth0", {v4(10, 144, 145, 5)})}, "", ""},
        {"interfaces in the order listed", {iface("a", {v4(10, 144, 144, 9)}), iface("b", {v4(10, 144, 144, 3)})}, "", "10.144.144.9"},
        {"an interface that is down is ignored", {iface("et0", {v4(10, 144, 144, 9)}, false), iface("b", {v4(10, 144, 144, 3)})}, "", "10.144.144.3"},
        {"a loopback interface is ignored", {iface("lo", {v4(10, 144, 144, 9)}, true, true)}, "", ""},
        {"loopback addresses never", {iface("eth0", {v4(127, 0, 0, 1, 8), v4(10, 1, 1, 1)})}, "1", "10.1.1.1"},
        {"link-local addresses never", {iface("eth0", {v4(169, 254, 10, 10, 16)})}, "169.254.", ""},
        {"an address without a prefix length is skipped", {iface("eth0", {v4(10, 144, 144, 9, -1), v4(10, 144, 144, 4)})}, "", "10.144.144.4"},
        {"IPv4-mapped IPv6 counts as IPv4", {iface("eth0", {mapped(10, 144, 144, 8)})}, "", "10.144.144.8"},
        {"mapped loopback is still loopback", {iface("eth0", {mapped(127, 0, 0, 1)})}, "127.", ""},
        {"other IPv6 is skipped", {iface("eth0", {v6(9)})}, "", ""},
        {"network membership", {iface("eth0", {v4(10, 144, 145, 1), v4(10, 144, 144, 200)})}, "10.144.144.0/24", "10.144.144.200"},
        {"a wider network", {iface("eth0", {v4(10, 144, 145, 1)})}, "10.144.0.0/16", "10.144.145.1"},
        {"a network given by a host address", {iface("eth0", {v4(10, 144, 144, 77)})}, " 10.144.144.9/24 ", "10.144.144.77"},
        {"the whole space", {iface("eth0", {v4(192, 0, 2, 1)})}, "0.0.0.0/0", "192.0.2.1"},
        {"a /32 holds one address", {iface("eth0", {v4(10, 144, 144, 8), v4(10, 144, 144, 9)})}, "10.144.144.9/32", "10.144.144.9"},
        {"prefix too long", {iface("eth0", {v4(10, 144, 144, 9)})}, "10.144.144.0/33", ""},
        {"short address", {iface("eth0", {v4(10, 144, 144, 9)})}, "10.144.144/24", ""},
        {"no prefix length", {iface("eth0", {v4(10, 144, 144, 9)})}, "10.144.144.0/", ""},
        {"leading zero", {iface("eth0", {v4(10, 144, 144, 9)})}, "10.144.144.09/24", ""},
        {"words", {iface("eth0", {v4(10, 144, 144, 9)})}, "net/24", ""},
        {"an IPv6 network holds no IPv4 address", {iface("eth0", {v4(10, 144, 144, 9), v6(9)})}, "fd00::/8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectEasyTierIPIn(c.interfaces, c.arg), c.want);
    }
    EXPECT_EQ(detectEasyTierIPIn(std::unexpected(Error("no list")), ""), "");
}

TEST(DetectLocalEasyTierIP, TheMachinesOwnListReadsAndHoldsNoLoopback) {
    auto list = platform::ListInterfaces();
    ASSERT_TRUE(list.has_value()) << list.error().message();
    // The loopback address is there, yet never a match.
#ifndef _WIN32
    bool sawLoopback = false;
    for (const auto& i : *list)
        for (const auto& a : i.addresses)
            if (i.loopback && a.ip == std::vector<std::uint8_t>{127, 0, 0, 1} && a.prefixLength == 8) sawLoopback = true;
    EXPECT_TRUE(sawLoopback);
#endif
    EXPECT_EQ(DetectLocalEasyTierIP("127."), "");
}

TEST(FindEasyTierBinary, SearchOrder) {
    TempDir dir;
    const std::string exe = dir.file("wendaro");
    const std::string beside = dir.file(easyTierProgramName());
    const std::string sub = joinPath(dir.file("easytier"), easyTierProgramName());
    const std::string configured = dir.file("custom-et");
    const std::string folder = dir.file("a-folder");
    fs::create_directories(fsPath(folder));
    fs::create_directories(fsPath(dir.file("easytier")));
    auto touch = [](const std::string& path) { std::ofstream(fsPath(path)) << "x"; };

    EXPECT_EQ(findEasyTierBinaryIn("", exe), "");
    EXPECT_EQ(findEasyTierBinaryIn(configured, exe), "");  // configured but missing
    touch(sub);
    EXPECT_EQ(findEasyTierBinaryIn("", exe), sub);
    touch(beside);
    EXPECT_EQ(findEasyTierBinaryIn("", exe), beside);
    EXPECT_EQ(findEasyTierBinaryIn(folder, exe), beside);  // a folder is skipped
    touch(configured);
    EXPECT_EQ(findEasyTierBinaryIn("  " + configured + " ", exe), configured);
    // Without the program's own path only the configured one counts.
    EXPECT_EQ(findEasyTierBinaryIn("", ""), "");
    EXPECT_EQ(findEasyTierBinaryIn(configured, ""), configured);
    EXPECT_EQ(findEasyTierBinaryIn(folder, ""), "");

    // The program's own path is the one the system runs.
    testing::FakeSystem system;
    system.executablePath = exe;
    EXPECT_EQ(FindEasyTierBinary(system, ""), beside);
    system.executablePath = dir.file("elsewhere/wendaro");
    EXPECT_EQ(FindEasyTierBinary(system, ""), "");
}

// A system that cannot start the program: the file is written all the same
// and the failure comes back with the start's prefix; nothing runs.
TEST(StartEasyTierProcess, AStartTheSystemRefuses) {
    TempDir dir;
    const std::string program = dir.file(easyTierProgramName());
    std::ofstream(fsPath(program)) << "x";
    testing::FakeSystem system;
    system.startError = Error("no process slots left");
    auto child = startEasyTierProcess(system, program, dir.file("cfg"), "PC", {"10.144.144.7", "n", "s", {}});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), "启动 easytier-core 失败: no process slots left");
    const std::string file = utf8Path(fs::absolute(fsPath(dir.file("cfg"))) / fsPath("easytier.toml"));
    EXPECT_TRUE(fs::exists(fsPath(file)));
    ASSERT_EQ(system.starts.size(), 1u);
    EXPECT_EQ(system.starts[0], (testing::FakeSystem::Start{program, {"-c", file}}));

    EasyTier::Options o;
    o.interfaces = [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); };
    EasyTier et(system, std::make_shared<Logger>(), o);
    auto joined = et.nodeEasyTier(Context::background(), dir.file("cfg"), "PC", {"10.144.144.7", "n", "s", {}},
                                  [&] { return program; });
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().message(), "启动 easytier-core 失败: no process slots left");
    EXPECT_EQ(et.childPid(), 0);
}

TEST(EasyTierTOML, ExactFiles) {
    EasyTierNetwork net{" 10.144.144.7 ", " net name ", "s3cr\\et", {}};
    EXPECT_EQ(buildEasyTierTOML(" 书房电脑 ", net),
              "instance_name = \"书房电脑\"\n"
              "hostname = \"书房电脑\"\n"
              "ipv4 = \"10.144.144.7\"\n"
              "listeners = []\n"
              "\n"
              "[network_identity]\n"
              "network_name = \" net name \"\n"
              "network_secret = \"s3cr\\\\et\"\n"
              "\n"
              "[flags]\n"
              "enable_encryption = true\n"
              "latency_first = true\n");

    net.serverPeers = {"tcp://a.example:11010", "   ", " udp://b.example:11010 ", "", "wss://c.example"};
    EXPECT_EQ(buildEasyTierTOML("", net),
              "instance_name = \"velkaro-pc\"\n"
              "hostname = \"velkaro-pc\"\n"
              "ipv4 = \"10.144.144.7\"\n"
              "listeners = []\n"
              "\n"
              "[network_identity]\n"
              "network_name = \" net name \"\n"
              "network_secret = \"s3cr\\\\et\"\n"
              "\n"
              "[[peer]]\n"
              "uri = \"tcp://a.example:11010\"\n"
              "\n"
              "[[peer]]\n"
              "uri = \"udp://b.example:11010\"\n"
              "\n"
              "[[peer]]\n"
              "uri = \"wss://c.example\"\n"
              "\n"
              "[flags]\n"
              "enable_encryption = true\n"
              "latency_first = true\n");
}

TEST(EasyTierTOML, NamesAreEscapedInsideTheirQuotes) {
    struct Case {
        std::string name, want;
    };
    const std::vector<Case> cases = {
        {"Bob's \"PC\"", "\"Bob's \\\"PC\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"tab\there", "\"tab\\there\""},
        {"bell\a", "\"bell\\u0007\""},
        {"del\x7f", "\"del\\u007F\""},
        {"soft\u00adhyphen é", "\"soft\u00adhyphen é\""},
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string toml = buildEasyTierTOML(c.name, {"10.144.144.7", "n", "s", {}});
        EXPECT_EQ(toml.substr(0, toml.find('\n')), "instance_name = " + c.want) << c.name;
    }
}

#ifndef _WIN32

// The real machine, which starts the stand-ins below for real.
platform::System& hostSystem() {
    static const platform::SystemPtr system = platform::NewSystem();
    return *system;
}

// A stand-in program written as a shell script: it records its arguments
// and working directory into `state`, then plays EasyTier as `mode` says
// ("up": the address appears; "quiet": it never does; "exit": it ends at
// once).
std::string writeScript(const TempDir& dir, const std::string& state, const std::string& mode) {
    fs::create_directories(fsPath(dir.file("bin")));
    std::string path = joinPath(dir.file("bin"), "fake-et");
    std::ofstream f(fsPath(path));
    f << "#!/bin/sh\n"
      << "pwd > '" << state << "/cwd'\n"
      << "printf '%s\\n' \"$@\" > '" << state << "/args'\n"
      << "echo $$ > '" << state << "/pid'\n";
    if (mode == "up") f << "touch '" << state << "/up'\n";
    if (mode == "exit") f << "exit 3\n";
    f << "exec sleep 60\n";
    f.close();
    fs::permissions(fsPath(path), fs::perms::owner_all);
    return path;
}

// The address shows up on an interface once the script has said so.
EasyTier::InterfaceLister listerFor(const std::string& state) {
    return [state]() -> Result<std::vector<NetInterface>> {
        std::vector<NetInterface> list{iface("eth0", {v4(192, 168, 1, 4)})};
        if (fs::exists(fsPath(state + "/up"))) list.push_back(iface("et0", {v4(10, 144, 144, 7)}));
        return list;
    };
}

bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct EasyTierRig {
    explicit EasyTierRig(const std::string& mode, std::chrono::milliseconds wait = std::chrono::seconds(5))
        : state(dir.file("state")), program((fs::create_directories(fsPath(state)), writeScript(dir, state, mode))) {
        EasyTier::Options o;
        o.interfaces = listerFor(state);
        o.ipWait = wait;
        o.ipPoll = std::chrono::milliseconds(20);
        et = std::make_unique<EasyTier>(hostSystem(), std::make_shared<Logger>(), o);
    }
    Result<EasyTier::Outcome> join(const std::string& ip, const ContextPtr& ctx = Context::background()) {
        return et->nodeEasyTier(ctx, dir.file("cfg"), "PC", {ip, "net", "secret", {"tcp://p:1"}},
                                [this] { return program; });
    }
    std::string read(const std::string& name) { return readFile(state + "/" + name).value_or(""); }

    TempDir dir;
    std::string state;
    std::string program;
    std::unique_ptr<EasyTier> et;
};

TEST(StartEasyTierProcess, WritesTheFileOwnerOnlyAndStartsInTheProgramsFolder) {
    TempDir dir;
    const std::string state = dir.file("state");
    fs::create_directories(fsPath(state));
    const std::string program = writeScript(dir, state, "quiet");
    const std::string cfgDir = joinPath(dir.file("deep"), "er");
    const std::string file = joinPath(cfgDir, "easytier.toml");
    fs::create_directories(fsPath(cfgDir));
    std::ofstream(fsPath(file)) << "old contents that are longer than the new file will be, by far, surely";
    fs::permissions(fsPath(file), fs::perms::all);

    EasyTierNetwork net{"10.144.144.7", "n", "s", {"tcp://x:1"}};
    auto child = startEasyTierProcess(hostSystem(), program, cfgDir, "PC", net);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(fsPath(state + "/args")); }));
    ASSERT_TRUE(testing::eventually([&] { return !readFile(state + "/args").value_or("").empty(); }));

    EXPECT_EQ(readFile(file).value_or(""), buildEasyTierTOML("PC", net));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(fsPath(file + ".tmp")));
    EXPECT_EQ(readFile(state + "/args").value_or(""), "-c\n" + file + "\n");
    EXPECT_EQ(trimSpace(readFile(state + "/cwd").value_or("")), dir.file("bin"));
    int pid = (*child)->Pid();
    EXPECT_FALSE(processGone(pid));
    (*child)->Kill();
    EXPECT_EQ((*child)->Wait(), -1);
    EXPECT_TRUE(processGone(pid));
}

TEST(StartEasyTierProcess, WithoutAFolderTheProgramsOwnIsUsed) {
    TempDir dir;
    const std::string state = dir.file("state");
    fs::create_directories(fsPath(state));
    const std::string program = writeScript(dir, state, "exit");
    auto child = startEasyTierProcess(hostSystem(), program, "", "PC", {"10.144.144.7", "n", "s", {}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ((*child)->Wait(), 3);
    EXPECT_TRUE(fs::exists(fsPath(joinPath(dir.file("bin"), "easytier.toml"))));
}

TEST(StartEasyTierProcess, Failures) {
    TempDir dir;
    const std::string state = dir.file("state");
    fs::create_directories(fsPath(state));
    const std::string program = writeScript(dir, state, "exit");
    EasyTierNetwork net{"10.144.144.7", "n", "s", {}};

    std::ofstream(fsPath(dir.file("plain-file"))) << "x";
    auto noDir = startEasyTierProcess(hostSystem(), program, joinPath(dir.file("plain-file"), "sub"), "PC", net);
    ASSERT_FALSE(noDir.has_value());
    EXPECT_TRUE(startsWith(noDir.error().message(), "创建 easytier 配置目录失败: ")) << noDir.error().message();

    fs::create_directories(fsPath(joinPath(dir.file("cfg"), "easytier.toml")));
    auto noFile = startEasyTierProcess(hostSystem(), program, dir.file("cfg"), "PC", net);
    ASSERT_FALSE(noFile.has_value());
    EXPECT_TRUE(startsWith(noFile.error().message(), "写入 easytier.toml 失败: ")) << noFile.error().message();

    auto noProgram = startEasyTierProcess(hostSystem(), dir.file("missing-program"), dir.file("cfg2"), "PC", net);
    ASSERT_FALSE(noProgram.has_value());
    EXPECT_TRUE(startsWith(noProgram.error().message(), "启动 easytier-core 失败: ")) << noProgram.error().message();
}

TEST(NodeEasyTier, StartsOnceWaitsForTheAddressAndStops) {
    EasyTierRig rig("up");
    auto first = rig.join(" 10.144.144.7 ");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->started);
    EXPECT_EQ(first->ip, "10.144.144.7");
    int pid = rig.et->childPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fs::exists(fsPath(joinPath(rig.dir.file("cfg"), "easytier.toml"))));

    // On the network now: nothing more is started, whatever the hub says.
    auto again = rig.join("10.144.144.99");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->started);
    EXPECT_EQ(again->ip, "10.144.144.7");

    // The address gone but our child still running: not started again.
    fs::remove(fsPath(rig.state + "/up"));
    auto running = rig.join(" 10.144.144.8 ");
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->started);
    EXPECT_EQ(running->ip, "10.144.144.8");
    EXPECT_EQ(rig.et->childPid(), pid);

    rig.et->stopEasyTier();
    EXPECT_EQ(rig.et->childPid(), 0);
    EXPECT_TRUE(testing::eventually([&] { return processGone(pid); }));
    rig.et->stopEasyTier();  // nothing left to stop
}

TEST(NodeEasyTier, RefusalsStartNothing) {
    EasyTierRig rig("up");
    auto noAddress = rig.join("  ");
    ASSERT_FALSE(noAddress.has_value());
    EXPECT_EQ(noAddress.error().message(), "hub 未分配 10.144.144.x 虚网地址");

    auto noProgram = rig.et->nodeEasyTier(Context::background(), rig.dir.file("cfg"), "PC",
                                          {"10.144.144.7", "n", "s", {}}, [&] { return rig.dir.file("nowhere"); });
    ASSERT_FALSE(noProgram.has_value());
    EXPECT_EQ(noProgram.error().message(),
              "未找到 " + easyTierProgramName() + "，请放入程序目录或配置 easytier_bin");
    EXPECT_EQ(rig.et->childPid(), 0);
    EXPECT_FALSE(fs::exists(fsPath(rig.state + "/args")));
}

TEST(NodeEasyTier, ASlowAddressIsReportedAsTheHubGaveIt) {
    EasyTierRig rig("quiet", std::chrono::milliseconds(300));
    auto start = Clock::now();
    auto out = rig.join(" 10.144.144.8 ");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->started);
    EXPECT_EQ(out->ip, "10.144.144.8");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    rig.et->stopEasyTier();
}

TEST(NodeEasyTier, TheCallersContextEndsTheWait) {
    EasyTierRig rig("quiet", std::chrono::seconds(30));
    auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
    auto start = Clock::now();
    auto out = rig.join("10.144.144.8", ctx);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->ip, "10.144.144.8");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(NodeEasyTier, AChildThatEndsIsForgottenAndStartedAgain) {
    EasyTierRig rig("exit", std::chrono::milliseconds(100));
    auto first = rig.join("10.144.144.7");
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->started);
    ASSERT_TRUE(testing::eventually([&] { return rig.et->childPid() == 0; }));
    auto second = rig.join("10.144.144.7");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->started);
}

TEST(NodeEasyTier, TwoCheckinsAtOnceStartOneChild) {
    EasyTierRig rig("up");
    Result<EasyTier::Outcome> a, b;
    std::thread t([&] { a = rig.join("10.144.144.7"); });
    b = rig.join("10.144.144.7");
    t.join();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a->started, b->started);
    EXPECT_EQ(a->ip, "10.144.144.7");
    EXPECT_EQ(b->ip, "10.144.144.7");
}

TEST(NodeEasyTier, DestroyingThePartStopsItsChild) {
    EasyTierRig rig("up");
    ASSERT_TRUE(rig.join("10.144.144.7").has_value());
    int pid = rig.et->childPid();
    rig.et.reset();
    EXPECT_TRUE(testing::eventually([&] { return processGone(pid); }));
}

#endif  // !_WIN32

}  // namespace
}  // namespace wendaro::hub
