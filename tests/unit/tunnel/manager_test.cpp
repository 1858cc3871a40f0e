#include "tunnel/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "core/files.h"
#include "loopback.h"
#include "test_support.h"

namespace wendaro::tunnel {
namespace {

namespace fs = std::filesystem;
using platform::TcpSocket;
using testing::LoopbackServer;

class TunnelManagerTest : public ::testing::Test {
protected:
    TunnelManagerTest() {
        auto file = OutFile::open(dir.file("log.txt"), OutFile::Mode::append);
        EXPECT_TRUE(file);
        logger = std::make_shared<Logger>(std::move(*file));
    }
    std::unique_ptr<TunnelManager> open(const std::string& peerAddr = "") {
        return TunnelManager::NewTunnelManager(dir.str(), peerAddr, logger, options);
    }
    std::string path() const { return dir.file("tunnels.json"); }
    std::string fileText() const {
        auto text = readFile(path());
        return text ? *text : "<" + text.error().message() + ">";
    }
    std::string logText() const {
        auto text = readFile(dir.file("log.txt"));
        return text ? *text : "";
    }
    void writeFile(const std::string& text) { std::ofstream(fsPath(path()), std::ios::binary) << text; }
    // A directory in the file's place: reads and atomic replacements fail.
    void blockFile() {
        fs::remove(fsPath(path()));
        fs::create_directory(fsPath(path()));
    }
    // A manager with no rules and an empty file.
    std::unique_ptr<TunnelManager> openEmpty() {
        writeFile("[]");
        return open();
    }
    static TunnelRule rule(const std::string& id, int localPort, int remotePort, bool enabled,
                           const std::string& host = "127.0.0.1") {
        return TunnelRule{id, "r-" + id, localPort, host, remotePort, enabled};
    }
    static TunnelView viewOf(const TunnelManager& m, const std::string& id) {
        for (const auto& v : m.List())
            if (v.rule.id == id) return v;
        ADD_FAILURE() << "no rule " << id;
        return {};
    }
    // Waits until the rule's open connections reach want (forwarding ends on
    // other threads).
    static bool waitActive(const TunnelManager& m, const std::string& id, std::int64_t want) {
        for (int i = 0; i < 500; ++i) {
            if (viewOf(m, id).activeConns == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    static bool waitLastError(const TunnelManager& m, const std::string& id) {
        for (int i = 0; i < 500; ++i) {
            if (!viewOf(m, id).lastError.empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    testing::TempDir dir;
    LoggerPtr logger;
    TunnelOptions options;
};

// ------------------------------------------------------------ records

TEST(TunnelRecords, ViewKeysFollowTheRuleKeys) {
    TunnelView v{TunnelRule{"t1", "网页 <a&b>", 8080, "10.0.0.2", 80, true}, true, 8080, 2, 1LL << 40, 7, "boom"};
    EXPECT_EQ(json::encode(toJSON(v)),
              R"({"id":"t1","name":"网页 \u003ca\u0026b\u003e","local_port":8080,"remote_host":"10.0.0.2",)"
              R"("remote_port":80,"enabled":true,"running":true,"bound_port":8080,"active_conns":2,)"
              R"("bytes_tx":1099511627776,"bytes_rx":7,"last_error":"boom"})");
    EXPECT_EQ(json::encode(toJSON(TunnelView{})),
              R"({"id":"","name":"","local_port":0,"remote_host":"","remote_port":0,"enabled":false,)"
              R"("running":false,"bound_port":0,"active_conns":0,"bytes_tx":0,"bytes_rx":0,"last_error":""})");
}

TEST(TunnelRecords, ReadingIsLenient) {
    auto v = json::parse(R"([{"ID":"a","Local_Port":81,"remote_port":82,"enabled":true,"extra":1},{"id":"b"}])");
    ASSERT_TRUE(v);
    std::vector<TunnelRule> rules;
    ASSERT_TRUE(fromJSON(*v, rules));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], (TunnelRule{"a", "", 81, "", 82, true}));
    EXPECT_EQ(rules[1], (TunnelRule{"b", "", 0, "", 0, false}));
    // Rules before a bad entry are kept, with the error.
    auto bad = json::parse(R"([{"id":"a"},{"id":"b","local_port":"x"},{"id":"c"}])");
    ASSERT_TRUE(bad);
    rules.clear();
    EXPECT_FALSE(fromJSON(*bad, rules));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id, "a");
}

// ------------------------------------------------------------ the file

TEST_F(TunnelManagerTest, FirstStartWritesTheDefaultRules) {
    struct Case {
        std::string peerAddr, host;
    } cases[] = {{"", "127.0.0.1"}, {"192.168.1.5:7802", "192.168.1.5"}, {"http://10.144.144.3:7802/", "10.144.144.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peerAddr);
        fs::remove(fsPath(path()));
        auto m = open(c.peerAddr);
        EXPECT_EQ(m->path(), path());
        auto want = TunnelManager::defaultRules(c.host);
        std::vector<TunnelRule> got;
        for (const auto& v : m->List()) {
            EXPECT_FALSE(v.running);
            got.push_back(v.rule);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(fileText(), R"([
  {
    "id": "tunnel-apollo",
    "name": "Apollo 网页控制台",
    "local_port": 14799,
    "remote_host": ")" + c.host + R"(",
    "remote_port": 47990,
    "enabled": false
  },
  {
    "id": "tunnel-agent",
    "name": "Norvane 服务端口",
    "local_port": 17801,
    "remote_host": ")" + c.host + R"(",
    "remote_port": 7801,
    "enabled": false
  },
  {
    "id": "tunnel-rdp",
    "name": "Windows 远程桌面 RDP",
    "local_port": 13389,
    "remote_host": ")" + c.host + R"(",
    "remote_port": 3389,
    "enabled": false
  }
])");
    }
}

TEST_F(TunnelManagerTest, PresentFilesAreReadAndNeverRewrittenAtStart) {
    // An empty list, a blank file and malformed text: no rules, no write.
    struct Case {
        std::string text;
        bool logged;
    } cases[] = {{"[]", false}, {"\n  ", false}, {"[{\"id\":", true}, {"{\"id\":\"x\"}", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(c.text);
        const auto before = fs::last_write_time(fsPath(path()));
        const std::size_t logSize = logText().size();
        auto m = open("10.0.0.9:7802");
        EXPECT_TRUE(m->List().empty());
        EXPECT_EQ(fileText(), c.text);
        EXPECT_EQ(fs::last_write_time(fsPath(path())), before);
        const std::string newLog = logText().substr(logSize);
        EXPECT_EQ(newLog.find("read tunnels.json: ") != std::string::npos, c.logged) << newLog;
    }
}

TEST_F(TunnelManagerTest, AnUnreadableFileIsLoggedAndLeftAlone) {
    blockFile();
    auto m = open();
    EXPECT_TRUE(m->List().empty());
    EXPECT_TRUE(fs::is_directory(fsPath(path())));
    EXPECT_NE(logText().find("read tunnels.json: "), std::string::npos);
}

TEST_F(TunnelManagerTest, EnabledRulesStartAndABusyPortDoesNotStopTheOthers) {
    auto busy = platform::TcpListener::listenLoopback(0);
    ASSERT_TRUE(busy);
    const int freeLocal = testing::freePort();
    writeFile(json::encodeIndent(json::Value::array(
        {toJSON(TunnelRule{"a", "占用", busy->port(), "127.0.0.1", 9, true}),
         toJSON(TunnelRule{"b", "free", freeLocal, "127.0.0.1", 9, true}),
         toJSON(TunnelRule{"c", "off", testing::freePort(), "127.0.0.1", 9, false})})));
    const std::string before = fileText();
    auto m = open();
    EXPECT_FALSE(viewOf(*m, "a").running);
    EXPECT_TRUE(viewOf(*m, "a").rule.enabled);
    EXPECT_TRUE(viewOf(*m, "b").running);
    EXPECT_EQ(viewOf(*m, "b").boundPort, freeLocal);
    EXPECT_FALSE(viewOf(*m, "c").running);
    // The rule that could not start says why; the others have no error.
    EXPECT_TRUE(viewOf(*m, "a").lastError.starts_with("本地端口 " + std::to_string(busy->port()) + " 监听失败: "))
        << viewOf(*m, "a").lastError;
    EXPECT_EQ(viewOf(*m, "b").lastError, "");
    EXPECT_EQ(viewOf(*m, "c").lastError, "");
    EXPECT_EQ(fileText(), before);
    const std::string log = logText();
    EXPECT_NE(log.find("tunnel a listen 127.0.0.1:" + std::to_string(busy->port()) + ": listen tcp 127.0.0.1:" +
                       std::to_string(busy->port()) + ": bind: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tunnel \"占用\" 启动失败: 本地端口 " + std::to_string(busy->port()) + " 监听失败: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tunnel \"free\" 127.0.0.1:" + std::to_string(freeLocal) + " -> 127.0.0.1:9"),
              std::string::npos)
        << log;
}

// ------------------------------------------------------------ Save, Toggle, Delete

TEST_F(TunnelManagerTest, SaveRefusesPortsOutOfRangeAndChangesNothing) {
    struct Case {
        int local, remote;
        std::string want;
    } cases[] = {
        {0, 80, "本地端口必须在 1-65535 之间"},     {65536, 80, "本地端口必须在 1-65535 之间"},
        {-1, 80, "本地端口必须在 1-65535 之间"},    {8080, 0, "远端端口必须在 1-65535 之间"},
        {8080, 65536, "远端端口必须在 1-65535 之间"}, {0, 0, "本地端口必须在 1-65535 之间"},
    };
    auto m = open();
    const std::string before = fileText();
    const auto listBefore = m->List();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want + " " + std::to_string(c.local) + "/" + std::to_string(c.remote));
        auto [view, st] = m->Save(TunnelRule{"tunnel-apollo", "x", c.local, "h", c.remote, true});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.want);
        EXPECT_TRUE(st.error().is(ErrorKind::invalidInput));
        EXPECT_EQ(view, TunnelView{});
        EXPECT_EQ(fileText(), before);
        EXPECT_EQ(m->List(), listBefore);
    }
}

TEST_F(TunnelManagerTest, SaveFillsInHostNameAndID) {
    struct Case {
        std::string peerAddr;
        TunnelRule in;
        std::string wantHost, wantName;
    } cases[] = {
        {"", {"", "", 8080, "", 80, false}, "127.0.0.1", "端口映射 8080 → 80"},
        {"192.168.1.5:7802", {"", "  ", 8081, "  ", 81, false}, "192.168.1.5", "端口映射 8081 → 81"},
        {"192.168.1.5:7802", {"", " 名字 ", 8082, " example.org ", 82, false}, "example.org", "名字"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peerAddr + " " + c.in.name);
        fs::remove(fsPath(path()));
        auto m = open(c.peerAddr);
        auto [view, st] = m->Save(c.in);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(std::regex_match(view.rule.id, std::regex(R"(tunnel-\d+-\d{4})"))) << view.rule.id;
        EXPECT_EQ(view.rule.remoteHost, c.wantHost);
        EXPECT_EQ(view.rule.name, c.wantName);
        EXPECT_FALSE(view.running);
        auto list = m->List();
        ASSERT_EQ(list.size(), 4u);  // appended after the default rules
        EXPECT_EQ(list.back().rule, view.rule);
        auto reread = open(c.peerAddr);
        EXPECT_EQ(reread->List().back().rule, view.rule);
    }
}

TEST_F(TunnelManagerTest, SaveReplacesARuleInPlace) {
    auto m = open();
    auto [view, st] = m->Save(TunnelRule{" tunnel-agent ", "改名", 17802, "10.0.0.3", 7802, false});
    ASSERT_TRUE(st);
    auto list = m->List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].rule, (TunnelRule{"tunnel-agent", "改名", 17802, "10.0.0.3", 7802, false}));
    EXPECT_EQ(list[0].rule.id, "tunnel-apollo");
    EXPECT_EQ(list[2].rule.id, "tunnel-rdp");
}

TEST_F(TunnelManagerTest, UnknownIDsAreRefusedAndTheFileStays) {
    auto m = open();
    const std::string before = fileText();
    auto toggled = m->Toggle("nope", true);
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.error().message(), "端口映射不存在: nope");
    EXPECT_TRUE(toggled.error().is(ErrorKind::notFound));
    auto deleted = m->Delete(" tunnel-rdp");  // ids match exactly
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "端口映射不存在:  tunnel-rdp");
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(m->List().size(), 3u);
}

