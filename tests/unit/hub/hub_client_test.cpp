#include "hub/hub_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "fake_hub.h"

namespace wendaro::hub {
namespace {

using testing::FakeHub;
using testing::HubRig;
using json::Value;

Value obj(std::initializer_list<std::pair<const std::string, Value>> items) {
    Value v = Value::object();
    for (const auto& [k, val] : items) v[k] = val;
    return v;
}

Value device(const std::string& id, const std::string& name, bool online = false) {
    return obj({{"id", id}, {"name", name}, {"online", online}, {"sync_token", "tok-" + id}, {"os", "windows"},
                {"easytier_ip", ""}, {"addr", ""}});
}

Value checkinReply(Value peers = Value::array(), const std::string& etIP = "") {
    return obj({{"ok", true},
                {"device", obj({{"id", "dev-self"}, {"name", "hub-given-name"}})},
                {"peers", std::move(peers)},
                {"easytier_config", obj({{"easytier_ip", etIP},
                                         {"network_name", "net-a"},
                                         {"network_secret", "s3cret"},
                                         {"server_peers", Value::array({"tcp://relay.example:11010"})}})}});
}

// ------------------------------------------------------------ hubJSON

TEST(HubJSON, StatusTextsAndReplies) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool decode;
        std::string wantError;  // "" for success; a trailing '*' matches a prefix
    };
    // A valid reply of exactly n bytes.
    auto sized = [](std::size_t n) {
        const std::string head = R"({"value":42,"pad":")", tail = R"("})";
        return head + std::string(n - head.size() - tail.size(), 'x') + tail;
    };
    const std::vector<Case> cases = {
        {"error text trimmed", 401, R"({"error":"  令牌无效 \n"})", true, "令牌无效"},
        {"empty body", 500, "", true, "HTTP 500"},
        {"blank error", 403, R"({"error":"   "})", true, "HTTP 403"},
        {"error not a string", 409, R"({"error":7})", true, "HTTP 409"},
        {"not JSON", 502, "<html>bad gateway</html>", true, "HTTP 502"},
        {"error and no decoder", 400, R"({"error":"bad"})", false, "bad"},
        {"redirect", 302, "", true, "HTTP 302"},
        {"success undecodable", 200, "not json", true, "解析 Hub 响应失败: *"},
        {"success of the wrong type", 200, R"({"value":"text"})", true, "解析 Hub 响应失败: *"},
        {"success not decoded", 200, "not json", false, ""},
        {"success decoded", 200, R"({"value":42})", true, ""},
        // Read up to the cap: a reply that just fits is whole, one beyond it
        // is cut and no longer parses.
        {"reply at the cap", 200, sized(kHubReplyLimit), true, ""},
        {"reply over the cap", 200, sized(kHubReplyLimit + 1), true, "解析 Hub 响应失败: *"},
    };
    FakeHub hub;
    net::Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.on("GET /api/x", {c.status, c.body});
        std::int64_t value = 0;
        ReplyDecoder decode;
        if (c.decode) decode = [&value](const Value& v) { return json::read(v, "value", value); };
        auto st = hubJSON(client, Context::background(), "GET", hub.url(), "/api/x", "", nullptr, decode);
        if (c.wantError.empty()) {
            ASSERT_TRUE(st.has_value()) << st.error().message();
            if (c.decode) {
                EXPECT_EQ(value, 42);
            }
        } else if (c.wantError.back() == '*') {
            ASSERT_FALSE(st.has_value());
            EXPECT_TRUE(startsWith(st.error().message(), c.wantError.substr(0, c.wantError.size() - 1)))
                << st.error().message();
        } else {
            ASSERT_FALSE(st.has_value());
            EXPECT_EQ(st.error().message(), c.wantError);
        }
    }
}

TEST(HubJSON, HeadersFollowBodyAndToken) {
    FakeHub hub;
    hub.on("POST /api/a", {200, "{}"});
    hub.on("POST /api/b", {200, "{}"});
    net::Client client;
    Value body = obj({{"k", "v"}});
    ASSERT_TRUE(hubJSON(client, Context::background(), "POST", hub.url() + "/", "/api/a", "tok", &body, nullptr));
    ASSERT_TRUE(hubJSON(client, Context::background(), "POST", hub.url(), "/api/b", "", nullptr, nullptr));
    auto a = hub.seen("POST /api/a");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].authorization, "Bearer tok");
    EXPECT_EQ(a[0].contentType, "application/json");
    EXPECT_EQ(a[0].json(), body);
    auto b = hub.seen("POST /api/b");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].authorization, "");
    EXPECT_EQ(b[0].contentType, "");
    EXPECT_FALSE(b[0].hasBody);
}

