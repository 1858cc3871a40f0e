#include <gtest/gtest.h>

#include "core/hexrand.h"
#include "hubd/accounts.h"
#include "hubd/devices.h"
#include "hubd/relay.h"
#include "test_support.h"

namespace wendaro::hubd {
namespace {

AccountOptions fastOptions() {
    AccountOptions o;
    o.scrypt = ScryptParams{10, 8, 1};
    o.perUser = {3, std::chrono::minutes(15), std::chrono::minutes(15)};
    o.perAddress = {6, std::chrono::minutes(15), std::chrono::minutes(15)};
    return o;
}

class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = OpenSQLiteStore(dir.file("hub.db"));
        ASSERT_TRUE(s) << s.error().message();
        store = std::move(*s);
        accounts = std::make_unique<Accounts>(*store, fastOptions());
    }
    Session registered(const std::string& user, const std::string& password) {
        auto code = accounts->CreateInvite();
        EXPECT_TRUE(code);
        auto s = accounts->Register(user, password, *code);
        EXPECT_TRUE(s) << s.error().message;
        return *s;
    }

    testing::TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<Accounts> accounts;
};

TEST_F(AccountsTest, InviteCodesAreReadableAndMatchLoosely) {
    auto code = accounts->CreateInvite();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 23u);  // four groups of five
    for (std::size_t i = 0; i < code->size(); ++i) {
        if (i % 6 == 5) EXPECT_EQ((*code)[i], '-');
        else EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find((*code)[i]), std::string::npos);
    }
    std::string loose;
    for (char c : *code)
        if (c != '-') loose.push_back(static_cast<char>(std::tolower(c)));
    auto s = accounts->Register("alice", "secret1", " " + loose + " ");
    ASSERT_TRUE(s) << s.error().message;
    // Once only.
    auto again = accounts->Register("bob", "secret1", *code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 403);
}

TEST_F(AccountsTest, RegisterRefusals) {
    registered("alice", "secret1");
    auto code = *accounts->CreateInvite();
    struct Case {
        std::string user, password, invite;
        int status;
    } cases[] = {
        {"", "secret1", code, 400},          {"   ", "secret1", code, 400},
        {std::string(65, 'a'), "secret1", code, 400}, {"a\tb", "secret1", code, 400},
        {"carol", "short", code, 400},       {"carol", "secret1", "", 400},
        {"carol", "secret1", "WRONG-CODE", 403}, {"Alice", "secret1", code, 409},
    };
    for (const auto& c : cases) {
        auto r = accounts->Register(c.user, c.password, c.invite);
        ASSERT_FALSE(r) << c.user;
        EXPECT_EQ(r.error().status, c.status) << c.user << "/" << c.password << "/" << c.invite;
        EXPECT_FALSE(r.error().message.empty());
    }
    // None of the refusals used the code up.
    EXPECT_TRUE(accounts->Register("carol", "secret1", code));
}

TEST_F(AccountsTest, TokensAreRandomAndStoredOnlyAsHashes) {
    Session s = registered("alice", "secret1");
    EXPECT_EQ(s.token.size(), 64u);
    EXPECT_FALSE(store->AccountByToken(s.token));
    EXPECT_TRUE(store->AccountByToken(sha256Hex(s.token)));
    auto login = accounts->Login("alice", "secret1", "192.0.2.1");
    ASSERT_TRUE(login);
    EXPECT_NE(login->token, s.token);
    EXPECT_EQ(accounts->Authenticate(login->token)->id, s.account.id);
    // The stored password is a slow hash, never the password.
    EXPECT_EQ(store->AccountByName("alice")->passwordHash.rfind("scrypt$", 0), 0u);
}

TEST_F(AccountsTest, LogoutRevokesOnlyThatToken) {
    Session s = registered("alice", "secret1");
    auto other = accounts->Login("alice", "secret1", "192.0.2.1");
    ASSERT_TRUE(other);
    ASSERT_TRUE(accounts->Logout(s.token));
    auto gone = accounts->Authenticate(s.token);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().status, 401);
    EXPECT_TRUE(accounts->Authenticate(other->token));
    EXPECT_EQ(accounts->Authenticate("").error().status, 401);
}

