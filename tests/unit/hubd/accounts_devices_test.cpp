#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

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
    o.perNameAtAddress = {3, std::chrono::minutes(15), std::chrono::minutes(15)};
    o.perAddress = {6, std::chrono::minutes(15), std::chrono::minutes(15)};
    return o;
}

class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = OpenSQLiteStore(dir.file("hub.db"));
        ASSERT_TRUE(s) << s.error().message();
        store = std::move(*s);
        AccountOptions o = fastOptions();
        o.nowMs = [this] { return clockMs; };
        accounts = std::make_unique<Accounts>(*store, o);
    }
    Session registered(const std::string& user, const std::string& password) {
        auto code = accounts->CreateInvite();
        EXPECT_TRUE(code);
        auto s = accounts->Register({user, password, *code});
        EXPECT_TRUE(s) << s.error().message();
        return *s;
    }

    testing::TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<Accounts> accounts;
    std::int64_t clockMs = 1'700'000'000'000;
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
    auto s = accounts->Register({"alice", "secret1", " " + loose + " "});
    ASSERT_TRUE(s) << s.error().message();
    // Once only.
    auto again = accounts->Register({"bob", "secret1", *code});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::permission);
}

TEST_F(AccountsTest, RegisterRefusals) {
    registered("alice", "secret1");
    auto code = *accounts->CreateInvite();
    struct Case {
        std::string user, password, invite;
        ErrorKind kind;
    } cases[] = {
        {"", "secret1", code, ErrorKind::invalidInput},
        {"   ", "secret1", code, ErrorKind::invalidInput},
        {std::string(65, 'a'), "secret1", code, ErrorKind::invalidInput},
        {"a\tb", "secret1", code, ErrorKind::invalidInput},
        {"carol", "short", code, ErrorKind::invalidInput},
        {"carol", "secret1", "", ErrorKind::invalidInput},
        {"carol", "secret1", "WRONG-CODE", ErrorKind::permission},
        {"Alice", "secret1", code, ErrorKind::exists},
    };
    for (const auto& c : cases) {
        auto r = accounts->Register({c.user, c.password, c.invite});
        ASSERT_FALSE(r) << c.user;
        EXPECT_EQ(r.error().kind(), c.kind) << c.user << "/" << c.password << "/" << c.invite;
        EXPECT_FALSE(r.error().message().empty());
    }
    // None of the refusals used the code up.
    EXPECT_TRUE(accounts->Register({"carol", "secret1", code}));
}

TEST_F(AccountsTest, TokensAreRandomAndStoredOnlyAsHashes) {
    Session s = registered("alice", "secret1");
    EXPECT_EQ(s.token.size(), 64u);
    EXPECT_FALSE(store->UseToken(s.token, clockMs, 0));
    EXPECT_TRUE(store->UseToken(sha256Hex(s.token), clockMs, 0));
    auto login = accounts->Login({"alice", "secret1"}, "192.0.2.1");
    ASSERT_TRUE(login);
    EXPECT_NE(login->token, s.token);
    EXPECT_EQ(accounts->Authenticate(login->token)->id, s.account.id);
    // The stored password is a slow hash, never the password.
    EXPECT_EQ(store->AccountByName("alice")->passwordHash.rfind("scrypt$", 0), 0u);
}

TEST_F(AccountsTest, LogoutRevokesOnlyThatToken) {
    Session s = registered("alice", "secret1");
    auto other = accounts->Login({"alice", "secret1"}, "192.0.2.1");
    ASSERT_TRUE(other);
    ASSERT_TRUE(accounts->Logout(s.token));
    auto gone = accounts->Authenticate(s.token);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::unauthorized);
    EXPECT_TRUE(accounts->Authenticate(other->token));
    EXPECT_EQ(accounts->Authenticate("").error().kind(), ErrorKind::unauthorized);
}