TEST(HubJSON, NoHubAndUnreachableHub) {
    net::Client client;
    auto none = hubJSON(client, Context::background(), "GET", "  ", "/api/devices", "", nullptr, nullptr);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "未配置 Hub 地址");

    auto dead = hubJSON(client, Context::background(), "GET", testing::deadHubURL(), "/api/devices", "", nullptr,
                        nullptr);
    ASSERT_FALSE(dead.has_value());
    EXPECT_TRUE(startsWith(dead.error().message(), "连接 Hub 失败: ")) << dead.error().message();
    EXPECT_GT(dead.error().message().size(), std::string("连接 Hub 失败: ").size());
}

TEST(HubJSON, TheCallersDeadlineEndsAStalledCall) {
    // A hub that accepts and never answers.
    auto listener = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    net::Client client;
    auto start = Clock::now();
    auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
    auto st = hubJSON(client, ctx, "GET", "127.0.0.1:" + std::to_string(listener->port()), "/api/devices", "",
                      nullptr, nullptr);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::deadline)) << st.error().message();
    EXPECT_TRUE(startsWith(st.error().message(), "连接 Hub 失败: "));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// ------------------------------------------------------------ small pieces

TEST(SyncPortFromListen, Cases) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"0.0.0.0:7802", 7802}, {":9000", 9000},         {"9000", 9000},        {"host:0", 7802},
        {"", 7802},             {"   ", 7802},           {" 10.144.144.2:8000 ", 8000},
        {"[::1]:7900", 7900},   {"[::]:0", 7802},        {"host:65535", 65535}, {"host:65536", 7802},
        {"host:http", 7802},    {"65536", 7802},         {"0", 7802},           {"host:-1", 7802},
        {"a:b:c", 7802},        {"host:099999", 7802},
    };
    for (const auto& [listen, want] : cases) EXPECT_EQ(syncPortFromListen(listen), want) << "\"" << listen << "\"";
}

TEST(HubAccountState, JSONKeysInOrderAndLastErrorOnlyWhenSet) {
    HubAccountState s{true, "http://hub", "alice", "d1", "PC", "10.144.144.7", ""};
    EXPECT_EQ(json::encode(toJSON(s)),
              R"({"logged_in":true,"hub_url":"http://hub","username":"alice","device_id":"d1","device_name":"PC","easytier_ip":"10.144.144.7"})");
    s.LastSyncErr = "boom";
    EXPECT_EQ(toJSON(s)["last_sync_err"], "boom");
}

TEST(HubRecords, RepliesDecodeLeniently) {
    auto v = json::parse(R"({"OK":true,"Device":{"ID":"d","Name":"n","sync_port":9},"extra":1,
        "peers":[{"id":"p","online":true,"screen_w":5}],
        "easytier_config":{"easytier_ip":"10.144.144.3","server_peers":["a",null]}})");
    ASSERT_TRUE(v.has_value());
    proto::HubCheckinReply r;
    ASSERT_TRUE(fromJSON(*v, r));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.device.id, "d");
    EXPECT_EQ(r.device.syncPort, 9);
    ASSERT_EQ(r.peers.size(), 1u);
    EXPECT_TRUE(r.peers[0].online);
    EXPECT_EQ(r.peers[0].screenW, 5);
    EXPECT_EQ(r.easyTierConfig.easyTierIP, "10.144.144.3");
    EXPECT_EQ(r.easyTierConfig.serverPeers, (std::vector<std::string>{"a", ""}));

    proto::HubCheckinReply bad;
    EXPECT_FALSE(fromJSON(*json::parse(R"({"easytier_config":{"server_peers":[1]}})"), bad));
    EXPECT_FALSE(fromJSON(*json::parse(R"({"peers":{}})"), bad));
    EXPECT_FALSE(fromJSON(*json::parse(R"({"device":"x"})"), bad));
}

// ------------------------------------------------------------ merge

peer::PeerTarget existing(const std::string& id) {
    peer::PeerTarget p;
    p.id = id;
    p.name = "old " + id;
    p.addr = "192.168.1.5:7802";
    return p;
}

proto::HubDevice hubDevice(const std::string& id, bool online = false) {
    proto::HubDevice d;
    d.id = id;
    d.name = "name " + id;
    d.online = online;
    return d;
}