TEST_F(TunnelManagerTest, DeleteKeepsTheOrderAndStopsTheListener) {
    auto m = open();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save(rule("x", port, 9, true)).second);
    ASSERT_TRUE(m->Delete("tunnel-agent"));
    ASSERT_TRUE(m->Delete("x"));
    std::vector<std::string> ids;
    for (const auto& v : m->List()) ids.push_back(v.rule.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"tunnel-apollo", "tunnel-rdp"}));
    // The port is free again: nothing listens there.
    EXPECT_TRUE(platform::TcpListener::listenLoopback(port));
    EXPECT_EQ(open()->List().size(), 2u);
}

TEST_F(TunnelManagerTest, AFailedWriteIsReportedAndTheChangeStaysInMemory) {
    auto m = open();
    blockFile();
    auto [view, st] = m->Save(rule("w", 8090, 90, false));
    ASSERT_FALSE(st);
    EXPECT_TRUE(std::regex_match(st.error().message(), std::regex("保存端口映射失败: .+"))) << st.error().message();
    EXPECT_EQ(view.rule.id, "w");
    EXPECT_EQ(m->List().size(), 4u);
    auto toggled = m->Toggle("w", false);
    ASSERT_FALSE(toggled);
    EXPECT_TRUE(std::regex_match(toggled.error().message(), std::regex("保存端口映射失败: .+")));
    auto deleted = m->Delete("w");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(m->List().size(), 3u);
    EXPECT_NE(logText().find("write tunnels.json: "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(fsPath(path())));
}

TEST_F(TunnelManagerTest, ASecondRuleOnABusyPortIsStoredWithTheListenError) {
    auto m = openEmpty();
    const int port = testing::freePort();
    auto [first, st1] = m->Save(rule("one", port, 9, true));
    ASSERT_TRUE(st1) << st1.error().message();
    EXPECT_TRUE(first.running);
    EXPECT_EQ(first.boundPort, port);
    auto [second, st2] = m->Save(rule("two", port, 9, true));
    ASSERT_FALSE(st2);
    EXPECT_TRUE(std::regex_match(st2.error().message(),
                                 std::regex("本地端口 " + std::to_string(port) + " 监听失败: listen tcp 127.0.0.1:" +
                                            std::to_string(port) + ": bind: .+")))
        << st2.error().message();
    EXPECT_FALSE(second.running);
    EXPECT_TRUE(second.rule.enabled);
    EXPECT_EQ(second.lastError, st2.error().message());
    EXPECT_EQ(viewOf(*m, "two").lastError, st2.error().message());
    auto reread = json::parse(fileText());
    ASSERT_TRUE(reread);
    std::vector<TunnelRule> stored;
    ASSERT_TRUE(fromJSON(*reread, stored));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(stored[0].enabled);
    EXPECT_TRUE(stored[1].enabled);
    // Toggling the failed rule again reports the listen error too.
    auto toggled = m->Toggle("two", true);
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.error().message(), st2.error().message());
    EXPECT_TRUE(viewOf(*m, "one").running);
    // Stopped on purpose, or started once the port is free: the error goes.
    ASSERT_TRUE(m->Toggle("two", false));
    EXPECT_EQ(viewOf(*m, "two").lastError, "");
    ASSERT_FALSE(m->Toggle("two", true));
    EXPECT_EQ(viewOf(*m, "two").lastError, st2.error().message());
    ASSERT_TRUE(m->Delete("one"));
    ASSERT_TRUE(m->Toggle("two", true));
    EXPECT_TRUE(viewOf(*m, "two").running);
    EXPECT_EQ(viewOf(*m, "two").lastError, "");
}

