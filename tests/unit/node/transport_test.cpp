#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/strings.h"
#include "net/net_test_util.h"
#include "node/node_fixture.h"
#include "proto/peer_api.h"
#include "proto/virtual_network.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

using namespace std::chrono_literals;
using net::testing::TestServer;

TEST(Transport, RetryableStatuses) {
    for (int code : {502, 503, 504}) EXPECT_TRUE(isRetryableStatus(code));
    for (int code : {200, 401, 500, 501, 505}) EXPECT_FALSE(isRetryableStatus(code));
}

class DeviceListTest : public ::testing::Test {
protected:
    std::unique_ptr<Node> make(Settings c = {}) {
        c.recvDir = dir.file("recv");
        return testing::makeNode(std::move(c), dir.str());
    }
    testing::TempDir dir;
};

TEST_F(DeviceListTest, UpsertDeleteSelect) {
    auto n = make(Settings{.token = "own"});
    peer::PeerTarget a;
    a.addr = " 10.0.0.5:7802 ";
    auto stored = n->devices().UpsertPeer(a);
    EXPECT_EQ(stored.addr, "10.0.0.5:7802");
    EXPECT_EQ(stored.name, "10.0.0.5");
    EXPECT_EQ(stored.id.rfind("peer-", 0), 0u);
    EXPECT_EQ(n->devices().ActivePeerID(), stored.id);  // the first device is selected

    peer::PeerTarget relayOnly;
    relayOnly.id = "hub-2";
    relayOnly.relayURL = "https://hub.example/api/node/hub-2";
    relayOnly.token = "t2";
    EXPECT_EQ(n->devices().UpsertPeer(relayOnly).name, "hub.example");
    peer::PeerTarget bare;
    bare.id = "bare";
    EXPECT_EQ(n->devices().UpsertPeer(bare).name, "bare");

    // Replacing keeps the place and the selection.
    peer::PeerTarget renamed = relayOnly;
    renamed.name = "Office";
    n->devices().UpsertPeer(renamed);
    auto list = n->devices().Peers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].name, "Office");
    EXPECT_EQ(n->devices().ActivePeerID(), stored.id);
    EXPECT_EQ(n->settings().Snapshot().peers, list);

    ASSERT_TRUE(n->devices().SelectPeer("hub-2"));
    EXPECT_EQ(n->settings().Snapshot().peer, "");
    EXPECT_EQ(n->settings().Snapshot().token, "own");  // a device's token is used only towards it
    auto missing = n->devices().SelectPeer("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "未找到设备: nope");
    EXPECT_EQ(n->devices().ActivePeerID(), "hub-2");

    EXPECT_TRUE(n->devices().DeletePeer("hub-2"));
    EXPECT_EQ(n->devices().ActivePeerID(), stored.id);  // the first remaining device
    EXPECT_FALSE(n->devices().DeletePeer("hub-2"));
    EXPECT_TRUE(n->devices().DeletePeer(stored.id));
    EXPECT_TRUE(n->devices().DeletePeer("bare"));
    EXPECT_EQ(n->devices().ActivePeerID(), "");
    EXPECT_FALSE(n->devices().ActivePeer());
}

TEST_F(DeviceListTest, SetPeersKeepsOrMovesTheSelection) {
    Settings c;
    c.peer = "10.144.144.19:7802";
    c.token = "tok";
    auto n = make(c);
    ASSERT_EQ(n->devices().Peers().size(), 1u);
    EXPECT_EQ(json::encode(toJSON(n->devices().Peers()[0])),
              R"({"id":"peer-1","name":"10.144.144.19","addr":"10.144.144.19:7802","token":"tok"})");
    peer::PeerTarget x, y;
    x.id = "x";
    y.id = "y";
    n->devices().SetPeers({x, y});
    EXPECT_EQ(n->devices().ActivePeerID(), "x");
    EXPECT_EQ(n->settings().Snapshot().peer, "10.144.144.19:7802");  // not touched by SetPeers
    ASSERT_TRUE(n->devices().SelectPeer("y"));
    n->devices().SetPeers({x, y});
    EXPECT_EQ(n->devices().ActivePeerID(), "y");
    n->devices().SetPeers({});
    EXPECT_EQ(n->devices().ActivePeerID(), "");
}