TEST(MergeHubDevices, ListOrderAndActiveDevice) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::string activeBefore;
        std::vector<proto::HubDevice> hub;
        std::string ownID;
        std::vector<std::string> wantIDs;
        std::string wantActive;
    };
    const std::vector<Case> cases = {
        {"entries made by hand (manual-, and peer- but the legacy peer-1) first in their order, others dropped",
         {"peer-1", "manual-b", "hub-old", "manual-a", "peer-7-9"},
         "peer-1",
         {hubDevice("h2"), hubDevice("h1")},
         "self",
         {"manual-b", "manual-a", "peer-7-9", "h2", "h1"},
         "manual-b"},
        {"own device and empty ids never listed",
         {},
         "",
         {hubDevice("self", true), hubDevice(""), hubDevice("h1")},
         "self",
         {"h1"},
         "h1"},
        {"the active device stays when still listed",
         {"h1", "h2"},
         "h2",
         {hubDevice("h1", true), hubDevice("h2")},
         "self",
         {"h1", "h2"},
         "h2"},
        {"a listed manual device stays active",
         {"manual-x", "h1"},
         "manual-x",
         {hubDevice("h1", true)},
         "self",
         {"manual-x", "h1"},
         "manual-x"},
        {"a vanished active device gives way to the first online one",
         {"h-gone", "manual-x"},
         "h-gone",
         {hubDevice("h1"), hubDevice("h2", true), hubDevice("h3", true)},
         "self",
         {"manual-x", "h1", "h2", "h3"},
         "h2"},
        {"none online: the first entry",
         {"manual-x"},
         "",
         {hubDevice("h1"), hubDevice("h2")},
         "self",
         {"manual-x", "h1", "h2"},
         "manual-x"},
        {"an online own device does not count",
         {},
         "",
         {hubDevice("self", true), hubDevice("h1"), hubDevice("h2")},
         "self",
         {"h1", "h2"},
         "h1"},
        {"nothing left: nothing active", {"peer-1"}, "peer-1", {hubDevice("self", true)}, "self", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node::Settings s;
        for (const auto& id : c.before) s.peers.push_back(existing(id));
        s.activePeerID = c.activeBefore;
        node::SettingsStore store(s, "");
        net::Client http;
        node::Devices devices(store, http, Context::background());
        mergeHubDevices(devices, c.hub, "http://hub.example", "acct", c.ownID);
        std::vector<std::string> ids;
        for (const auto& p : devices.Peers()) ids.push_back(p.id);
        EXPECT_EQ(ids, c.wantIDs);
        EXPECT_EQ(devices.ActivePeerID(), c.wantActive);
    }
}

TEST(MergeHubDevices, DirectAddressRelayAndFields) {
    struct Case {
        const char* name;
        std::string addr, easyTierIP;
        std::int64_t syncPort;
        std::string wantAddr;
    };
    const std::vector<Case> cases = {
        {"explicit address wins, trimmed", "  192.168.1.9:7802 ", "10.144.144.9", 9000, "192.168.1.9:7802"},
        {"virtual address with the default port", "", "10.144.144.9", 0, "10.144.144.9:7802"},
        {"virtual address with its port", "", "10.144.144.9", 9000, "10.144.144.9:9000"},
        {"IPv6 virtual address in brackets", "", "fd00::9", 9000, "[fd00::9]:9000"},
        {"a negative port is no port", "", "10.144.144.9", -5, "10.144.144.9:7802"},
        {"no address at all: relay only", "", "", 9000, ""},
        {"a blank explicit address without a virtual one", "   ", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proto::HubDevice d = hubDevice("dev-9", true);
        d.addr = c.addr;
        d.easyTierIP = c.easyTierIP;
        d.syncPort = c.syncPort;
        d.syncToken = "sync-9";
        d.os = "windows";
        d.hostname = "ignored";
        node::SettingsStore store({}, "");
        net::Client http;
        node::Devices devices(store, http, Context::background());
        mergeHubDevices(devices, {d}, " hub.example:8080/ ", "acct-token", "self");
        auto peers = devices.Peers();
        ASSERT_EQ(peers.size(), 1u);
        peer::PeerTarget want;
        want.id = "dev-9";
        want.name = "name dev-9";
        want.addr = c.wantAddr;
        want.relayURL = "http://hub.example:8080/api/node/dev-9";
        want.token = "sync-9";
        want.relayToken = "acct-token";
        want.os = "windows";
        want.easyTierIP = c.easyTierIP;
        EXPECT_EQ(peers[0], want);
    }
}

// ------------------------------------------------------------ the client

TEST(HubClient, StateFollowsTheAccount) {
    HubRig rig(HubRig::loggedIn("http://hub.example"));
    auto s = rig.client->hubState();
    EXPECT_TRUE(s.LoggedIn);
    EXPECT_EQ(s.HubURL, "http://hub.example");
    EXPECT_EQ(s.Username, "alice");
    EXPECT_EQ(s.DeviceID, "dev-self");
    EXPECT_EQ(rig.client->AccountToken(), "acct-token");

    hub::HubAccount noURL = HubRig::loggedIn("");
    HubRig rig2(noURL);
    EXPECT_FALSE(rig2.client->hubState().LoggedIn);
}

TEST(HubClient, LoginValidatesItsInputBeforeCallingTheHub) {
    FakeHub hub;
    HubRig rig;
    struct Case {
        std::string url, user, password, want;
    };
    const std::vector<Case> cases = {
        {"", "alice", "pw", "Hub 地址不能为空"},
        {"  ", "alice", "pw", "Hub 地址不能为空"},
        {hub.url(), "  ", "pw", "用户名和密码不能为空"},
        {hub.url(), "alice", "", "用户名和密码不能为空"},
    };
    for (const auto& c : cases) {
        auto st = rig.client->HubLogin(rig.ctx(), c.url, c.user, c.password);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), c.want);
        auto reg = rig.client->HubRegister(rig.ctx(), c.url, c.user, c.password, "code");
        ASSERT_FALSE(reg.has_value());
        EXPECT_EQ(reg.error().message(), c.want);
    }
    EXPECT_TRUE(hub.seen().empty());
    EXPECT_FALSE(rig.client->hubState().LoggedIn);
}