// ------------------------------------------------------------ forwarding

TEST_F(TunnelManagerTest, ForwardsBothWaysAndCountsEachDirection) {
    LoopbackServer target(LoopbackServer::echo);
    auto m = openEmpty();
    const int port = testing::freePort();
    auto [view, st] = m->Save(rule("e", port, target.port(), true));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(view.bytesTx, 0);
    const std::string message(300000, 'q');
    {
        TcpSocket c = testing::dialLocal(port);
        ASSERT_TRUE(c.writeAll(message));
        EXPECT_EQ(testing::readExactly(c, message.size()), message);
        EXPECT_TRUE(waitActive(*m, "e", 1));
        ASSERT_TRUE(c.writeAll("ping"));
        EXPECT_EQ(testing::readExactly(c, 4), "ping");
    }
    ASSERT_TRUE(waitActive(*m, "e", 0));
    auto v = viewOf(*m, "e");
    EXPECT_EQ(v.bytesTx, static_cast<std::int64_t>(message.size() + 4));
    EXPECT_EQ(v.bytesRx, static_cast<std::int64_t>(message.size() + 4));
    EXPECT_EQ(v.lastError, "");
    EXPECT_NE(logText().find("tunnel \"r-e\" 连接结束"), std::string::npos);
}

TEST_F(TunnelManagerTest, AHalfClosedClientStillGetsTheWholeAnswer) {
    LoopbackServer target(LoopbackServer::echoAfterEnd);
    auto m = openEmpty();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save(rule("h", port, target.port(), true)).second);
    std::string request(3 << 20, '\0');
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7 + i / 4096);
    TcpSocket c = testing::dialLocal(port);
    ASSERT_TRUE(c.writeAll(request));
    // The target answers only once it has seen the end of the request.
    c.shutdownSend();
    EXPECT_EQ(testing::readToEnd(c), request);
    ASSERT_TRUE(waitActive(*m, "h", 0));
    auto v = viewOf(*m, "h");
    EXPECT_EQ(v.bytesTx, static_cast<std::int64_t>(request.size()));
    EXPECT_EQ(v.bytesRx, static_cast<std::int64_t>(request.size()));
}

