#include "node/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/json.h"
#include "core/timefmt.h"
#include "node/node_fixture.h"
#include "core/state_files.h"
#include "platform/platform.h"
#include "proto/peer_api.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NodeTest : public ::testing::Test {
protected:
    Settings base() {
        Settings c;
        c.recvDir = dir.file("recv");
        c.token = "tok";
        return c;
    }
    std::unique_ptr<Node> make(Settings c, std::shared_ptr<testing::FakeDesktop> desktop = nullptr,
                               std::shared_ptr<testing::FakeSystem> system = nullptr) {
        return testing::makeNode(std::move(c), dir.str(), desktop ? platform::wholeDesktop(desktop) : platform::Desktop{},
                                 std::move(system));
    }
    testing::TempDir dir;
};

TEST_F(NodeTest, Defaults) {
    for (std::int64_t mb : {0, -5}) {
        Settings c = base();
        c.autoFileMaxMB = mb;
        auto n = make(c);
        EXPECT_EQ(n->live().AutoFileMaxMB(), 100);
        n->live().SetAutoFileMaxMB(0);
        EXPECT_EQ(n->live().AutoFileMaxMB(), 0);
        EXPECT_TRUE(fs::is_directory(fsPath(c.recvDir)));
        EXPECT_FALSE(n->Hostname().empty());
    }
}

// Without settings of its own the node names itself and puts received files
// where the system says.
TEST_F(NodeTest, HostNameAndReceiveFolderComeFromTheSystem) {
    auto system = std::make_shared<testing::FakeSystem>();
    system->hostName = "书房-pc";
    system->homeDir = dir.file("home");
    Settings c = base();
    c.recvDir = "";
    auto n = make(c, nullptr, system);
    EXPECT_EQ(n->Hostname(), "书房-pc");
    EXPECT_EQ(n->Health().hostname, "书房-pc");
    const std::string recv = joinPath(joinPath(dir.file("home"), "Downloads"), "RemoteFiles");
    EXPECT_EQ(n->live().RecvDir(), recv);
    EXPECT_TRUE(fs::is_directory(fsPath(recv)));
}

TEST_F(NodeTest, RecvDirChanges) {
    auto n = make(base());
    std::string wanted = dir.file("other dir");
    ASSERT_TRUE(n->live().SetRecvDir("  " + wanted + "  "));
    EXPECT_EQ(n->live().RecvDir(), wanted);
    EXPECT_EQ(n->settings().Snapshot().recvDir, dir.file("recv"));
    auto blank = n->live().SetRecvDir("   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "接收目录不能为空");
    std::ofstream(fsPath(dir.file("file"))) << "x";
    auto bad = n->live().SetRecvDir(dir.file("file") + "/sub");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("创建接收目录失败: ", 0), 0u) << bad.error().message();
    EXPECT_EQ(n->live().RecvDir(), wanted);
}

TEST_F(NodeTest, LegacyPeerBecomesFirstDevice) {
    Settings c = base();
    c.peer = "http://[fe80::1]:7802";
    auto n = make(c);
    auto peers = n->devices().Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, "peer-1");
    EXPECT_EQ(peers[0].name, "fe80::1");
    EXPECT_EQ(peers[0].token, "tok");
    EXPECT_EQ(n->devices().ActivePeerID(), "peer-1");
    EXPECT_EQ(n->settings().Snapshot().activePeerID, "peer-1");
    EXPECT_TRUE(make(base())->devices().Peers().empty());
}

TEST_F(NodeTest, HealthThroughTheRouter) {
    auto n = make(base());
    auto handler = n->Handler();
    net::Request req;
    req.method = "DELETE";
    req.path = proto::kPeerHealth.path;
    req.headers.set("X-Sync-Token", "tok");
    testing::RecordingWriter w;
    handler(req, w);
    EXPECT_EQ(w.status, 200);
    auto h = json::parse(w.body).value();
    EXPECT_EQ(h["recv_dir"], dir.file("recv"));
    EXPECT_EQ(h.begin().key(), "hostname");
    EXPECT_GT(h["timestamp"].get<std::int64_t>(), 1700000000000);
}

TEST(NodeDataDir, FallsBackToTheConfigFolderThenTheSystemsFolder) {
    struct Case {
        const char* dataDir;
        const char* configPath;
        std::string want;
    };
    const Case cases[] = {
        {"/given", "/cfg/config.json", "/given"},
        {"", "/cfg/Velkaro/config.json", "/cfg/Velkaro"},
        {"", "", "/system/data"},
    };
    auto system = std::make_shared<testing::FakeSystem>();
    system->dataDir = "/system/data";
    for (const auto& c : cases) {
        NodeOptions o;
        o.dataDir = c.dataDir;
        o.configPath = c.configPath;
        o.system = system;
        EXPECT_EQ(chooseDataDir(o), c.want) << c.dataDir << " " << c.configPath;
    }
}