TEST(HubClient, LoginStoresTheHubsAccountThenChecksIn) {
    FakeHub hub;
    hub.onJSON("POST /api/auth/login", obj({{"ok", true}, {"token", "T1"}, {"user", obj({{"id", 3}, {"username", "Alice"}})}}));
    hub.onJSON("POST /api/devices/checkin", checkinReply(Value::array({device("h1", "other", true)})));
    HubRig rig;
    // The user name is trimmed, the password is not; the URL is normalised.
    auto hostPort = hub.url().substr(std::string("http://").size());
    ASSERT_TRUE(rig.client->HubLogin(rig.ctx(), " " + hostPort + "/ ", " alice ", " pw "));

    auto login = hub.seen("POST /api/auth/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(json::encode(login[0].json()), R"({"username":"alice","password":" pw "})");
    EXPECT_EQ(login[0].authorization, "");
    auto s = rig.client->hubState();
    EXPECT_TRUE(s.LoggedIn);
    EXPECT_EQ(s.HubURL, hub.url());
    EXPECT_EQ(s.Username, "Alice");
    EXPECT_EQ(rig.client->AccountToken(), "T1");
    // Checked in with the new token.
    auto checkin = hub.seen("POST /api/devices/checkin");
    ASSERT_EQ(checkin.size(), 1u);
    EXPECT_EQ(checkin[0].authorization, "Bearer T1");
    EXPECT_EQ(rig.peerIDs(), (std::vector<std::string>{"h1"}));
}

TEST(HubClient, RegisterSendsTheTrimmedInvitationCodeEvenWhenEmpty) {
    FakeHub hub;
    hub.onJSON("POST /api/auth/register", obj({{"token", "T2"}, {"user", obj({{"username", "bob"}})}}));
    hub.onJSON("POST /api/devices/checkin", checkinReply());
    hub.onJSON("GET /api/devices", obj({{"devices", Value::array()}}));
    HubRig rig;
    ASSERT_TRUE(rig.client->HubRegister(rig.ctx(), hub.url(), "bob", "pw", "  INV-1 "));
    ASSERT_TRUE(rig.client->HubRegister(rig.ctx(), hub.url(), "bob", "pw", ""));
    auto reg = hub.seen("POST /api/auth/register");
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(json::encode(reg[0].json()), R"({"username":"bob","password":"pw","invite_code":"INV-1"})");
    EXPECT_EQ(json::encode(reg[1].json()), R"({"username":"bob","password":"pw","invite_code":""})");
    EXPECT_EQ(rig.client->hubState().Username, "bob");
}

// A nickname given at registration is the name of the first check-in and
// the account's device name; a blank one leaves the host name.
TEST(HubClient, RegisterWithANicknameNamesThisDevice) {
    struct Case {
        const char* nickname;
        const char* sentName;
        const char* deviceName;  // after the check-in
    } cases[] = {
        {"  客厅电脑 ", "客厅电脑", "客厅电脑"},
        {"   ", "test-host", "from-hub"},
    };
    for (const auto& c : cases) {
        FakeHub hub;
        hub.onJSON("POST /api/auth/register", obj({{"token", "T2"}, {"user", obj({{"username", "bob"}})}}));
        Value reply = checkinReply();
        reply["device"]["name"] = "from-hub";
        hub.onJSON("POST /api/devices/checkin", reply);
        hub.onJSON("GET /api/devices", obj({{"devices", Value::array()}}));
        HubRig rig;
        ASSERT_TRUE(rig.client->HubRegister(rig.ctx(), hub.url(), "bob", "pw", "INV", c.nickname)) << c.nickname;
        auto checkin = hub.seen("POST /api/devices/checkin");
        ASSERT_EQ(checkin.size(), 1u);
        EXPECT_EQ(checkin[0].json()["name"], c.sentName) << c.nickname;
        EXPECT_EQ(rig.client->hubState().DeviceName, c.deviceName) << c.nickname;
    }
}

// The first login (or registration) to a hub takes its release key when
// none is set; a key already set is never replaced, not even asked for; a
// hub without a usable key leaves none, and the login stands either way.
TEST(HubClient, LoginLearnsTheReleaseKeyOnlyWhenNoneIsSet) {
    const std::string hubKey = json::base64Encode(std::string(32, '\x07'));
    const std::string ownKey = json::base64Encode(std::string(32, '\x01'));
    struct Case {
        const char* name;
        std::string keySet;
        std::optional<FakeHub::Reply> keyReply;  // none: the hub has no such route
        bool registering;
        std::string keyAfter;
        bool asked;
    } cases[] = {
        {"learned at login", "", FakeHub::Reply{200, json::encode(obj({{"ok", true}, {"public_key", hubKey}}))},
         false, hubKey, true},
        {"learned at registration", "", FakeHub::Reply{200, json::encode(obj({{"public_key", " " + hubKey + " "}}))},
         true, hubKey, true},
        {"kept when set", ownKey, FakeHub::Reply{200, json::encode(obj({{"public_key", hubKey}}))}, false, ownKey,
         false},
        {"hub without a key", "", std::nullopt, false, "", true},
        {"not a key", "", FakeHub::Reply{200, json::encode(obj({{"public_key", "c2hvcnQ="}}))}, false, "", true},
        {"not base64", "", FakeHub::Reply{200, json::encode(obj({{"public_key", "!!"}}))}, false, "", true},
    };
    for (const auto& c : cases) {
        FakeHub hub;
        const auto session = obj({{"token", "T1"}, {"user", obj({{"username", "alice"}})}});
        hub.onJSON("POST /api/auth/login", session);
        hub.onJSON("POST /api/auth/register", session);
        hub.onJSON("POST /api/devices/checkin", checkinReply(Value::array({device("h1", "other", true)})));
        if (c.keyReply) hub.on("GET /api/releases/key", *c.keyReply);
        node::Settings settings = HubRig::defaultSettings();
        settings.hubReleaseKey = c.keySet;
        HubRig rig({}, {}, settings);
        auto st = c.registering ? rig.client->HubRegister(rig.ctx(), hub.url(), "alice", "pw", "INV")
                                : rig.client->HubLogin(rig.ctx(), hub.url(), "alice", "pw");
        ASSERT_TRUE(st) << c.name << ": " << st.error().message();
        EXPECT_TRUE(rig.client->hubState().LoggedIn) << c.name;
        EXPECT_EQ(rig.settings.Snapshot().hubReleaseKey, c.keyAfter) << c.name;
        auto asked = hub.seen("GET /api/releases/key");
        EXPECT_EQ(asked.size(), c.asked ? 1u : 0u) << c.name;
        if (!asked.empty()) {
            EXPECT_EQ(asked[0].authorization, "") << c.name;
        }
    }
}

TEST(HubClient, LoginFailures) {
    FakeHub hub;
    HubRig rig;
    hub.onJSON("POST /api/auth/login", obj({{"error", " 用户名或密码错误 "}}), 401);
    auto refused = rig.client->HubLogin(rig.ctx(), hub.url(), "alice", "pw");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "用户名或密码错误");

    hub.on("POST /api/auth/login", {200, R"(["token"])"});
    auto notAnObject = rig.client->HubLogin(rig.ctx(), hub.url(), "alice", "pw");
    ASSERT_FALSE(notAnObject.has_value());
    EXPECT_TRUE(startsWith(notAnObject.error().message(), "解析 Hub 响应失败: ")) << notAnObject.error().message();

    hub.onJSON("POST /api/auth/login", obj({{"ok", true}, {"user", obj({{"username", "alice"}})}}));
    auto noToken = rig.client->HubLogin(rig.ctx(), hub.url(), "alice", "pw");
    ASSERT_FALSE(noToken.has_value());
    EXPECT_EQ(noToken.error().message(), "Hub 未返回登录令牌");
    EXPECT_FALSE(rig.client->hubState().LoggedIn);
    EXPECT_EQ(hub.count("POST /api/devices/checkin"), 0u);

    // A failed check-in fails the login, but the account stays stored.
    hub.onJSON("POST /api/auth/login", obj({{"token", "T3"}, {"user", obj({{"username", "alice"}})}}));
    hub.onJSON("POST /api/devices/checkin", obj({{"error", "设备已禁用"}}), 403);
    auto checkin = rig.client->HubLogin(rig.ctx(), hub.url(), "alice", "pw");
    ASSERT_FALSE(checkin.has_value());
    EXPECT_EQ(checkin.error().message(), "设备已禁用");
    auto s = rig.client->hubState();
    EXPECT_TRUE(s.LoggedIn);
    EXPECT_EQ(s.LastSyncErr, "设备已禁用");
}