// ------------------------------------------------------------ idle release

// The idle limit for these tests, so that they wait a fraction of a second.
constexpr auto kShortIdle = std::chrono::milliseconds(400);

// Holds a target's handler on its connection, neither reading nor writing,
// until the test opens it (10 s at most).
class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST_F(TunnelManagerTest, AClosedSideFacingASilentOneIsReleasedAfterTheIdleLimit) {
    // One side sends a little and closes; the other keeps its socket open
    // and neither reads nor writes.
    struct Case {
        std::string name;
        bool clientCloses;
    } cases[] = {{"the client closes, the target is silent", true}, {"the target closes, the client is silent", false}};
    options.idleLimit = kShortIdle;
    const std::string data = "nobody reads this yet";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::promise<std::string> targetRead;
        LoopbackServer target([&](TcpSocket& s) {
            if (!c.clientCloses) {
                (void)s.writeAll(data);
                s.shutdownSend();
            }
            gate.wait();
            targetRead.set_value(testing::readToEnd(s));
        });
        auto m = openEmpty();
        const int port = testing::freePort();
        ASSERT_TRUE(m->Save(rule("q", port, target.port(), true)).second);
        TcpSocket client = testing::dialLocal(port);
        ASSERT_TRUE(waitActive(*m, "q", 1));
        const auto closed = Clock::now();
        if (c.clientCloses) {
            ASSERT_TRUE(client.writeAll(data));
            client = TcpSocket();
        }
        ASSERT_TRUE(waitActive(*m, "q", 0));
        EXPECT_GE(Clock::now() - closed, kShortIdle);
        // Both ends of the tunnel are closed: the silent side reads what was
        // sent and then the end.
        gate.open();
        auto got = targetRead.get_future();
        ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (c.clientCloses) {
            EXPECT_EQ(got.get(), data);
        } else {
            EXPECT_EQ(got.get(), "");
            EXPECT_EQ(testing::readToEnd(client), data);
        }
        auto v = viewOf(*m, "q");
        EXPECT_EQ(v.bytesTx + v.bytesRx, static_cast<std::int64_t>(data.size()));
        EXPECT_TRUE(v.running);
        EXPECT_EQ(v.lastError, "");
    }
}