TEST_F(AccountsTest, WrongPasswordsLockANameOnlyWhereTheyCameFrom) {
    registered("alice", "secret1");
    registered("bob", "secret1");
    auto t0 = FailureLimiter::Clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(accounts->Login({"alice", "wrong"}, "192.0.2.1", t0).error().kind(), ErrorKind::unauthorized);
    // Locked at that address: even the right password is refused there.
    auto locked = accounts->Login({"ALICE", "secret1"}, "192.0.2.1", t0);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), ErrorKind::limited);
    EXPECT_NE(locked.error().message().find("15 分钟"), std::string::npos) << locked.error().message();
    // The owner, elsewhere, is not kept out; other names there are not affected.
    EXPECT_TRUE(accounts->Login({"alice", "secret1"}, "198.51.100.9", t0));
    EXPECT_TRUE(accounts->Login({"bob", "secret1"}, "192.0.2.1", t0));
    // After the lock-out the right password works there again.
    EXPECT_TRUE(accounts->Login({"alice", "secret1"}, "192.0.2.1", t0 + std::chrono::minutes(16)));

    // Unknown names count against the address, which then tries nothing.
    for (int i = 0; i < 6; ++i) accounts->Login({"nobody" + std::to_string(i), "x"}, "203.0.113.5", t0);
    EXPECT_EQ(accounts->Login({"bob", "secret1"}, "203.0.113.5", t0).error().kind(), ErrorKind::limited);
    EXPECT_TRUE(accounts->Login({"bob", "secret1"}, "203.0.113.6", t0));
}

TEST_F(AccountsTest, ParallelWrongPasswordsAreRefusedBeforeTheyAreChecked) {
    registered("alice", "secret1");
    auto t0 = FailureLimiter::Clock::now();
    std::vector<ErrorKind> kinds(12);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        threads.emplace_back(
            [&, i] { kinds[i] = accounts->Login({"alice", "wrong"}, "192.0.2.1", t0).error().kind(); });
    for (auto& t : threads) t.join();
    // Three checked (the per-name limit), the rest refused at once.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::unauthorized), 3);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ErrorKind::limited), 9);
}