TEST(HubClient, CheckinReportsThisMachine) {
    FakeHub hub;
    hub.onJSON("POST /api/devices/checkin", checkinReply(Value::array({device("h1", "other")})));
    HubAccount account = HubRig::loggedIn(hub.url(), "");
    HubRig rig(account);
    rig.desktop->screenW = 2560;
    rig.desktop->screenH = 1440;
    rig.system->apollo = true;
    ASSERT_TRUE(rig.client->HubCheckinAndSync(rig.ctx()));

    auto seen = hub.seen("POST /api/devices/checkin");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer acct-token");
    Value want = obj({{"device_id", ""},
                      {"name", "test-host"},
                      {"hostname", "test-host"},
                      {"os", rig.system->OSName()},
                      {"arch", rig.system->ArchName()},
                      {"sync_port", 7900},
                      {"sync_token", "own-sync-token"},
                      {"current_easytier_ip", ""},
                      {"screen_w", 2560},
                      {"screen_h", 1440},
                      {"apollo_installed", true},
                      {"version", "wendaro/1.0"}});
    EXPECT_EQ(json::encode(seen[0].json()), json::encode(want));
    // The machine's own, which the fake system passes on.
#ifdef _WIN32
    EXPECT_EQ(rig.system->OSName(), "windows");
#else
    EXPECT_EQ(rig.system->OSName(), "linux");
#endif

    // The hub's id and name are taken, the name only while none is set.
    auto s = rig.client->hubState();
    EXPECT_EQ(s.DeviceID, "dev-self");
    EXPECT_EQ(s.DeviceName, "hub-given-name");
    // No address from the hub and none on the machine: the check-in still
    // succeeds and keeps the reason.
    EXPECT_EQ(s.LastSyncErr, "hub 未分配 10.144.144.x 虚网地址");
    EXPECT_NE(rig.log().find("easytier 自动组网失败: hub 未分配 10.144.144.x 虚网地址"), std::string::npos);
    EXPECT_EQ(rig.peerIDs(), (std::vector<std::string>{"h1"}));
    EXPECT_EQ(hub.count("GET /api/devices"), 0u);

    // The second check-in names the device by its stored name and id.
    ASSERT_TRUE(rig.client->HubCheckinAndSync(rig.ctx()));
    auto second = hub.seen("POST /api/devices/checkin");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].json()["device_id"], "dev-self");
    EXPECT_EQ(second[1].json()["name"], "hub-given-name");
}

