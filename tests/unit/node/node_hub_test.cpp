// The hub client and the EasyTier part as the node composes them.
#include <gtest/gtest.h>

#include "hub/fake_hub.h"
#include "node/node.h"
#include "node/node_fixture.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

using json::Value;

Settings hubSettings(const testing::TempDir& dir, const std::string& hubURL) {
    Settings s;
    s.recvDir = dir.file("recv");
    s.token = "tok";
    s.hubURL = hubURL;
    s.deviceID = "dev-1";
    s.deviceName = "书房";
    s.easyTierBin = "/opt/et/easytier-core";
    return s;
}

TEST(NodeHub, TheAccountStartsFromTheSettingsAndIsSavedAsItIsNow) {
    testing::TempDir dir;
    testing::FakeHub hub;
    hub.onJSON("POST /api/auth/login", Value{{"token", "T1"}, {"user", Value{{"username", "alice"}}}});
    Value checkin = Value::object();
    checkin["device"] = Value{{"id", "dev-2"}, {"name", "ignored"}};
    checkin["peers"] = Value::array({Value{{"id", "h1"}, {"name", "other"}, {"online", true}}});
    hub.onJSON("POST /api/devices/checkin", checkin);

    NodeOptions o;
    o.settings = hubSettings(dir, hub.url());
    o.configPath = dir.file("config.json");
    o.desktop = platform::wholeDesktop(std::make_shared<testing::FakeDesktop>());
    o.system = std::make_shared<testing::FakeSystem>();
    auto node = Node::NewNode(std::move(o));

    auto before = node->hub().hubState();
    EXPECT_FALSE(before.LoggedIn);
    EXPECT_EQ(before.HubURL, hub.url());
    EXPECT_EQ(before.DeviceID, "dev-1");
    EXPECT_EQ(before.DeviceName, "书房");
    EXPECT_EQ(node->hub().AccountToken(), "");

    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    ASSERT_TRUE(node->hub().HubLogin(ctx, hub.url(), "alice", "pw"));
    Settings now = node->CurrentSettings();
    EXPECT_EQ(now.hubURL, hub.url());
    EXPECT_EQ(now.accountUser, "alice");
    EXPECT_EQ(now.accountToken, "T1");
    EXPECT_EQ(now.deviceID, "dev-2");
    EXPECT_EQ(now.deviceName, "书房");
    EXPECT_EQ(now.easyTierBin, "/opt/et/easytier-core");
    // The merged device list is the node's list, also in the saved record.
    ASSERT_EQ(now.peers.size(), 1u);
    EXPECT_EQ(now.peers[0].relayURL, hub.url() + "/api/node/h1");
    EXPECT_EQ(node->devices().ActivePeerID(), "h1");

    ASSERT_TRUE(node->PersistSettings());
    auto saved = loadSettings(dir.file("config.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->accountToken, "T1");
    EXPECT_EQ(saved->deviceID, "dev-2");
    EXPECT_EQ(saved->accountUser, "alice");
}

TEST(NodeHub, CloseEndsTheHeartbeatLoopAtOnce) {
    testing::TempDir dir;
    // Logged in to a hub that never answers: a heartbeat would hang.
    auto listener = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    Settings s = hubSettings(dir, "http://127.0.0.1:" + std::to_string(listener->port()));
    s.accountToken = "T";
    auto node = testing::makeNode(s, dir.str());
    EXPECT_TRUE(node->hub().hubState().LoggedIn);
    node->hub().StartHubSync(Context::background());
    auto start = Clock::now();
    node->Close();
    node->Close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace wendaro::node