TEST_F(AccountsTest, TheInvitationIsCheckedBeforeThePasswordIsHashed) {
    // Parameters scrypt refuses (N = 1) make every hash fail: a wrong code
    // is refused for itself, as no hash was tried.
    AccountOptions o = fastOptions();
    o.scrypt = ScryptParams{0, 8, 1};
    Accounts broken(*store, o);
    auto code = *broken.CreateInvite();
    auto wrong = broken.Register({"carol", "secret1", "AAAAA-BBBBB-CCCCC-DDDDD"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::permission);
    auto right = broken.Register({"carol", "secret1", code});
    ASSERT_FALSE(right);
    EXPECT_EQ(right.error().kind(), ErrorKind::other);
    // The code is still unused.
    EXPECT_TRUE(accounts->Register({"carol", "secret1", code}));
}

TEST_F(AccountsTest, NoFreeHashingSlotWithinTheWaitIsBusy) {
    AccountOptions o = fastOptions();
    o.scrypt = ScryptParams{14, 8, 1};  // long enough for the other to find the slot taken
    o.hashSlots = 1;
    o.hashWait = std::chrono::milliseconds(1);
    Accounts gated(*store, o);
    std::vector<ErrorKind> seen;
    const auto busy = [&] { return std::find(seen.begin(), seen.end(), ErrorKind::deadline) != seen.end(); };
    for (int round = 0; round < 50 && !busy(); ++round) {
        ErrorKind kinds[2] = {};
        // Fresh addresses each round, so that no limit is reached.
        auto from = [round](int n) { return "198.18." + std::to_string(round) + "." + std::to_string(n); };
        std::thread a([&] { kinds[0] = gated.Login({"nobody", "x"}, from(1)).error().kind(); });
        std::thread b([&] { kinds[1] = gated.Login({"nobody", "x"}, from(2)).error().kind(); });
        a.join();
        b.join();
        seen.insert(seen.end(), std::begin(kinds), std::end(kinds));
    }
    EXPECT_TRUE(busy());
    for (ErrorKind k : seen)
        EXPECT_TRUE(k == ErrorKind::unauthorized || k == ErrorKind::deadline) << static_cast<int>(k);
}

TEST_F(AccountsTest, TokensEndAfterNinetyDaysWithoutUse) {
    constexpr std::int64_t day = 24LL * 3600 * 1000;
    registered("alice", "secret1");
    const std::int64_t t0 = clockMs;
    struct Case {
        const char* what;
        std::int64_t usedAt;  // 0: never used after the login
        std::int64_t checkedAt;
        bool valid;
    } cases[] = {
        {"unused, a moment short of 90 days", 0, 90 * day - 1, true},
        {"unused for 90 days", 0, 90 * day, false},
        {"used on day 60, checked a moment short of 90 days later", 60 * day, 150 * day - 1, true},
        {"used on day 60, checked 90 days later", 60 * day, 150 * day, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clockMs = t0;
        auto login = accounts->Login({"alice", "secret1"}, "192.0.2.1");
        ASSERT_TRUE(login);
        if (c.usedAt) {
            clockMs = t0 + c.usedAt;
            ASSERT_TRUE(accounts->Authenticate(login->token));
        }
        clockMs = t0 + c.checkedAt;
        auto r = accounts->Authenticate(login->token);
        EXPECT_EQ(static_cast<bool>(r), c.valid);
        if (c.valid) continue;
        EXPECT_EQ(r.error().kind(), ErrorKind::unauthorized);
        // An ended token is gone from the store, not only refused.
        EXPECT_TRUE(store->UseToken(sha256Hex(login->token), clockMs, 0).error().is(ErrorKind::notFound));
    }
}

TEST_F(AccountsTest, RevokeAllEndsEveryTokenOfOneAccount) {
    Session a1 = registered("alice", "secret1");
    auto a2 = accounts->Login({"alice", "secret1"}, "192.0.2.1");
    Session b = registered("bob", "secret1");
    ASSERT_TRUE(a2);
    auto revoked = accounts->RevokeAll(" Alice ");
    ASSERT_TRUE(revoked) << revoked.error().message();
    EXPECT_EQ(*revoked, 2);
    EXPECT_FALSE(accounts->Authenticate(a1.token));
    EXPECT_FALSE(accounts->Authenticate(a2->token));
    EXPECT_TRUE(accounts->Authenticate(b.token));
    EXPECT_EQ(*accounts->RevokeAll("alice"), 0);
    auto unknown = accounts->RevokeAll("nobody");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(ErrorKind::notFound));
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
        Session a = registered("alice", "secret1"), b = registered("bob", "secret1");
        alice = a.account;
        bob = b.account;
        tokens = {{alice.id, a.token}, {bob.id, b.token}};
    }
    // The key of the account's token, as a heartbeat of its devices comes
    // with it.
    TokenKey key(const Account& a) {
        auto k = accounts->KeyOf(tokens[a.id]);
        EXPECT_TRUE(k) << k.error().message();
        return k ? *k : TokenKey{};
    }
    // A check-in with the body an agent sends; the reply as it goes back.
    json::Value checkin(const Account& a, const json::Value& body) {
        proto::HubCheckinRequest request;
        EXPECT_TRUE(fromJSON(body, request));
        auto r = devices->CheckIn(a, request, "127.0.0.1");
        EXPECT_TRUE(r) << r.error().message();
        return r ? proto::toJSON(*r) : json::Value();
    }
    // A heartbeat with the account's token, as a Status.
    Status beat(const Account& a, const proto::HubHeartbeat& heartbeat) {
        auto r = devices->Heartbeat(key(a), heartbeat, "127.0.0.1");
        if (!r) return fail(r.error());
        return {};
    }
    // The revision a heartbeat of the device answers with.
    std::string revision(const Account& a, const std::string& deviceID, int screenW = 800) {
        auto r = devices->Heartbeat(key(a), {deviceID, screenW, 600}, "127.0.0.1");
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->devicesRev : "";
    }

    std::int64_t now = 1'000'000;
    std::unique_ptr<Devices> devices;
    Account alice, bob;
    std::map<std::int64_t, std::string> tokens;  // by account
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
    EXPECT_EQ(devices->List(alice)->devices.size(), 2u);
}

TEST_F(DevicesTest, CheckinKeepsAReportedAddressWhenFree) {
    json::Value r = checkin(alice, {{"hostname", "pc"}, {"current_easytier_ip", "10.144.144.42"}});
    EXPECT_EQ(r["device"]["easytier_ip"], "10.144.144.42");
    json::Value other = checkin(alice, {{"hostname", "pc2"}, {"current_easytier_ip", "192.168.1.5"}});
    EXPECT_EQ(other["device"]["easytier_ip"], "10.144.144.1");
}

TEST_F(DevicesTest, OnlineFollowsTheLastHeartbeat) {
    std::string id = checkin(alice, {{"hostname", "pc"}})["device"]["id"];
    auto online = [&] { return devices->List(alice)->devices[0].online; };
    now += 75000;
    EXPECT_TRUE(online());
    now += 1;
    EXPECT_FALSE(online());
    ASSERT_TRUE(beat(alice, {id, 800, 600}));
    EXPECT_TRUE(online());
    EXPECT_EQ(devices->List(alice)->devices[0].screenW, 800);
}