// A device whose server answers with a fixed status and records the tokens it saw.
struct FakeDevice {
    explicit FakeDevice(int status, std::string body = "{}")
        : server([this, status, body](net::Request& req, net::ResponseWriter& w) {
              hits++;
              lastToken = req.headers.get("X-Sync-Token");
              lastAuth = req.headers.get("Authorization");
              w.header().set("Content-Type", "application/json");
              w.writeHeader(status);
              (void)w.write(body);
          }) {}
    std::string addr() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::atomic<int> hits{0};
    std::string lastToken, lastAuth;
    TestServer server;
};

TEST_F(DeviceListTest, FallbackOnlyForTransportFailuresAnd5xxGateways) {
    auto n = make(Settings{.token = "own"});
    auto ctx = Context::withTimeout(Context::background(), 10s);
    FakeDevice relay(200, "via relay");
    struct Case {
        int directStatus;  // 0: connection refused
        bool withRelay;
        int wantStatus;
        bool relayUsed;
    };
    const Case cases[] = {
        {503, false, 503, false}, {401, true, 401, false}, {503, true, 200, true},
        {504, true, 200, true},   {0, true, 200, true},    {500, true, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.directStatus) + (c.withRelay ? " with relay" : ""));
        FakeDevice direct(c.directStatus ? c.directStatus : 200);
        peer::PeerTarget t;
        t.addr = c.directStatus ? direct.addr() : "127.0.0.1:1";
        if (c.withRelay) {
            t.relayURL = "http://" + relay.addr() + "/api/node/dev";
            t.relayToken = "relay-secret";
        }
        int before = relay.hits;
        auto resp = n->devices().targetRequest(ctx, "GET", proto::kPeerHealth.path, "", t, std::nullopt);
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, c.wantStatus);
        EXPECT_EQ(relay.hits - before, c.relayUsed ? 1 : 0);
        if (c.directStatus) {
            EXPECT_EQ(direct.lastToken, "own");  // no device token: our own
            EXPECT_EQ(direct.lastAuth, "");      // the bearer goes to the relay only
        }
        if (c.relayUsed) {
            EXPECT_EQ(relay.lastAuth, "Bearer relay-secret");
        }
    }
    peer::PeerTarget none;
    EXPECT_EQ(n->devices().targetRequest(ctx, "GET", "/x", "", none, std::nullopt).error().message(), "未配置远端设备");
    EXPECT_EQ(n->devices().PeerRequest(ctx, "GET", "/x", peer::PeerBody::none(), "").error().message(), "未配置远端设备");
}

// Whether this process's network holds nothing but loopback; false where
// that cannot be read (Windows).
bool onlyLoopbackNetwork() {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    std::vector<std::string> names;
    for (int n = 0; std::getline(dev, line); ++n)
        if (n >= 2) names.push_back(trimSpace(line.substr(0, line.find(':'))));
    return names == std::vector<std::string>{"lo"};
}