// The folders and the Apollo check come from the system the node was given,
// the screen from its desktop, not from the environment.
TEST_F(NodeTest, HealthReportsTheDesktopAndTheSystem) {
    struct Case {
        bool apollo;
        std::optional<Error> screenError;
        std::int64_t wantW, wantH;
    };
    for (const auto& c : {Case{true, std::nullopt, 1280, 720}, Case{false, Error("no screen"), 0, 0}}) {
        auto desktop = std::make_shared<testing::FakeDesktop>();
        auto system = std::make_shared<testing::FakeSystem>();
        system->dirs = {dir.file("D"), dir.file("L"), dir.file("O")};
        system->apollo = c.apollo;
        system->osName = "windows";
        desktop->screenW = 1280;
        desktop->screenH = 720;
        desktop->screenError = c.screenError;
        auto h = make(base(), desktop, system)->Health();
        EXPECT_EQ(h.os, "windows");
        EXPECT_EQ(h.desktopDir, dir.file("D"));
        EXPECT_EQ(h.downloads, dir.file("L"));
        EXPECT_EQ(h.documents, dir.file("O"));
        EXPECT_EQ(h.apolloInstalled, c.apollo);
        EXPECT_EQ(h.screenW, c.wantW);
        EXPECT_EQ(h.screenH, c.wantH);
    }
}

// The health reply is the encoded Health() with the timestamp of the
// moment; a setting changed in between shows in the very next reply, and
// nodes answering on one thread each give their own values.
TEST_F(NodeTest, HealthReplyFollowsEveryChange) {
    auto reply = [](Node& n) {
        auto handler = n.Handler();
        net::Request req;
        req.method = "GET";
        req.path = proto::kPeerHealth.path;
        req.headers.set("X-Sync-Token", "tok");
        testing::RecordingWriter w;
        handler(req, w);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
        return w.body;
    };
    // The reply as the encoder writes Health(), with the reply's timestamp.
    auto expected = [](Node& n, const std::string& body) {
        auto h = n.Health();
        h.timestamp = json::parse(body).value()["timestamp"].get<std::int64_t>();
        return json::encodeReply(proto::toJSON(h));
    };
    auto n = make(base());
    std::string first = reply(*n);
    EXPECT_EQ(first, expected(*n, first));
    auto before = unixMillis();
    std::string again = reply(*n);
    EXPECT_EQ(again, expected(*n, again));
    EXPECT_GE(json::parse(again).value()["timestamp"].get<std::int64_t>(), before);

    const std::function<void()> changes[] = {
        [&] { n->live().SetClipEnabled(!n->live().ClipEnabled()); },
        [&] { ASSERT_TRUE(n->live().SetRecvDir(dir.file("elsewhere"))); },
    };
    for (const auto& change : changes) {
        std::string was = reply(*n);
        change();
        std::string now = reply(*n);
        EXPECT_NE(json::parse(now).value().dump(), json::parse(was).value().dump()) << now;
        EXPECT_EQ(now, expected(*n, now));
    }

    Settings other = base();
    other.recvDir = dir.file("other");
    auto second = make(other);
    std::string mine = reply(*n), theirs = reply(*second);
    EXPECT_EQ(json::parse(theirs).value()["recv_dir"], dir.file("other"));
    EXPECT_EQ(json::parse(mine).value()["recv_dir"], dir.file("elsewhere"));
}

// The Apollo check walks the search path: health replies repeat it at most
// once per interval, and an install shows once the interval has passed.
TEST_F(NodeTest, ApolloIsCheckedAgainAfterTheInterval) {
    auto system = std::make_shared<testing::FakeSystem>();
    auto checks = [&] {
        std::lock_guard lock(system->mu_);
        return system->apolloChecks;
    };
    NodeOptions o;
    o.settings = base();
    o.dataDir = dir.str();
    o.desktop = platform::wholeDesktop(std::make_shared<testing::FakeDesktop>());
    o.system = system;
    o.apolloRecheck = 300ms;
    auto n = Node::NewNode(std::move(o));
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(n->Health().apolloInstalled);
    EXPECT_EQ(checks(), 1);
    {
        std::lock_guard lock(system->mu_);
        system->apollo = true;
    }
    auto changed = std::chrono::steady_clock::now();
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - changed < 3s) {
        seen = n->Health().apolloInstalled;
        if (!seen) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(seen);
    EXPECT_GE(std::chrono::steady_clock::now() - changed, 200ms);
    EXPECT_LE(checks(), 3);
}

}  // namespace
}  // namespace wendaro::node