TEST_F(DevicesTest, TheListRevisionMovesWithWhatTheListShows) {
    std::string pc1 = checkin(alice, {{"hostname", "pc1"}, {"sync_port", 7802}, {"sync_token", "t1"}})["device"]["id"];
    std::string pc2 = checkin(alice, {{"hostname", "pc2"}, {"sync_port", 7802}, {"sync_token", "t2"}})["device"]["id"];
    revision(alice, pc2);  // both report their screens
    std::string rev = revision(alice, pc1);
    EXPECT_EQ(rev.size(), 16u);
    now += 1000;
    EXPECT_EQ(revision(alice, pc1), rev) << "a heartbeat alone changes nothing shown";
    EXPECT_EQ(revision(alice, pc2), rev);

    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"a device added", [&] { checkin(alice, {{"hostname", "pc3"}}); }},
        {"a device renamed", [&] { ASSERT_TRUE(devices->Rename(alice, {pc2, "客厅"})); }},
        {"a new peer token", [&] { checkin(alice, {{"device_id", pc2}, {"sync_port", 7802}, {"sync_token", "t9"}}); }},
        {"a new sync port", [&] { checkin(alice, {{"device_id", pc2}, {"sync_port", 9000}, {"sync_token", "t9"}}); }},
        {"a new screen", [&] { revision(alice, pc2, 1024); }},
        // pc2 and pc3 fall offline; pc1 keeps beating.
        {"a device gone silent past the window", [&] { now += 75000; }},
        {"a silent device back", [&] { checkin(alice, {{"device_id", pc2}, {"sync_port", 9000}, {"sync_token", "t9"}}); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        std::string moved = revision(alice, pc1);
        EXPECT_NE(moved, rev);
        rev = moved;
        now += 1000;
        EXPECT_EQ(revision(alice, pc1), rev) << "and stays until the next change";
    }
    // Another account's devices are not in the list, and a change that
    // changes nothing shown moves nothing.
    checkin(bob, {{"hostname", "bobs"}});
    ASSERT_TRUE(devices->Rename(alice, {pc2, "客厅"}));
    checkin(alice, {{"device_id", pc2}, {"sync_port", 9000}, {"sync_token", "t9"}, {"version", "2.0"},
                    {"current_easytier_ip", "10.144.144.9"}});
    EXPECT_EQ(revision(alice, pc1), rev);
}

// What agents read of a device list: each field either never changes for a
// device, or is derived from its last-seen time, or is one the stores'
// listing revision follows (Device::listedRev). A field added to the list
// has to join one of these, or agents would miss its changes.
TEST(DeviceListRevision, FollowsEveryFieldAgentsRead) {
    const std::set<std::string_view> fixed = {"id", "easytier_ip", "addr"};
    const std::set<std::string_view> fromLastSeen = {"online"};
    const std::set<std::string_view> listed = {"name",       "hostname", "os",       "arch",            "sync_port",
                                               "sync_token", "screen_w", "screen_h", "apollo_installed"};
    std::set<std::string_view> read;
    std::apply([&](const auto&... f) { ((f.skipRead ? void() : void(read.insert(f.key))), ...); },
               recordFields(std::type_identity<proto::HubDevice>{}));
    std::set<std::string_view> covered = fixed;
    covered.insert(fromLastSeen.begin(), fromLastSeen.end());
    covered.insert(listed.begin(), listed.end());
    EXPECT_EQ(read, covered);
}