// A virtual-network address is dialled only while this machine is on that
// network; otherwise the relay is the only way, and without one the request
// fails before anything is sent.
TEST_F(DeviceListTest, VirtualNetworkAddressesOnlyFromInside) {
    FakeDevice relay(200, "via relay");
    auto ctx = Context::withTimeout(Context::background(), 10s);
    const std::string notJoined = "本机未加入 10.144.144.0/24 虚网，无法直连 10.144.144.9:7802";
    struct Case {
        const char* name;
        std::string addr;
        bool joined, withRelay;
        bool wantRelay;
        std::string wantError;  // "" with wantRelay; "*" for any error but ours
    };
    const Case cases[] = {
        {"outside, with relay: the relay alone", "10.144.144.9:7802", false, true, true, ""},
        {"outside, URL form", "http://10.144.144.9:7802/", false, true, true, ""},
        {"outside, no relay: refused here", "10.144.144.9:7802", false, false, false, notJoined},
        {"inside: dialled", "10.144.144.9:7802", true, false, false, "*"},
        {"other addresses: dialled whatever the network", "10.144.145.9:7802", false, false, false, "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that dials runs only where nothing but loopback exists (the
        // test lanes' network namespace): elsewhere it would reach out.
        if (c.wantError == "*" && !onlyLoopbackNetwork()) continue;
        Settings s;
        peer::PeerTarget t{.id = "d", .addr = c.addr};
        if (c.withRelay) t.relayURL = "http://" + relay.addr() + "/api/node/d";
        s.peers = {t};
        s.activePeerID = "d";
        SettingsStore store(s, "");
        int asked = 0;
        net::Client http;
        Devices devices(store, http, Context::background(), [&] {
            ++asked;
            return c.joined;
        });
        int before = relay.hits;
        auto memory = devices.targetRequest(ctx, "GET", proto::kPeerHealth.path, "", t, std::nullopt);
        auto empty = peer::PeerBody::streaming([](char*, std::size_t) { return Result<std::size_t>(0); });
        auto streamed = devices.PeerRequest(ctx, proto::kPeerUpload.method, proto::kPeerUpload.path, empty, "");
        for (auto* resp : {&memory, &streamed}) {
            if (c.wantRelay) {
                ASSERT_TRUE(*resp) << resp->error().message();
                EXPECT_EQ((*resp)->status, 200);
            } else if (c.wantError == "*") {
                ASSERT_FALSE(*resp);
                EXPECT_EQ(resp->error().message().find("本机未加入"), std::string::npos) << resp->error().message();
            } else {
                ASSERT_FALSE(*resp);
                EXPECT_EQ(resp->error().message(), c.wantError);
            }
        }
        EXPECT_EQ(relay.hits - before, c.wantRelay ? 2 : 0);
        EXPECT_EQ(asked > 0, proto::InVirtualNetwork(peer::peerHost(c.addr)));
    }
}

TEST_F(DeviceListTest, ProbesRunTogetherAndReportProblems) {
    FakeDevice healthy(200, R"({"hostname":"box","os":"linux","screen_w":1920,"screen_h":1080,"apollo_installed":true})");
    FakeDevice garbled(200, "not json");
    FakeDevice refusing(403);
    // A listener that never accepts: requests to it hang until the probe's deadline.
    auto silent = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(silent);
    std::string silentAddr = "127.0.0.1:" + std::to_string(silent->port());

    auto n = make();
    std::vector<peer::PeerTarget> list;
    auto add = [&](std::string id, std::string addr) {
        peer::PeerTarget t;
        t.id = std::move(id);
        t.addr = std::move(addr);
        t.token = "t";
        list.push_back(t);
    };
    add("ok", healthy.addr());
    add("garbled", garbled.addr());
    add("refusing", refusing.addr());
    for (int i = 0; i < 10; ++i) add("silent" + std::to_string(i), silentAddr);
    n->devices().SetPeers(list);

    auto start = std::chrono::steady_clock::now();
    auto statuses = n->devices().AllPeerStatuses(Context::background());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 4s);
    EXPECT_GE(took, 2400ms);
    ASSERT_EQ(statuses.size(), list.size());
    EXPECT_TRUE(statuses[0].online);
    EXPECT_TRUE(statuses[0].active);
    EXPECT_EQ(statuses[0].hostname, "box");
    EXPECT_EQ(statuses[0].target.os, "linux");
    EXPECT_TRUE(statuses[0].apolloInstalled);
    EXPECT_FALSE(statuses[1].online);
    EXPECT_FALSE(statuses[1].error.empty());
    EXPECT_FALSE(statuses[1].active);
    EXPECT_EQ(statuses[2].error, "HTTP 403");
    for (std::size_t i = 3; i < statuses.size(); ++i) {
        EXPECT_FALSE(statuses[i].online);
        EXPECT_EQ(statuses[i].rttMs, 0);
        EXPECT_NE(statuses[i].error.find("deadline"), std::string::npos) << statuses[i].error;
    }
    auto j = toJSON(statuses[2]);
    EXPECT_EQ(json::encode(j), R"({"id":"refusing","name":"","addr":")" + refusing.addr() +
                                   R"(","token":"t","online":false,"rtt_ms":)" + std::to_string(statuses[2].rttMs) +
                                   R"(,"error":"HTTP 403","active":false})");
}

