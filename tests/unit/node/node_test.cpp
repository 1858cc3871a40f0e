#include "node/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "core/json.h"
#include "core/timefmt.h"
#include "node/node_fixture.h"
#include "node/state_files.h"
#include "platform/platform.h"
#include "proto/peer_api.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Items {
    std::vector<PeerTarget> list;
};
Status fromJSON(const json::Value& j, Items& items) {
    if (!j.is_array()) return fail("not an array");
    items.list.clear();
    for (const auto& e : j) {
        PeerTarget p;
        if (auto st = fromJSON(e, p); !st) return st;
        items.list.push_back(p);
    }
    return {};
}

TEST(StateFiles, ReadCases) {
    testing::TempDir dir;
    Items items;
    items.list.push_back({"keep", "", "", "", "", "", "", "", ""});
    auto missing = readJSONInto(dir.file("none.json"), items);
    EXPECT_FALSE(missing.found);
    EXPECT_TRUE(missing.status);

    std::ofstream(fsPath(dir.file("blank.json"))) << "\n  ";
    auto blank = readJSONInto(dir.file("blank.json"), items);
    EXPECT_TRUE(blank.found);
    EXPECT_TRUE(blank.status);
    EXPECT_EQ(items.list.size(), 1u);

    std::ofstream(fsPath(dir.file("bad.json"))) << "[";
    auto bad = readJSONInto(dir.file("bad.json"), items);
    EXPECT_TRUE(bad.found);
    EXPECT_FALSE(bad.status);
}

TEST(StateFiles, AtomicWrite) {
    testing::TempDir dir;
    std::string path = dir.file("new/sub/state.json");
    ASSERT_TRUE(writeJSONAtomic(path, json::Value{{"a", "<b>"}}, true));
    EXPECT_EQ(readFile(path).value(), "{\n  \"a\": \"\\u003cb\\u003e\"\n}");
#ifndef _WIN32
    EXPECT_EQ(fs::status(fsPath(path)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    // A rename onto a directory fails: the old entry stays and no temporary file remains.
    fs::create_directory(fsPath(dir.file("isdir")));
    std::ofstream(fsPath(dir.file("isdir/x"))) << "x";
    EXPECT_FALSE(writeJSONAtomic(dir.file("isdir"), json::Value::array()));
    int count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++count;
    EXPECT_EQ(count, 2);  // "new" and "isdir"
}

TEST(StateFiles, NewIDShape) {
    std::string id = newID("peer");
    EXPECT_TRUE(std::regex_match(id, std::regex("peer-(0|[1-9][0-9]{0,8})-[0-9]{4}"))) << id;
}

class NodeTest : public ::testing::Test {
protected:
    Settings base() {
        Settings c;
        c.recvDir = dir.file("recv");
        c.token = "tok";
        return c;
    }
    std::unique_ptr<Node> make(Settings c, platform::DesktopPtr desktop = nullptr) {
        return testing::makeNode(std::move(c), dir.str(), std::move(desktop));
    }
    testing::TempDir dir;
};

TEST_F(NodeTest, Defaults) {
    for (std::int64_t mb : {0, -5}) {
        Settings c = base();
        c.autoFileMaxMB = mb;
        auto n = make(c);
        EXPECT_EQ(n->AutoFileMaxMB(), 100);
        n->SetAutoFileMaxMB(0);
        EXPECT_EQ(n->AutoFileMaxMB(), 0);
        EXPECT_TRUE(fs::is_directory(fsPath(c.recvDir)));
        EXPECT_FALSE(n->Hostname().empty());
    }
}

TEST_F(NodeTest, RecvDirChanges) {
    auto n = make(base());
    std::string wanted = dir.file("other dir");
    ASSERT_TRUE(n->SetRecvDir("  " + wanted + "  "));
    EXPECT_EQ(n->RecvDir(), wanted);
    EXPECT_EQ(n->GetSettings().recvDir, dir.file("recv"));
    auto blank = n->SetRecvDir("   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "接收目录不能为空");
    std::ofstream(fsPath(dir.file("file"))) << "x";
    auto bad = n->SetRecvDir(dir.file("file") + "/sub");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("创建接收目录失败: ", 0), 0u) << bad.error().message();
    EXPECT_EQ(n->RecvDir(), wanted);
}

TEST_F(NodeTest, LegacyPeerBecomesFirstDevice) {
    Settings c = base();
    c.peer = "http://[fe80::1]:7802";
    auto n = make(c);
    auto peers = n->Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, "peer-1");
    EXPECT_EQ(peers[0].name, "fe80::1");
    EXPECT_EQ(peers[0].token, "tok");
    EXPECT_EQ(n->ActivePeerID(), "peer-1");
    EXPECT_EQ(n->GetSettings().activePeerID, "peer-1");
    EXPECT_TRUE(make(base())->Peers().empty());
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

TEST(NodeDataDir, FallsBackToTheConfigFolderThenThePlatformFolder) {
    struct Case {
        const char* dataDir;
        const char* configPath;
        std::string want;
    };
    const Case cases[] = {
        {"/given", "/cfg/config.json", "/given"},
        {"", "/cfg/Velkaro/config.json", "/cfg/Velkaro"},
        {"", "", platform::DefaultDataDir()},
    };
    for (const auto& c : cases) {
        NodeOptions o;
        o.dataDir = c.dataDir;
        o.configPath = c.configPath;
        EXPECT_EQ(chooseDataDir(o), c.want) << c.dataDir << " " << c.configPath;
    }
#ifndef _WIN32
    EXPECT_EQ(platform::DefaultDataDir(), platform::HomeDir() + "/.local/share/Velkaro");
#endif
}

// The folders, the screen and the Apollo check come from the desktop the
// node was given, not from the environment.
TEST_F(NodeTest, HealthReportsTheDesktop) {
    struct Case {
        bool apollo;
        std::optional<Error> screenError;
        std::int64_t wantW, wantH;
    };
    for (const auto& c : {Case{true, std::nullopt, 1280, 720}, Case{false, Error("no screen"), 0, 0}}) {
        auto desktop = std::make_shared<testing::FakeDesktop>();
        desktop->dirs = {dir.file("D"), dir.file("L"), dir.file("O")};
        desktop->apollo = c.apollo;
        desktop->screenW = 1280;
        desktop->screenH = 720;
        desktop->screenError = c.screenError;
        auto h = make(base(), desktop)->Health();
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
        [&] { n->SetClipEnabled(!n->ClipEnabled()); },
        [&] { ASSERT_TRUE(n->SetRecvDir(dir.file("elsewhere"))); },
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
    auto desktop = std::make_shared<testing::FakeDesktop>();
    auto checks = [&] {
        std::lock_guard lock(desktop->mu_);
        return desktop->apolloChecks;
    };
    NodeOptions o;
    o.settings = base();
    o.dataDir = dir.str();
    o.desktop = desktop;
    o.apolloRecheck = 300ms;
    auto n = Node::NewNode(std::move(o));
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(n->Health().apolloInstalled);
    EXPECT_EQ(checks(), 1);
    {
        std::lock_guard lock(desktop->mu_);
        desktop->apollo = true;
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