TEST_F(DevicesTest, AHeartbeatRecordsItsTokensUseAsAnyCallWould) {
    constexpr std::int64_t day = 24LL * 3600 * 1000;
    auto login = accounts->Login({"alice", "secret1"}, "192.0.2.1");
    ASSERT_TRUE(login);
    std::string id = checkin(alice, {{"hostname", "pc"}})["device"]["id"];
    const std::int64_t t0 = clockMs;
    struct Case {
        const char* what;
        std::int64_t beatAt;  // after the login; 0: the token's key taken, no heartbeat
        std::int64_t checkedAt;
        bool valid;
    } cases[] = {
        {"its key taken on day 60 without a heartbeat", 0, 90 * day, false},
        {"a heartbeat on day 60", 60 * day, 150 * day - 1, true},
        {"a heartbeat on day 60, checked 90 days later", 60 * day, 150 * day, false},
        // A use is written at most once a minute.
        {"a heartbeat half a minute after the login", 30 * 1000, 90 * day, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clockMs = t0;
        login = accounts->Login({"alice", "secret1"}, "192.0.2.1");
        ASSERT_TRUE(login);
        clockMs = t0 + (c.beatAt ? c.beatAt : 60 * day);
        auto key = accounts->KeyOf(login->token);
        ASSERT_TRUE(key) << key.error().message();
        if (c.beatAt) {
            now = clockMs;
            ASSERT_TRUE(devices->Heartbeat(*key, {id}, "127.0.0.1"));
        }
        clockMs = t0 + c.checkedAt;
        auto r = accounts->Authenticate(login->token);
        EXPECT_EQ(static_cast<bool>(r), c.valid);
        if (!c.valid) {
            EXPECT_EQ(r.error().kind(), ErrorKind::unauthorized);
        }
    }
    EXPECT_EQ(accounts->KeyOf("").error().kind(), ErrorKind::unauthorized);
    auto unknown = devices->Heartbeat(*accounts->KeyOf("unknown"), {id}, "127.0.0.1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::unauthorized);
    EXPECT_EQ(unknown.error().message(), kNotSignedIn);
}

TEST_F(DevicesTest, RefusalsCarryTheirKind) {
    std::string id = checkin(alice, {{"hostname", "pc"}})["device"]["id"];
    struct Case {
        const char* what;
        Status result;
        ErrorKind kind;
    } cases[] = {
        {"heartbeat without id", beat(alice, {}), ErrorKind::invalidInput},
        {"heartbeat of another's device", beat(bob, {id}), ErrorKind::notFound},
        {"rename without name", devices->Rename(alice, {id, " "}), ErrorKind::invalidInput},
        {"rename of another's device", devices->Rename(bob, {id, "x"}), ErrorKind::notFound},
        {"rename too long", devices->Rename(alice, {id, std::string(65, 'x')}), ErrorKind::invalidInput},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().kind(), c.kind) << c.what;
    }
    // A value of the wrong type fails the request's reading, naming its key.
    proto::HubCheckinRequest badType;
    auto read = fromJSON({{"sync_port", "x"}}, badType);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("\"sync_port\""), std::string::npos) << read.error().message();
    proto::HubCheckinRequest badPort;
    badPort.syncPort = 70000;
    auto port = devices->CheckIn(alice, badPort, "");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind(), ErrorKind::invalidInput);
    proto::HubCheckinRequest longField;
    longField.hostname = std::string(300, 'h');
    auto tooLong = devices->CheckIn(alice, longField, "");
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().kind(), ErrorKind::invalidInput);
    ASSERT_TRUE(devices->Rename(alice, {id, " 客厅 "}));
    EXPECT_EQ(devices->List(alice)->devices[0].name, "客厅");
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