// Closing the node ends the probes in flight, so a console asking for the
// device list never holds up the shut-down.
TEST_F(DeviceListTest, CloseEndsProbesInFlight) {
    auto silent = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(silent);
    auto n = make();
    std::vector<peer::PeerTarget> list;
    for (std::size_t i = 0; i < Devices::kMaxParallelProbes + 3; ++i)
        list.push_back(
            peer::PeerTarget{.id = "s" + std::to_string(i), .addr = "127.0.0.1:" + std::to_string(silent->port())});
    n->devices().SetPeers(list);
    std::thread closer([&] {
        std::this_thread::sleep_for(200ms);
        n->Close();
    });
    auto start = std::chrono::steady_clock::now();
    auto statuses = n->devices().AllPeerStatuses(Context::background());
    auto took = std::chrono::steady_clock::now() - start;
    closer.join();
    EXPECT_LT(took, 2s);
    ASSERT_EQ(statuses.size(), list.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].target.id, list[i].id);
        EXPECT_FALSE(statuses[i].online);
        EXPECT_NE(statuses[i].error.find("canceled"), std::string::npos) << statuses[i].error;
    }
}

#ifndef _WIN32
// Through the relay of the test hub, a separate program: a real HTTP hop.
TEST_F(DeviceListTest, RelayCarriesRequestsAndAnswers) {
    FakeDevice device(200, R"({"hostname":"far-away"})");
    testing::TempDir logDir;
    std::string log = logDir.file("relay.jsonl");
    std::string cmd = std::string("python3 ") + WENDARO_SOURCE_DIR + "/tools/test_hub.py --token acct --device dev=http://" +
                      device.addr() + " --log " + log;
    FILE* hub = popen(cmd.c_str(), "r");
    ASSERT_NE(hub, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, hub), nullptr);
    std::string base = std::string(line).substr(std::string("listening on ").size());
    base.erase(base.find_last_not_of("\r\n") + 1);

    auto n = make();
    peer::PeerTarget t;
    t.id = "dev";
    t.addr = "127.0.0.1:1";
    t.relayURL = base + "/api/node/dev";
    t.relayToken = "acct";
    t.token = "device-token";
    n->devices().SetPeers({t});
    auto ctx = Context::withTimeout(Context::background(), 10s);
    auto health = n->devices().PeerHealth(ctx);
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->info.hostname, "far-away");
    EXPECT_EQ(device.lastToken, "device-token");

    auto listing = n->devices().PeerListDir(ctx, "C:\\照片 & more");
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, R"({"hostname":"far-away"})");

    // A wrong bearer token is refused by the relay itself.
    t.relayToken = "wrong";
    n->devices().SetPeers({t});
    auto refused = n->devices().PeerRequest(ctx, "GET", proto::kPeerHealth.path, peer::PeerBody::none(), "");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    std::string recorded = readFile(log).value();
    EXPECT_NE(recorded.find(R"("authorization": "Bearer acct", "x_sync_token": "device-token")"), std::string::npos)
        << recorded;
    EXPECT_NE(recorded.find(R"("query": "path=C%3A%5C%E7%85%A7%E7%89%87+%26+more")"), std::string::npos) << recorded;
    std::string kill = "pkill -f 'test_hub.py --token acct --device dev=http://" + device.addr() + "'";
    (void)std::system(kill.c_str());
    pclose(hub);
}
#endif

}  // namespace
}  // namespace wendaro::node