TEST_F(AccountsTest, LoginLockoutPerUserAndPerAddress) {
    registered("alice", "secret1");
    registered("bob", "secret1");
    auto t0 = FailureLimiter::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(accounts->Login("alice", "wrong", "192.0.2.1", t0).error().status, 401);
    // Locked: even the right password is refused, from anywhere.
    auto locked = accounts->Login("ALICE", "secret1", "198.51.100.9", t0);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().status, 429);
    EXPECT_NE(locked.error().message.find("15 分钟"), std::string::npos) << locked.error().message;
    // Other users are not affected.
    EXPECT_TRUE(accounts->Login("bob", "secret1", "198.51.100.9", t0));
    // After the lock-out the right password works again.
    EXPECT_TRUE(accounts->Login("alice", "secret1", "192.0.2.1", t0 + std::chrono::minutes(16)));

    // Unknown names count against the address as well.
    for (int i = 0; i < 6; ++i) accounts->Login("nobody" + std::to_string(i), "x", "203.0.113.5", t0);
    EXPECT_EQ(accounts->Login("bob", "secret1", "203.0.113.5", t0).error().status, 429);
    EXPECT_TRUE(accounts->Login("bob", "secret1", "203.0.113.6", t0));
}

class DevicesTest : public AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        DeviceOptions o;
        o.onlineWindow = std::chrono::milliseconds(75000);
        o.serverPeers = {"tcp://peer.example:11010"};
        o.nowMs = [this] { return now; };
        devices = std::make_unique<Devices>(*store, o);
        alice = registered("alice", "secret1").account;
        bob = registered("bob", "secret1").account;
    }
    json::Value checkin(const Account& a, json::Value body) {
        auto r = devices->CheckIn(a, body, "127.0.0.1");
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : json::Value();
    }

    std::int64_t now = 1'000'000;
    std::unique_ptr<Devices> devices;
    Account alice, bob;
};

TEST_F(DevicesTest, CheckinReplyCarriesDevicePeersAndNetwork) {
    json::Value first = checkin(alice, {{"name", "书房"}, {"hostname", "pc1"}, {"sync_port", 7802},
                                        {"sync_token", "t1"}, {"os", "windows"}, {"arch", "amd64"}});
    EXPECT_EQ(first["ok"], true);
    std::string id1 = first["device"]["id"];
    EXPECT_FALSE(id1.empty());
    EXPECT_EQ(first["device"]["name"], "书房");
    EXPECT_EQ(first["device"]["easytier_ip"], "10.144.144.1");
    EXPECT_EQ(first["device"]["online"], true);
    EXPECT_TRUE(first["peers"].empty());
    auto& net = first["easytier_config"];
    EXPECT_EQ(net["easytier_ip"], "10.144.144.1");
    EXPECT_EQ(net["network_name"], alice.networkName);
    EXPECT_EQ(net["network_secret"], alice.networkSecret);
    EXPECT_EQ(net["server_peers"], json::Value::array({"tcp://peer.example:11010"}));

    json::Value second = checkin(alice, {{"hostname", "pc2"}, {"sync_port", 9000}, {"sync_token", "t2"}});
    EXPECT_EQ(second["device"]["name"], "pc2");  // the host name stands in for a missing name
    EXPECT_EQ(second["device"]["easytier_ip"], "10.144.144.2");
    ASSERT_EQ(second["peers"].size(), 1u);
    EXPECT_EQ(second["peers"][0]["id"], id1);
    EXPECT_EQ(second["peers"][0]["sync_token"], "t1");
    EXPECT_EQ(second["peers"][0]["sync_port"], 7802);

    // Bob sees none of Alice's devices and has a network of his own.
    json::Value b = checkin(bob, {{"device_id", id1}, {"hostname", "x"}});
    EXPECT_NE(b["device"]["id"], id1);
    EXPECT_TRUE(b["peers"].empty());
    EXPECT_NE(b["easytier_config"]["network_name"], net["network_name"]);
    EXPECT_NE(b["easytier_config"]["network_secret"], net["network_secret"]);
    EXPECT_EQ(devices->List(alice)->at("devices").size(), 2u);
}