TEST_F(TunnelManagerTest, AHalfClosedConnectionIsKeptWhileTheOtherDirectionMoves) {
    // One side closes its sending direction at once; the other sends a piece
    // every quarter limit for three limits, then closes. Every piece arrives.
    struct Case {
        std::string name;
        bool clientHalfCloses;
    } cases[] = {{"the client half closes, the target keeps sending", true},
                 {"the target half closes, the client keeps sending", false}};
    options.idleLimit = kShortIdle;
    std::string pieces[12];
    std::string all;
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
        pieces[i] = std::string(1000 + i, static_cast<char>('a' + i));
        all += pieces[i];
    }
    auto sendSlowly = [&](TcpSocket& s) {
        for (const auto& p : pieces) {
            std::this_thread::sleep_for(kShortIdle / 4);
            if (!s.writeAll(p)) return;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> targetRead;
        LoopbackServer target([&](TcpSocket& s) {
            if (c.clientHalfCloses) {
                targetRead.set_value(testing::readToEnd(s));
                sendSlowly(s);
            } else {
                (void)s.writeAll("hi");
                s.shutdownSend();
                targetRead.set_value(testing::readToEnd(s));
            }
        });
        auto m = openEmpty();
        const int port = testing::freePort();
        ASSERT_TRUE(m->Save(rule("k", port, target.port(), true)).second);
        TcpSocket client = testing::dialLocal(port);
        auto got = targetRead.get_future();
        if (c.clientHalfCloses) {
            ASSERT_TRUE(client.writeAll("hi"));
            client.shutdownSend();
            EXPECT_EQ(testing::readToEnd(client), all);
            EXPECT_EQ(got.get(), "hi");
        } else {
            EXPECT_EQ(testing::readToEnd(client), "hi");
            sendSlowly(client);
            client = TcpSocket();
            ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(got.get(), all);
        }
        ASSERT_TRUE(waitActive(*m, "k", 0));
        auto v = viewOf(*m, "k");
        EXPECT_EQ(v.bytesTx + v.bytesRx, static_cast<std::int64_t>(all.size() + 2));
    }
}