TEST(HubClient, CheckinKeepsAChosenNameAndFallsBackWithoutHostName) {
    FakeHub hub;
    hub.onJSON("POST /api/devices/checkin", checkinReply(Value::array({device("h1", "other")})));
    HubAccount account = HubRig::loggedIn(hub.url());
    account.deviceName = "  我的电脑";
    HubRig rig(account);
    ASSERT_TRUE(rig.client->HubCheckinAndSync(rig.ctx()));
    EXPECT_EQ(hub.seen("POST /api/devices/checkin")[0].json()["name"], "  我的电脑");
    EXPECT_EQ(rig.client->hubState().DeviceName, "  我的电脑");
}

TEST(HubClient, CheckinOnTheVirtualNetworkAlready) {
    FakeHub hub;
    hub.onJSON("POST /api/devices/checkin", checkinReply(Value::array({device("h1", "other")}), "10.144.144.7"));
    HubRig rig(HubRig::loggedIn(hub.url()));
    rig.interfaces.setEasyTierIP("10.144.144.5");
    ASSERT_TRUE(rig.client->HubCheckinAndSync(rig.ctx()));
    EXPECT_EQ(hub.seen("POST /api/devices/checkin")[0].json()["current_easytier_ip"], "10.144.144.5");
    auto s = rig.client->hubState();
    // The address present wins over the hub's; nothing was started.
    EXPECT_EQ(s.EasyTierIP, "10.144.144.5");
    EXPECT_EQ(s.LastSyncErr, "");
    EXPECT_EQ(rig.easyTier->childPid(), 0);
    EXPECT_EQ(rig.log().find("本机已加入"), std::string::npos);
}

TEST(HubClient, AnEmptyPeerListIsFetched) {
    FakeHub hub;
    hub.onJSON("POST /api/devices/checkin", checkinReply());
    hub.onJSON("GET /api/devices", obj({{"ok", true}, {"devices", Value::array({device("h1", "a"), device("dev-self", "me")})}}));
    node::Settings settings = HubRig::defaultSettings();
    settings.peers = {existing("manual-1"), existing("h-old")};
    HubRig rig(HubRig::loggedIn(hub.url()), {}, settings);
    ASSERT_TRUE(rig.client->HubCheckinAndSync(rig.ctx()));
    auto fetches = hub.seen("GET /api/devices");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].authorization, "Bearer acct-token");
    EXPECT_EQ(rig.peerIDs(), (std::vector<std::string>{"manual-1", "h1"}));

    // When the fetch fails too, only the manual entries remain.
    hub.onJSON("GET /api/devices", obj({{"error", "down"}}), 503);
    ASSERT_TRUE(rig.client->HubCheckinAndSync(rig.ctx()));
    EXPECT_EQ(rig.peerIDs(), (std::vector<std::string>{"manual-1"}));
}

TEST(HubClient, LoggedOutCallsNeverReachTheHub) {
    FakeHub hub;
    HubAccount account;
    account.hubURL = hub.url();
    HubRig rig(account);
    auto ctx = rig.ctx();
    for (const auto& st : {rig.client->HubCheckinAndSync(ctx), rig.client->hubHeartbeatOnce(ctx),
                           rig.client->HubRenameDevice(ctx, "d", "n")}) {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), "尚未登录 Hub");
    }
    auto fetched = rig.client->hubFetchDevices(ctx);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().message(), "尚未登录 Hub");
    // Logging out while logged out tells nobody and succeeds.
    EXPECT_TRUE(rig.client->HubLogout(ctx));
    EXPECT_TRUE(hub.seen().empty());
}

