// The launch handlers of a node, with a system whose Desktop folder is the
// test's own and a stand-in xdg-open on PATH, so that nothing real opens.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>

#include "node/node_fixture.h"
#include "proto/peer_api.h"
#include "remote/quick_apps.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

using wendaro::testing::ScopedEnv;

namespace fs = std::filesystem;

void writeScript(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

class LaunchHandlersTest : public ::testing::Test {
protected:
    LaunchHandlersTest() {
        fs::create_directories(dir.path() / "bin");
        fs::create_directories(dir.path() / "home" / "Desktop");
        writeScript(dir.file("bin/xdg-open"), "#!/bin/sh\nexit 0\n");
        writeScript(dir.file("broken"), "#!/no/such/interpreter\n");
        Settings c;
        c.token = "tok";
        c.recvDir = dir.file("recv");
        auto system = std::make_shared<testing::FakeSystem>();
        system->dirs.desktop = dir.file("home/Desktop");
        n = testing::makeNode(c, dir.file("data"), {}, system);
    }
    testing::RecordingWriter call(const proto::PeerEndpoint& endpoint, const std::string& body) {
        net::Request req;
        req.method = endpoint.method;
        req.path = endpoint.path;
        req.headers.set("X-Sync-Token", "tok");
        req.ctx = Context::background();
        testing::StringBody reader(body);
        req.body = &reader;
        testing::RecordingWriter w;
        n->Handler()(req, w);
        return w;
    }

    testing::TempDir dir;
    ScopedEnv path{"PATH", dir.file("bin") + ":/usr/bin:/bin"};
    std::unique_ptr<Node> n;
};

TEST_F(LaunchHandlersTest, LaunchesAreRecordedAsEvents) {
    const std::string desktop = dir.file("home/Desktop");
    auto w = call(proto::kPeerLaunch, R"({"target":" __desktop__ "})");
    ASSERT_EQ(w.status, 200) << w.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(w.body, m, std::regex(R"re(\{"ok":true,"pid":([0-9]+),"summary":"(.*)"\}\n)re")))
        << w.body;
    EXPECT_EQ(m[2].str(), "打开目录: " + desktop);

    auto run = call(proto::kPeerQuickAppRun, R"({"id":"app-desktop"})");
    ASSERT_EQ(run.status, 200) << run.body;
    std::smatch r;
    ASSERT_TRUE(std::regex_match(run.body, r, std::regex(R"re(\{"ok":true,"pid":([0-9]+),"summary":"(.*)"\}\n)re")));

    auto events = n->events().Events();  // newest first
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].direction, "launch");
    EXPECT_EQ(events[1].kind, "app");
    EXPECT_EQ(events[1].summary, "已启动 打开目录: " + desktop + " (pid=" + m[1].str() + ")");
    EXPECT_EQ(events[0].direction, "launch");
    EXPECT_EQ(events[0].kind, "quick-app");
    EXPECT_EQ(events[0].summary, "已启动 打开目录: " + desktop + " (pid=" + r[1].str() + ")");
}

TEST_F(LaunchHandlersTest, StartFailures) {
    // The peer API answers 500 with a prefix; a quick app answers 400 with the bare text.
    auto w = call(proto::kPeerLaunch, json::encode({{"target", dir.file("broken")}}));
    EXPECT_EQ(w.status, 500);
    auto reply = json::parse(w.body);
    ASSERT_TRUE(reply);
    const std::string text = (*reply)["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("启动失败: exec: ")) << text;

    auto saved = n->quickApps().Save(remote::QuickApp{"app-broken", "Broken", "", dir.file("broken"), std::nullopt});
    ASSERT_TRUE(saved.status);
    auto run = call(proto::kPeerQuickAppRun, R"({"id":"app-broken"})");
    EXPECT_EQ(run.status, 400);
    EXPECT_EQ(run.body, json::encodeReply({{"error", text.substr(std::string("启动失败: ").size())}, {"ok", false}}));
    EXPECT_TRUE(n->events().Events().empty());
}

}  // namespace
}  // namespace wendaro::node

#endif