TEST_F(TunnelManagerTest, ARefusingTargetSetsTheLastErrorAndTheListenerStays) {
    const int dead = testing::freePort();
    auto m = openEmpty();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save(rule("r", port, dead, true)).second);
    for (int i = 0; i < 2; ++i) {
        TcpSocket c = testing::dialLocal(port);
        EXPECT_EQ(testing::readToEnd(c), "");  // closed by the tunnel
    }
    ASSERT_TRUE(waitLastError(*m, "r"));
    auto v = viewOf(*m, "r");
    EXPECT_TRUE(v.running);
    EXPECT_EQ(v.activeConns, 0);
    const std::string prefix = "连接远端 127.0.0.1:" + std::to_string(dead) +
                               " 失败: dial tcp 127.0.0.1:" + std::to_string(dead) + ": connect: ";
    EXPECT_EQ(v.lastError.substr(0, prefix.size()), prefix) << v.lastError;
    // The error stays while the listener lives, and goes with it.
    ASSERT_TRUE(m->Toggle("r", false));
    EXPECT_EQ(viewOf(*m, "r"), (TunnelView{rule("r", port, dead, false)}));
}

TEST_F(TunnelManagerTest, TogglingOffClosesTheListenerAndItsConnections) {
    LoopbackServer target(LoopbackServer::echo);
    auto m = openEmpty();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save(rule("t", port, target.port(), true)).second);
    TcpSocket c = testing::dialLocal(port);
    ASSERT_TRUE(c.writeAll("abc"));
    EXPECT_EQ(testing::readExactly(c, 3), "abc");
    ASSERT_TRUE(waitActive(*m, "t", 1));

    ASSERT_TRUE(m->Toggle("t", false));
    // Toggle returned only after the connection was closed.
    EXPECT_EQ(testing::readToEnd(c), "");
    EXPECT_EQ(viewOf(*m, "t"), (TunnelView{rule("t", port, target.port(), false)}));
    EXPECT_TRUE(platform::TcpListener::listenLoopback(port));
    EXPECT_NE(fileText().find("\"enabled\": false"), std::string::npos);
}