TEST_F(DevicesTest, CheckinKeepsAReportedAddressWhenFree) {
    json::Value r = checkin(alice, {{"hostname", "pc"}, {"current_easytier_ip", "10.144.144.42"}});
    EXPECT_EQ(r["device"]["easytier_ip"], "10.144.144.42");
    json::Value other = checkin(alice, {{"hostname", "pc2"}, {"current_easytier_ip", "192.168.1.5"}});
    EXPECT_EQ(other["device"]["easytier_ip"], "10.144.144.1");
}

TEST_F(DevicesTest, OnlineFollowsTheLastHeartbeat) {
    std::string id = checkin(alice, {{"hostname", "pc"}})["device"]["id"];
    auto online = [&] { return devices->List(alice)->at("devices")[0]["online"].get<bool>(); };
    now += 75000;
    EXPECT_TRUE(online());
    now += 1;
    EXPECT_FALSE(online());
    ASSERT_TRUE(devices->Heartbeat(alice, {{"device_id", id}, {"screen_w", 800}, {"screen_h", 600}}, "127.0.0.1"));
    EXPECT_TRUE(online());
    EXPECT_EQ(devices->List(alice)->at("devices")[0]["screen_w"], 800);
}

TEST_F(DevicesTest, RefusalsCarryTheirStatus) {
    std::string id = checkin(alice, {{"hostname", "pc"}})["device"]["id"];
    struct Case {
        const char* what;
        ApiResult<void> result;
        int status;
    } cases[] = {
        {"heartbeat without id", devices->Heartbeat(alice, json::Value::object(), ""), 400},
        {"heartbeat of another's device", devices->Heartbeat(bob, {{"device_id", id}}, ""), 404},
        {"rename without name", devices->Rename(alice, {{"device_id", id}, {"name", " "}}), 400},
        {"rename of another's device", devices->Rename(bob, {{"device_id", id}, {"name", "x"}}), 404},
        {"rename too long", devices->Rename(alice, {{"device_id", id}, {"name", std::string(65, 'x')}}), 400},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().status, c.status) << c.what;
    }
    auto badType = devices->CheckIn(alice, {{"sync_port", "x"}}, "");
    ASSERT_FALSE(badType);
    EXPECT_EQ(badType.error().status, 400);
    auto badPort = devices->CheckIn(alice, {{"sync_port", 70000}}, "");
    ASSERT_FALSE(badPort);
    EXPECT_EQ(badPort.error().status, 400);
    auto longField = devices->CheckIn(alice, {{"hostname", std::string(300, 'h')}}, "");
    ASSERT_FALSE(longField);
    EXPECT_EQ(longField.error().status, 400);
    ASSERT_TRUE(devices->Rename(alice, {{"device_id", id}, {"name", " 客厅 "}}));
    EXPECT_EQ(devices->List(alice)->at("devices")[0]["name"], "客厅");
}

TEST(RelayCandidates, CheckInAddressFirstThenTheVirtualNetworkFromInsideIt) {
    using List = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string remoteIP, reportedIP;
        int syncPort;
        bool onVirtualNetwork;
        List want;
    };
    const Case cases[] = {
        {"inside: reported, then assigned", "192.0.2.4", "10.144.144.7", 9000, true,
         {"192.0.2.4:9000", "10.144.144.7:9000", "10.144.144.3:9000"}},
        {"outside: only the check-in address", "192.0.2.4", "10.144.144.7", 9000, false, {"192.0.2.4:9000"}},
        {"no repeats, default port, IPv6 in brackets", "fd00::5", "10.144.144.3", 0, true,
         {"[fd00::5]:7802", "10.144.144.3:7802"}},
        {"a reported loopback address is never dialled", "127.0.0.3", "127.0.0.1", 7802, true,
         {"127.0.0.3:7802", "10.144.144.3:7802"}},
        {"nor a host name", "127.0.0.3", "localhost", 7802, true, {"127.0.0.3:7802", "10.144.144.3:7802"}},
        {"nor an address outside the network", "127.0.0.3", "10.144.145.9", 7802, true,
         {"127.0.0.3:7802", "10.144.144.3:7802"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        d.hostOctet = 3;
        d.syncPort = c.syncPort;
        d.remoteIP = c.remoteIP;
        d.reportedIP = c.reportedIP;
        EXPECT_EQ(RelayCandidates(d, c.onVirtualNetwork), c.want);
    }
}

}  // namespace
}  // namespace wendaro::hubd