TEST(IPAddress, IPv4AndItsMappedFormAreOneAddress) {
    struct Case {
        const char* text;
        bool valid, loopback, unspecified;
    } cases[] = {
        {"127.0.0.1", true, true, false},  {"127.255.0.9", true, true, false}, {"::ffff:127.0.0.1", true, true, false},
        {"::1", true, true, false},        {"0.0.0.0", true, false, true},     {"::", true, false, true},
        {"::ffff:0.0.0.0", true, false, true}, {"10.144.144.1", true, false, false}, {"fd00::1", true, false, false},
        {"128.0.0.1", true, false, false}, {"localhost", false, false, false}, {"127.1", false, false, false},
        {"[::1]", false, false, false},    {"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ip = ParseIPAddress(c.text);
        ASSERT_EQ(ip.has_value(), c.valid);
        if (!ip) continue;
        EXPECT_EQ(IsLoopback(*ip), c.loopback);
        EXPECT_EQ(IsUnspecified(*ip), c.unspecified);
    }
    EXPECT_EQ(ParseIPAddress("::ffff:192.0.2.1"), ParseIPAddress("192.0.2.1"));
    const std::uint8_t v4[] = {192, 0, 2, 1};
    EXPECT_EQ(IPAddressFromBytes(v4, 4), ParseIPAddress("192.0.2.1"));
    EXPECT_FALSE(IPAddressFromBytes(v4, 3));
}

TEST(IPNetwork, ParsesAddressesAndPrefixesAndContainsWhatTheySay) {
    struct Case {
        const char* network;
        const char* address;
        bool contains;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits past the prefix do not count
        {"192.0.2.128/25", "192.0.2.200", true},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // every IPv4 address, and no IPv6 one
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::ffff:192.0.2.0/120", "192.0.2.77", true},
        {"192.0.2.0/24", "::ffff:192.0.2.5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        auto net = ParseIPNetwork(c.network);
        ASSERT_TRUE(net);
        EXPECT_EQ(net->contains(*ParseIPAddress(c.address)), c.contains);
    }
    for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x", "example.com/8"})
        EXPECT_FALSE(ParseIPNetwork(bad)) << bad;
}

TEST(ForwardedClientIP, OnlyTrustedProxiesNameTheClient) {
    const std::vector<IPNetwork> proxies{*ParseIPNetwork("127.0.0.1"), *ParseIPNetwork("10.0.0.0/8")};
    struct Case {
        const char* what;
        const char* peer;
        std::vector<std::string> forwardedFor;
        const char* client;
    } cases[] = {
        {"a trusted proxy names the client", "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
        {"an untrusted peer is the client whatever it says", "198.51.100.4", {"203.0.113.9"}, "198.51.100.4"},
        {"a trusted proxy without the header", "127.0.0.1", {}, "127.0.0.1"},
        {"a chain of trusted proxies is passed", "127.0.0.1", {"203.0.113.9, 10.1.1.1", "10.2.2.2"}, "203.0.113.9"},
        {"what the client itself wrote on the left is not believed", "127.0.0.1", {"192.0.2.66, 203.0.113.9"},
         "203.0.113.9"},
        {"ports and brackets are taken off", "127.0.0.1", {"[2001:db8::7]:4321, 203.0.113.9:5555"}, "203.0.113.9"},
        {"an IPv6 client", "127.0.0.1", {"[2001:db8::7]:4321"}, "2001:db8::7"},
        {"garbage stops at the last trusted hop", "127.0.0.1", {"203.0.113.9, not-an-ip, 10.1.1.1"}, "10.1.1.1"},
        {"only trusted hops: the farthest", "127.0.0.1", {"10.3.3.3, 10.1.1.1"}, "10.3.3.3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ForwardedClientIP(c.peer, c.forwardedFor, proxies), c.client) << c.what;
    EXPECT_EQ(ForwardedClientIP("127.0.0.1", {"203.0.113.9"}, {}), "127.0.0.1") << "no proxies trusted";
}

TEST(OwnListeners, TheHubsOwnAddressesAreKnownAtEveryLocalAddressOfAWildcard) {
    int lookups = 0;
    OwnListeners own({"127.0.0.1:7900", "0.0.0.0:8000", "[::]:9000", "192.0.2.10:9100"}, [&] {
        ++lookups;
        std::vector<IPAddress> out;
        for (const char* ip : {"192.0.2.10", "10.144.144.5", "fd00::5"}) out.push_back(*ParseIPAddress(ip));
        return out;
    });
    struct Case {
        const char* address;
        bool own;
    } cases[] = {
        {"127.0.0.1:7900", true},         // the listener itself
        {"[::ffff:127.0.0.1]:7900", true},  // the same, IPv4-mapped
        {"127.0.0.2:7900", false},        // another loopback address, not listened on
        {"127.0.0.1:7901", false},        // another port
        {"0.0.0.0:7900", true},           // reaches this machine's listeners
        {"127.0.0.3:8000", true},         // 0.0.0.0 takes every local address
        {"10.144.144.5:8000", true},      //   this machine's virtual-network address
        {"192.0.2.10:8000", true},        //   and its other ones
        {"192.0.2.11:8000", false},       //   but no other machine's
        {"[::1]:9000", true},             // :: as well
        {"[fd00::5]:9000", true},
        {"10.144.144.5:9000", true},
        {"10.144.144.6:9000", false},
        {"192.0.2.10:9100", true},        // a listener on one address only
        {"10.144.144.5:9100", false},
        {"not-an-ip:7900", false},
    };
    for (const auto& c : cases) EXPECT_EQ(own.Reaches(c.address), c.own) << c.address;
    // The machine's addresses are read only for a wildcard listener's port.
    lookups = 0;
    EXPECT_FALSE(own.Reaches("192.0.2.11:7900"));
    EXPECT_EQ(lookups, 0);
}

}  // namespace
}  // namespace wendaro::hubd