TEST_F(TunnelManagerTest, EnablingARunningRuleRestartsItsListener) {
    LoopbackServer target(LoopbackServer::echo);
    auto m = openEmpty();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save(rule("t", port, target.port(), true)).second);
    TcpSocket c = testing::dialLocal(port);
    ASSERT_TRUE(c.writeAll("abc"));
    EXPECT_EQ(testing::readExactly(c, 3), "abc");

    ASSERT_TRUE(m->Toggle("t", true));
    EXPECT_EQ(testing::readToEnd(c), "");
    auto v = viewOf(*m, "t");
    EXPECT_TRUE(v.running);
    EXPECT_EQ(v.bytesTx, 0);
    EXPECT_EQ(v.activeConns, 0);
    TcpSocket again = testing::dialLocal(port);
    ASSERT_TRUE(again.writeAll("xyz"));
    EXPECT_EQ(testing::readExactly(again, 3), "xyz");
}

TEST_F(TunnelManagerTest, CloseAllStopsEverythingOnceAndKeepsTheRules) {
    LoopbackServer target(LoopbackServer::echo);
    auto m = openEmpty();
    const int p1 = testing::freePort(), p2 = testing::freePort();
    ASSERT_TRUE(m->Save(rule("a", p1, target.port(), true)).second);
    ASSERT_TRUE(m->Save(rule("b", p2, target.port(), true)).second);
    TcpSocket c = testing::dialLocal(p1);
    ASSERT_TRUE(c.writeAll("x"));
    EXPECT_EQ(testing::readExactly(c, 1), "x");
    const std::string before = fileText();

    m->CloseAll();
    EXPECT_EQ(testing::readToEnd(c), "");
    for (const auto& v : m->List()) {
        EXPECT_FALSE(v.running);
        EXPECT_TRUE(v.rule.enabled);
    }
    EXPECT_TRUE(platform::TcpListener::listenLoopback(p1));
    EXPECT_TRUE(platform::TcpListener::listenLoopback(p2));
    // A second call finds nothing to do and changes nothing.
    m->CloseAll();
    EXPECT_EQ(m->List().size(), 2u);
    EXPECT_EQ(fileText(), before);
}

}  // namespace
}  // namespace wendaro::tunnel