TEST(HubClient, Logout) {
    FakeHub hub;
    hub.onJSON("POST /api/auth/logout", obj({{"ok", true}}));
    HubAccount account = HubRig::loggedIn(hub.url());
    account.deviceName = "PC";
    HubRig rig(account);
    ASSERT_TRUE(rig.client->HubLogout(rig.ctx()));
    auto seen = hub.seen("POST /api/auth/logout");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer acct-token");
    EXPECT_FALSE(seen[0].hasBody);
    EXPECT_EQ(seen[0].contentType, "");
    auto s = rig.client->hubState();
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_EQ(s.Username, "");
    EXPECT_EQ(s.HubURL, hub.url());
    EXPECT_EQ(s.DeviceID, "dev-self");
    EXPECT_EQ(s.DeviceName, "PC");
}

TEST(HubClient, LogoutWhileTheHubIsDownStillLogsOut) {
    HubRig rig(HubRig::loggedIn(testing::deadHubURL()));
    const std::string url = rig.client->hubState().HubURL;
    auto st = rig.client->HubLogout(rig.ctx());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(startsWith(st.error().message(), "已清除本地登录，但通知 Hub 失败: 连接 Hub 失败: "))
        << st.error().message();
    auto s = rig.client->hubState();
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_EQ(s.HubURL, url);
    EXPECT_EQ(s.DeviceID, "dev-self");
    EXPECT_EQ(rig.client->AccountToken(), "");
    EXPECT_EQ(rig.client->Account().accountUser, "");
}

TEST(HubClient, Rename) {
    FakeHub hub;
    hub.onJSON("POST /api/devices/rename", obj({{"ok", true}}));
    HubRig rig(HubRig::loggedIn(hub.url()));
    auto blank = rig.client->HubRenameDevice(rig.ctx(), " ", "x");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message(), "设备 ID 和名称不能为空");
    EXPECT_TRUE(hub.seen().empty());

    ASSERT_TRUE(rig.client->HubRenameDevice(rig.ctx(), " other ", " 新名字 "));
    EXPECT_EQ(rig.client->hubState().DeviceName, "");
    ASSERT_TRUE(rig.client->HubRenameDevice(rig.ctx(), "dev-self", "书房"));
    EXPECT_EQ(rig.client->hubState().DeviceName, "书房");
    auto seen = hub.seen("POST /api/devices/rename");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(json::encode(seen[0].json()), R"({"device_id":"other","name":"新名字"})");
    EXPECT_EQ(seen[0].authorization, "Bearer acct-token");

    hub.onJSON("POST /api/devices/rename", obj({{"error", "设备不存在"}}), 404);
    auto missing = rig.client->HubRenameDevice(rig.ctx(), "nope", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "设备不存在");
    hub.on("POST /api/devices/rename", {200, "done"});
    auto garbled = rig.client->HubRenameDevice(rig.ctx(), "dev-self", "y");
    ASSERT_FALSE(garbled.has_value());
    EXPECT_TRUE(startsWith(garbled.error().message(), "解析 Hub 响应失败: "));
    EXPECT_EQ(rig.client->hubState().DeviceName, "书房");
}

TEST(HubClient, HeartbeatReportsThenMerges) {
    FakeHub hub;
    hub.onJSON("POST /api/devices/heartbeat", obj({{"ok", true}}));
    hub.onJSON("GET /api/devices", obj({{"devices", Value::array({device("h1", "a", true)})}}));
    HubRig rig(HubRig::loggedIn(hub.url()));
    rig.desktop->screenW = 800;
    rig.desktop->screenH = 600;
    ASSERT_TRUE(rig.client->hubHeartbeatOnce(rig.ctx()));
    auto beats = hub.seen("POST /api/devices/heartbeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(json::encode(beats[0].json()),
              R"({"device_id":"dev-self","screen_w":800,"screen_h":600,"apollo_installed":false})");
    EXPECT_EQ(rig.peerIDs(), (std::vector<std::string>{"h1"}));
    EXPECT_EQ(rig.devices->Peers()[0].relayToken, "acct-token");

    hub.onJSON("GET /api/devices", obj({{"error", "列表不可用"}}), 500);
    auto st = rig.client->hubHeartbeatOnce(rig.ctx());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "列表不可用");
    EXPECT_EQ(rig.peerIDs(), (std::vector<std::string>{"h1"}));
}

TEST(HubClient, HeartbeatsFetchTheListOnlyWhenItsRevisionMoved) {
    FakeHub hub;
    hub.onJSON("POST /api/devices/checkin", checkinReply(Value::array({device("h1", "a", true)})));
    hub.onJSON("GET /api/devices", obj({{"devices", Value::array({device("h1", "a", true)})}}));
    HubRig rig(HubRig::loggedIn(hub.url()));
    struct Step {
        const char* what;
        Value reply;             // the heartbeat's
        bool checkInFirst = false;
        int listStatus = 200;    // of the list request, if one is made
        bool fetches;
    } steps[] = {
        {"the first heartbeat", obj({{"ok", true}, {"devices_rev", "r1"}}), false, 200, true},
        {"the same revision", obj({{"ok", true}, {"devices_rev", "r1"}}), false, 200, false},
        {"and again", obj({{"ok", true}, {"devices_rev", "r1"}}), false, 200, false},
        {"a moved revision", obj({{"ok", true}, {"devices_rev", "r2"}}), false, 200, true},
        {"after a check-in", obj({{"ok", true}, {"devices_rev", "r2"}}), true, 200, true},
        {"a fetch that fails", obj({{"ok", true}, {"devices_rev", "r3"}}), false, 500, true},
        {"is made again", obj({{"ok", true}, {"devices_rev", "r3"}}), false, 200, true},
        {"an older hub, without a revision", obj({{"ok", true}}), false, 200, true},
        {"every time", obj({{"ok", true}}), false, 200, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.checkInFirst) {
            ASSERT_TRUE(rig.client->HubCheckinAndSync(rig.ctx()));
        }
        hub.onJSON("POST /api/devices/heartbeat", step.reply);
        hub.onJSON("GET /api/devices", obj({{"devices", Value::array({device("h2", "b", true)})}}),
                   step.listStatus);
        hub.clearSeen();
        auto st = rig.client->hubHeartbeatOnce(rig.ctx());
        EXPECT_EQ(st.has_value(), step.listStatus == 200);
        EXPECT_EQ(hub.count("POST /api/devices/heartbeat"), 1u);
        EXPECT_EQ(hub.count("GET /api/devices"), step.fetches ? 1u : 0u);
        if (!step.fetches) {
            EXPECT_TRUE(rig.peerIDs().empty()) << "nothing merged";
        } else if (step.listStatus == 200) {
            EXPECT_EQ(rig.peerIDs(), (std::vector<std::string>{"h2"}));
        }
        // Emptied, so that the next step shows whether it merged.
        rig.devices->SetPeers({});
    }
}

TEST(HubClient, TheLoopIdlesWhileLoggedOutAndBeatsAfterALogin) {
    FakeHub hub;
    hub.onJSON("POST /api/auth/login", obj({{"token", "T9"}, {"user", obj({{"username", "alice"}})}}));
    hub.onJSON("POST /api/devices/checkin", checkinReply(Value::array({device("h1", "a")})));
    hub.onJSON("POST /api/devices/heartbeat", obj({{"ok", true}}));
    hub.onJSON("GET /api/devices", obj({{"devices", Value::array({device("h1", "a")})}}));
    hub.onJSON("POST /api/auth/logout", obj({{"ok", true}}));
    HubClient::Options options;
    options.heartbeatInterval = std::chrono::milliseconds(40);
    HubAccount account;
    account.hubURL = hub.url();
    HubRig rig(account, options);
    rig.client->StartHubSync(Context::background());
    rig.client->StartHubSync(Context::background());  // one loop only

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(hub.seen().empty());

    ASSERT_TRUE(rig.client->HubLogin(rig.ctx(), hub.url(), "alice", "pw"));
    ASSERT_TRUE(testing::eventually([&] { return hub.count("POST /api/devices/heartbeat") >= 3; }));
    auto beats = hub.seen("POST /api/devices/heartbeat");
    EXPECT_EQ(beats[0].authorization, "Bearer T9");
    EXPECT_GE(hub.count("GET /api/devices"), 2u);

    // A failing heartbeat is kept and logged; the next good one clears it.
    hub.onJSON("POST /api/devices/heartbeat", obj({{"error", "心跳被拒"}}), 500);
    ASSERT_TRUE(testing::eventually([&] { return rig.client->hubState().LastSyncErr == "心跳被拒"; }));
    EXPECT_NE(rig.log().find("hub 心跳失败: 心跳被拒"), std::string::npos);
    hub.onJSON("POST /api/devices/heartbeat", obj({{"ok", true}}));
    ASSERT_TRUE(testing::eventually([&] { return rig.client->hubState().LastSyncErr.empty(); }));

    // Logged out again, the loop goes quiet without stopping.
    ASSERT_TRUE(rig.client->HubLogout(rig.ctx()));
    // A beat that read the account just before the logout may still land.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hub.clearSeen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hub.count("POST /api/devices/heartbeat"), 0u);

    rig.client->StopHubSync();
    rig.client->StopHubSync();
}

TEST(HubClient, StoppingTheLoopCancelsAHeartbeatInFlight) {
    // A hub that takes every connection and never answers.
    auto listener = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    HubClient::Options options;
    options.heartbeatInterval = std::chrono::milliseconds(20);
    HubRig rig(HubRig::loggedIn("http://127.0.0.1:" + std::to_string(listener->port())), options);
    rig.client->StartHubSync(Context::background());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = Clock::now();
    rig.client->StopHubSync();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(rig.log().find("hub 心跳失败"), std::string::npos);
}

}  // namespace
}  // namespace wendaro::hub
