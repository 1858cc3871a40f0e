#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "hubd/clock.h"
#include "hubd/store_kinds.h"

namespace wendaro::hubd {
namespace {

class StoreTest : public StoreKindTest {
protected:
    Account account(const std::string& name) {
        std::string invite = "inv-" + name;
        EXPECT_TRUE(store->AddInvite(invite, 1));
        auto a = store->CreateAccount(invite, NewAccount{name, "hash-" + name, "net-" + name, "secret"}, 2);
        EXPECT_TRUE(a) << a.error().message();
        return *a;
    }
    CheckinReport report(const std::string& id, const std::string& newID, std::int64_t now = 100) {
        CheckinReport r;
        r.deviceID = id;
        r.newID = newID;
        r.name = "name-" + newID;
        r.syncPort = 7802;
        r.syncToken = "tok-" + newID;
        r.nowMs = now;
        return r;
    }
    // A heartbeat of the device with the token, whose cutoff ends nothing.
    static HeartbeatReport beat(const std::string& token, const std::string& deviceID, std::int64_t now) {
        HeartbeatReport hb;
        hb.token = {token, 0};
        hb.deviceID = deviceID;
        hb.nowMs = now;
        return hb;
    }
    // The device's listing revision as the store holds it.
    std::int64_t listedRev(const std::string& id) {
        auto d = store->DeviceByID(id);
        EXPECT_TRUE(d) << d.error().message();
        return d ? d->listedRev : -1;
    }
    // Stages a release of files (path and content) in chunks and publishes
    // it; returns what SwitchRelease does.
    static Result<std::optional<std::string>> publish(Store& s, const std::string& name,
                                                      const std::map<std::string, std::string>& files,
                                                      std::int64_t signedMs = 1, bool onlyFirst = false) {
        if (auto st = s.StageRelease(name, 100); !st) return fail(st.error());
        std::vector<StoredReleaseFile> listed;
        for (const auto& [path, content] : files) {
            for (std::int64_t i = 0; i < ReleaseChunks(static_cast<std::int64_t>(content.size())); ++i) {
                auto piece = std::string_view(content).substr(static_cast<std::size_t>(i * kReleaseChunkBytes),
                                                              static_cast<std::size_t>(kReleaseChunkBytes));
                if (auto st = s.AddReleaseChunk(name, path, i, piece, 100); !st) return fail(st.error());
            }
            listed.push_back({path, static_cast<std::int64_t>(content.size())});
        }
        return s.SwitchRelease(PublishedRelease{name, "{\"release\":\"" + name + "\"}", signedMs, 1000}, listed,
                               onlyFirst);
    }
    // A file of a published release, read back chunk by chunk.
    static std::string readBack(Store& s, const std::string& release, const std::string& path) {
        auto file = s.ReleaseFile(release, path);
        if (!file) return "<" + file.error().message() + ">";
        // In odd pieces, so that reads end inside chunks too.
        std::string out, piece(300 * 1024, '\0');
        while (static_cast<std::int64_t>(out.size()) < file->size) {
            auto n = s.ReadReleaseFile(release, path, static_cast<std::int64_t>(out.size()), piece.data(), piece.size());
            if (!n) return "<" + n.error().message() + ">";
            if (*n == 0) return "<nothing read at " + std::to_string(out.size()) + ">";
            out.append(piece.data(), *n);
        }
        return out;
    }
    static std::string pattern(std::size_t n, int seed) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) >> 3);
        return out;
    }
};

std::vector<DeviceListing> byAddress(std::vector<DeviceListing> listings) {
    std::sort(listings.begin(), listings.end(),
              [](const DeviceListing& a, const DeviceListing& b) { return a.hostOctet < b.hostOctet; });
    return listings;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         StoreKindName);

TEST_P(StoreTest, InvitationIsUsedOnceAndOnlyWithItsAccount) {
    ASSERT_TRUE(store->AddInvite("code", 1));
    auto first = store->CreateAccount("code", NewAccount{"alice", "h", "n", "s"}, 2);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->username, "alice");

    auto again = store->CreateAccount("code", NewAccount{"bob", "h", "n", "s"}, 3);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::notFound));
    auto unknown = store->CreateAccount("other", NewAccount{"carol", "h", "n", "s"}, 3);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(ErrorKind::notFound));
    EXPECT_FALSE(store->AccountByName("bob"));
    EXPECT_FALSE(store->AccountByName("carol"));
}

TEST_P(StoreTest, TakenNameLeavesTheInvitationUnused) {
    account("alice");
    ASSERT_TRUE(store->AddInvite("code2", 1));
    // Names compare without regard to letter case.
    auto taken = store->CreateAccount("code2", NewAccount{"ALICE", "h", "n", "s"}, 2);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().is(ErrorKind::exists));
    // The failed attempt was rolled back as a whole: the code still works.
    auto later = store->CreateAccount("code2", NewAccount{"bob", "h", "n", "s"}, 3);
    ASSERT_TRUE(later) << later.error().message();
    auto byName = store->AccountByName("Alice");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->username, "alice");
    // Only ASCII letters fold: these are two names.
    account("émile");
    account("ÉMILE");
    EXPECT_EQ(store->AccountByName("ÉMILE")->username, "ÉMILE");
}

TEST_P(StoreTest, TokensAreFoundByHashAndRevoked) {
    Account a = account("alice");
    Account b = account("bob");
    ASSERT_TRUE(store->AddToken("ha", a.id, 5, 0));
    ASSERT_TRUE(store->AddToken("hb", b.id, 5, 0));
    ASSERT_TRUE(store->AddToken("hb2", b.id, 5, 0));
    auto found = store->UseToken("ha", 6, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, a.id);
    EXPECT_EQ(found->networkName, "net-alice");
    EXPECT_EQ(store->UseToken("hb", 6, 0)->id, b.id);

    ASSERT_TRUE(store->RevokeToken("ha"));
    auto gone = store->UseToken("ha", 6, 0);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(ErrorKind::notFound));
    EXPECT_TRUE(store->UseToken("hb", 6, 0));
    EXPECT_TRUE(store->RevokeToken("never-issued"));

    // All of one account's at once.
    ASSERT_TRUE(store->AddToken("ha2", a.id, 5, 0));
    EXPECT_EQ(store->RevokeAccountTokens(b.id), 2);
    EXPECT_FALSE(store->UseToken("hb", 6, 0));
    EXPECT_FALSE(store->UseToken("hb2", 6, 0));
    EXPECT_TRUE(store->UseToken("ha2", 6, 0));
    EXPECT_EQ(store->RevokeAccountTokens(b.id), 0);
}

TEST_P(StoreTest, TokensEndAtTheCutoffAndUseMovesIt) {
    Account a = account("alice");
    constexpr std::int64_t T = 1000, minute = 60 * 1000;
    for (const char* t : {"t1", "t2", "t3"}) ASSERT_TRUE(store->AddToken(t, a.id, T, 0));
    // Used at T + 30 minutes: written; 59 s later: not written, being less
    // than a minute after the last use recorded.
    for (const char* t : {"t1", "t2"}) EXPECT_TRUE(store->UseToken(t, T + 30 * minute, T - 1));
    EXPECT_TRUE(store->UseToken("t1", T + 30 * minute + 59 * 1000, T - 1));
    struct Case {
        const char* token;
        std::int64_t cutoff;
        bool valid;
    } cases[] = {
        {"t3", T, false},                    // last used at the cutoff: ended
        {"t2", T + 30 * minute - 1, true},   // the use at T + 30 minutes counted
        {"t1", T + 30 * minute + 1, false},  // the one 59 s later did not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto r = store->UseToken(c.token, T + 100 * minute, c.cutoff);
        EXPECT_EQ(static_cast<bool>(r), c.valid);
        if (r) continue;
        EXPECT_TRUE(r.error().is(ErrorKind::notFound));
        // Deleted, so a laxer cutoff finds nothing either.
        EXPECT_FALSE(store->UseToken(c.token, T + 100 * minute, 0));
    }

    // A new token clears away every ended one, of any account.
    Account b = account("bob");
    ASSERT_TRUE(store->AddToken("old-a", a.id, 10, 0));
    ASSERT_TRUE(store->AddToken("old-b", b.id, 20, 0));
    ASSERT_TRUE(store->AddToken("fresh", b.id, 500, 0));
    ASSERT_TRUE(store->AddToken("new", a.id, 600, 20));
    EXPECT_FALSE(store->UseToken("old-a", 600, 0));
    EXPECT_FALSE(store->UseToken("old-b", 600, 0));
    EXPECT_TRUE(store->UseToken("fresh", 600, 0));
    EXPECT_TRUE(store->UseToken("new", 600, 0));
}

TEST_P(StoreTest, InviteUnusedTellsWithoutUsingIt) {
    ASSERT_TRUE(store->AddInvite("code", 1));
    EXPECT_EQ(store->InviteUnused("code"), true);
    EXPECT_EQ(store->InviteUnused("code"), true);
    EXPECT_EQ(store->InviteUnused("other"), false);
    ASSERT_TRUE(store->CreateAccount("code", NewAccount{"alice", "h", "n", "s"}, 2));
    EXPECT_EQ(store->InviteUnused("code"), false);
}

TEST_P(StoreTest, AddressesAreStablePerDeviceAndSeparatePerAccount) {
    Account a = account("alice");
    Account b = account("bob");
    auto d1 = store->CheckIn(a.id, report("", "d1"));
    auto d2 = store->CheckIn(a.id, report("", "d2"));
    auto e1 = store->CheckIn(b.id, report("", "e1"));
    ASSERT_TRUE(d1 && d2 && e1);
    EXPECT_EQ(d1->hostOctet, 1);
    EXPECT_EQ(d2->hostOctet, 2);
    EXPECT_EQ(e1->hostOctet, 1);  // every account has a network of its own

    // Checking in again keeps id and address, and the name the hub holds.
    auto r = report("d1", "unused", 200);
    r.name = "renamed by the device";
    r.syncToken = "new-token";
    auto again = store->CheckIn(a.id, r);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, "d1");
    EXPECT_EQ(again->hostOctet, 1);
    EXPECT_EQ(again->name, "name-d1");
    EXPECT_EQ(again->syncToken, "new-token");
    EXPECT_EQ(again->lastSeenMs, 200);

    // Another account's device id is not taken over: a new device is made.
    auto foreign = store->CheckIn(b.id, report("d1", "e2"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->id, "e2");
    EXPECT_EQ(store->DeviceByID("d1")->accountID, a.id);

    // Survives reopening the file.
    store.reset();
    store = open();
    auto list = store->Devices(a.id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "d1");
    EXPECT_EQ((*list)[0].hostOctet, 1);
    EXPECT_EQ((*list)[1].hostOctet, 2);
}

TEST_P(StoreTest, PreferredAddressIsKeptWhenFree) {
    Account a = account("alice");
    auto r = report("", "d1");
    r.preferredOctet = 9;
    EXPECT_EQ(store->CheckIn(a.id, r)->hostOctet, 9);
    r = report("", "d2");
    r.preferredOctet = 9;  // taken: the lowest free one instead
    EXPECT_EQ(store->CheckIn(a.id, r)->hostOctet, 1);
    r = report("", "d3");
    r.preferredOctet = 255;  // out of range
    EXPECT_EQ(store->CheckIn(a.id, r)->hostOctet, 2);
}

TEST_P(StoreTest, FullNetworkIsAnErrorAndStoresNothing) {
    Account a = account("alice");
    for (int i = kFirstHostOctet; i <= kLastHostOctet; ++i)
        ASSERT_TRUE(store->CheckIn(a.id, report("", "d" + std::to_string(i))));
    auto full = store->CheckIn(a.id, report("", "one-too-many"));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is(ErrorKind::exists));
    EXPECT_FALSE(store->DeviceByID("one-too-many"));
    EXPECT_EQ(store->Devices(a.id)->size(), 254u);
    // Known devices still check in.
    EXPECT_TRUE(store->CheckIn(a.id, report("d7", "x")));
}

TEST_P(StoreTest, HeartbeatAndRenameTouchOnlyTheAccountsOwnDevices) {
    Account a = account("alice");
    Account b = account("bob");
    ASSERT_TRUE(store->AddToken("ta", a.id, 5, 0));
    ASSERT_TRUE(store->AddToken("tb", b.id, 5, 0));
    ASSERT_TRUE(store->CheckIn(a.id, report("", "d1")));

    ASSERT_TRUE(store->CheckIn(a.id, report("", "d2")));
    HeartbeatReport hb{{"ta", 0}, "d1", 1920, 1080, true, "192.0.2.7", 500};
    auto listed = store->Heartbeat(hb);
    ASSERT_TRUE(listed) << listed.error().message();
    // The account's devices as the heartbeat left them: d1 seen now, and
    // its new screen moved its listing.
    EXPECT_EQ(byAddress(*listed), (std::vector<DeviceListing>{{1, 1, 500}, {2, 0, 100}}));
    auto d = store->DeviceByID("d1");
    EXPECT_EQ(d->lastSeenMs, 500);
    EXPECT_EQ(d->screenW, 1920);
    EXPECT_TRUE(d->apolloInstalled);
    EXPECT_EQ(d->remoteIP, "192.0.2.7");

    hb.nowMs = 900;
    hb.token.hash = "tb";
    auto foreign = store->Heartbeat(hb);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().is(ErrorKind::notFound)) << foreign.error().message();
    EXPECT_EQ(store->DeviceByID("d1")->lastSeenMs, 500);

    EXPECT_TRUE(store->Rename(b.id, "d1", "stolen").error().is(ErrorKind::notFound));
    EXPECT_TRUE(store->Rename(a.id, "nope", "x").error().is(ErrorKind::notFound));
    ASSERT_TRUE(store->Rename(a.id, "d1", "书房"));
    EXPECT_EQ(store->DeviceByID("d1")->name, "书房");
}

// A device's listing revision moves in the write that changes what the
// device list shows of it, and only then, whichever operation writes.
TEST_P(StoreTest, TheListingRevisionMovesWithWhatTheListShows) {
    Account a = account("alice");
    ASSERT_TRUE(store->AddToken("ta", a.id, 5, 0));
    const CheckinReport first = report("", "d1");
    ASSERT_TRUE(store->CheckIn(a.id, first));
    EXPECT_EQ(listedRev("d1"), 0);
    std::int64_t now = 100;
    auto checkin = [&](const std::function<void(CheckinReport&)>& change) {
        CheckinReport r = first;
        r.deviceID = "d1";
        r.nowMs = ++now;
        change(r);
        return [this, a, r] { ASSERT_TRUE(store->CheckIn(a.id, r)); };
    };
    auto heartbeat = [&](int screenW, bool apollo, const std::string& remoteIP) {
        auto hb = beat("ta", "d1", ++now);
        hb.screenW = screenW;
        hb.apolloInstalled = apollo;
        hb.remoteIP = remoteIP;
        return [this, hb] { ASSERT_TRUE(store->Heartbeat(hb)); };
    };
    auto rename = [&](const std::string& name) {
        return [this, a, name] { ASSERT_TRUE(store->Rename(a.id, "d1", name)); };
    };
    // Each step starts from the device as the one before left it.
    struct Step {
        const char* what;
        std::function<void()> write;
        bool moves;
    } steps[] = {
        {"the same check-in again", checkin([](CheckinReport&) {}), false},
        {"a new host name", checkin([](CheckinReport& r) { r.hostname = "pc"; }), true},
        {"a new system", checkin([](CheckinReport& r) { r.hostname = "pc", r.os = "linux"; }), true},
        {"a new architecture", checkin([](CheckinReport& r) { r.hostname = "pc", r.os = "linux", r.arch = "arm64"; }),
         true},
        {"a new peer port", checkin([](CheckinReport& r) { r.hostname = "pc", r.os = "linux", r.arch = "arm64",
                                                          r.syncPort = 9000; }), true},
        {"a new peer token", checkin([](CheckinReport& r) { r.hostname = "pc", r.os = "linux", r.arch = "arm64",
                                                           r.syncPort = 9000, r.syncToken = "t2"; }), true},
        {"what the list does not show", checkin([](CheckinReport& r) {
             r.hostname = "pc", r.os = "linux", r.arch = "arm64", r.syncPort = 9000, r.syncToken = "t2";
             r.reportedIP = "10.144.144.7", r.remoteIP = "192.0.2.1", r.version = "2.0", r.name = "ignored";
         }), false},
        {"a heartbeat as before", heartbeat(0, false, ""), false},
        {"a heartbeat from elsewhere", heartbeat(0, false, "192.0.2.8"), false},
        {"a heartbeat with a new screen", heartbeat(1920, false, "192.0.2.8"), true},
        {"a heartbeat with Apollo", heartbeat(1920, true, "192.0.2.8"), true},
        {"a check-in with the screen of before", checkin([](CheckinReport& r) {
             r.hostname = "pc", r.os = "linux", r.arch = "arm64", r.syncPort = 9000, r.syncToken = "t2";
         }), true},
        {"a rename", rename("书房"), true},
        {"a rename to the same name", rename("书房"), false},
    };
    std::int64_t rev = listedRev("d1");
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.write();
        std::int64_t after = listedRev("d1");
        EXPECT_EQ(after != rev, step.moves) << rev << " -> " << after;
        rev = after;
    }
}

// Heartbeats through two store objects at once (two hubs), of devices of
// several accounts, each of them beating again and again: every one is
// recorded, and each answers with its own account's listings as they are
// after it, whichever heartbeats it went to the database with.
TEST_P(StoreTest, ConcurrentHeartbeatsEachGetTheirOwnAccountsListings) {
    constexpr int kAccounts = 3, kDevices = 4, kBeats = 25;
    std::vector<std::int64_t> ids;
    for (int a = 0; a < kAccounts; ++a) {
        ids.push_back(account("user" + std::to_string(a)).id);
        ASSERT_TRUE(store->AddToken("tk" + std::to_string(a), ids.back(), 1, 0));
        for (int d = 0; d < kDevices; ++d)
            ASSERT_TRUE(store->CheckIn(ids.back(), report("", "d" + std::to_string(a) + "-" + std::to_string(d))));
    }
    auto second = open();
    ASSERT_TRUE(second);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < kAccounts; ++a)
        for (int d = 0; d < kDevices; ++d)
            threads.emplace_back([&, a, d] {
                Store& through = (a + d) % 2 == 0 ? *store : *second;
                const int octet = d + 1;
                for (int i = 1; i <= kBeats; ++i) {
                    // Each device's screen width tells its beats apart.
                    HeartbeatReport hb{{"tk" + std::to_string(a), 0}, "d" + std::to_string(a) + "-" + std::to_string(d),
                                       i, 0, false, "", 1000 + i};
                    auto listed = through.Heartbeat(hb);
                    if (!listed || listed->size() != kDevices) {
                        ++wrong;
                        continue;
                    }
                    auto sorted = byAddress(*listed);
                    for (int k = 0; k < kDevices; ++k)
                        if (sorted[k].hostOctet != k + 1) ++wrong;
                    // Its own beat moved its screen, so its listing too.
                    if (sorted[octet - 1].lastSeenMs != 1000 + i || sorted[octet - 1].listedRev != i) ++wrong;
                }
            });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int a = 0; a < kAccounts; ++a)
        for (int d = 0; d < kDevices; ++d) {
            auto dev = store->DeviceByID("d" + std::to_string(a) + "-" + std::to_string(d));
            ASSERT_TRUE(dev);
            EXPECT_EQ(dev->screenW, kBeats);
            EXPECT_EQ(dev->listedRev, kBeats);
        }
}

// Two store objects on one database stand for two hub processes: new
// devices checking in through both at once never share an address.
TEST_P(StoreTest, ConcurrentCheckinsGetDistinctAddresses) {
    Account a = account("alice");
    auto second = open();
    ASSERT_TRUE(second);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Store& through = t % 2 == 0 ? *store : *second;
            for (int i = 0; i < 10; ++i)
                if (!through.CheckIn(a.id, report("", "t" + std::to_string(t) + "-" + std::to_string(i)))) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto list = store->Devices(a.id);
    std::set<int> octets;
    for (const auto& d : *list) octets.insert(d.hostOctet);
    EXPECT_EQ(list->size(), 40u);
    EXPECT_EQ(octets.size(), 40u);
}

// A hub moved from one store to the other (and back): the same rows, and
// its users go on as before.
TEST_P(StoreTest, ASnapshotRestoresIntoTheOtherStoreWhole) {
    Account a = account("alice");
    Account b = account("bob");
    ASSERT_TRUE(store->AddInvite("unused", 3));
    ASSERT_TRUE(store->AddToken("ta", a.id, 5, 0));
    ASSERT_TRUE(store->AddToken("tb", b.id, 6, 0));
    auto r = report("", "d1");
    r.preferredOctet = 9;
    r.apolloInstalled = true;
    r.name = "书房";
    ASSERT_TRUE(store->CheckIn(a.id, r));
    ASSERT_TRUE(store->CheckIn(b.id, report("", "e1", 150)));
    ASSERT_TRUE(store->Heartbeat(HeartbeatReport{{"tb", 0}, "e1", 800, 600, true, "192.0.2.9", 170}));
    ASSERT_TRUE(store->UpdateLimiterEntry("user:erin", 50, 100, [](LimiterEntry& e, bool) {
        e = LimiterEntry{2, 1, 10, 40, 45, 9000};
        return true;
    }));
    ASSERT_TRUE(store->AddReleaseKey(StoredReleaseKey{"pub", std::string("sealed\0\xff bytes", 14), 77}));
    const std::map<std::string, std::string> older = {{"app.exe", pattern(3 * kReleaseChunkBytes / 2, 1)}};
    const std::map<std::string, std::string> newer = {{"app.exe", pattern(kReleaseChunkBytes + 5, 2)},
                                                      {"empty", ""},
                                                      {"lib/深.dll", "dll"}};
    ASSERT_TRUE(publish(*store, "r1", older));
    ASSERT_TRUE(publish(*store, "r2", newer, 5));
    auto snap = store->Snapshot();
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_EQ(snap->limits.size(), 1u);
    EXPECT_EQ(snap->limits[0].entry, (LimiterEntry{2, 1, 10, 40, 45, 9000}));
    ASSERT_EQ(snap->releases.size(), 2u);
    EXPECT_EQ(snap->releases[1].files, (std::vector<StoredReleaseFile>{
                                           {"app.exe", kReleaseChunkBytes + 5}, {"empty", 0}, {"lib/深.dll", 3}}));
    EXPECT_EQ(snap->current->name, "r2");
    ASSERT_EQ(snap->accounts.size(), 2u);
    ASSERT_EQ(snap->invites.size(), 3u);
    EXPECT_FALSE(snap->invites[2].usedBy);  // "unused", last by its hash
    EXPECT_EQ(snap->invites[0].usedBy, a.id);
    ASSERT_EQ(snap->devices.size(), 2u);
    EXPECT_EQ(snap->devices[1].device.listedRev, 1);  // e1's new screen

    StoreKind otherKind = GetParam() == StoreKind::sqlite ? StoreKind::postgres : StoreKind::sqlite;
    testing::TempDir otherDir;
    auto other = otherKind == StoreKind::sqlite
                     ? OpenSQLiteStore(otherDir.file("hub.db"))
                     : OpenPostgresStore(testing::PostgresServer::shared().NewDatabase(), 2);
    ASSERT_TRUE(other) << other.error().message();
    auto copied = CopyStore(*store, **other, 500);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->snapshot, *snap);
    EXPECT_EQ(copied->chunks, 2 + 2 + 1);
    auto copy = (*other)->Snapshot();
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, *snap);
    // The files came along byte for byte, and the other store serves them.
    for (const auto& [path, content] : newer) EXPECT_EQ(readBack(**other, "r2", path), content) << path;
    EXPECT_EQ(readBack(**other, "r1", "app.exe"), older.at("app.exe"));
    EXPECT_EQ((*other)->ReleaseKey()->value().sealedPem, std::string("sealed\0\xff bytes", 14));

    // Tokens, addresses and invitations work as they did.
    EXPECT_EQ((*other)->UseToken("ta", 10, 0)->id, a.id);
    EXPECT_EQ((*other)->CheckIn(a.id, report("d1", "x", 200))->hostOctet, 9);
    EXPECT_EQ((*other)->CheckIn(a.id, report("", "d2", 200))->hostOctet, 1);
    EXPECT_EQ((*other)->InviteUnused("unused"), true);
    EXPECT_EQ((*other)->InviteUnused("inv-alice"), false);
    // A new account takes an id of its own.
    ASSERT_TRUE((*other)->AddInvite("later", 20));
    auto carol = (*other)->CreateAccount("later", NewAccount{"carol", "h", "n", "s"}, 21);
    ASSERT_TRUE(carol) << carol.error().message();
    EXPECT_GT(carol->id, b.id);
    // Only into an empty store; the refused copy leaves nothing staged.
    auto again = CopyStore(*store, **other, 600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::exists));
    EXPECT_EQ((*other)->Snapshot()->accounts.size(), 3u);
    EXPECT_TRUE((*other)->AddReleaseChunk("r2", "x", 0, "x", 700).error().is(ErrorKind::notFound));
}

// The one release key of a store: stored once, then only read.
TEST_P(StoreTest, TheReleaseKeyIsStoredOnce) {
    EXPECT_EQ(store->ReleaseKey().value(), std::optional<StoredReleaseKey>());
    // Sealed bytes are any bytes, NUL included.
    const StoredReleaseKey first{"pub-1", std::string("\0\x01sealed\xfe", 10), 5};
    ASSERT_TRUE(store->AddReleaseKey(first));
    auto second = store->AddReleaseKey(StoredReleaseKey{"pub-2", "other", 6});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::exists));
    store.reset();
    store = open();
    EXPECT_EQ(store->ReleaseKey().value(), std::optional<StoredReleaseKey>(first));
}

// A release is seen by no reader (through this store or another on the same
// database) until it is switched in, and then whole.
TEST_P(StoreTest, AReleaseIsUnseenUntilSwitchedAndThenWhole) {
    auto hub = open();  // a second hub on the store
    ASSERT_TRUE(hub);
    EXPECT_EQ(store->Current().value(), std::optional<CurrentRelease>());
    const std::map<std::string, std::string> files = {
        {"big.bin", pattern(2 * kReleaseChunkBytes + kReleaseChunkBytes / 2, 3)},
        {"exact.bin", pattern(kReleaseChunkBytes, 4)},
        {"empty", ""},
        {"lib/a b.dll", "small"}};
    ASSERT_TRUE(store->StageRelease("r1", 100));
    ASSERT_TRUE(store->AddReleaseChunk("r1", "lib/a b.dll", 0, "small", 100));
    EXPECT_EQ(hub->Current().value(), std::optional<CurrentRelease>());
    EXPECT_TRUE(hub->Release("r1").error().is(ErrorKind::notFound));
    EXPECT_TRUE(hub->ReleaseFile("r1", "lib/a b.dll").error().is(ErrorKind::notFound));
    ASSERT_TRUE(store->DropStagedRelease("r1"));

    auto replaced = publish(*store, "r1", files, 42);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(*replaced, std::nullopt);
    auto current = hub->Current();
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->name, "r1");
    EXPECT_EQ(hub->Release("r1"), (PublishedRelease{"r1", "{\"release\":\"r1\"}", 42, 1000}));
    for (const auto& [path, content] : files) {
        EXPECT_EQ(hub->ReleaseFile("r1", path)->size, static_cast<std::int64_t>(content.size())) << path;
        EXPECT_EQ(readBack(*hub, "r1", path), content) << path;
    }
    EXPECT_TRUE(hub->ReleaseFile("r1", "missing").error().is(ErrorKind::notFound));
    // No read spans two chunks; past the last there is none.
    char buf[64];
    EXPECT_EQ(hub->ReadReleaseFile("r1", "big.bin", kReleaseChunkBytes - 10, buf, sizeof buf), 10u);
    EXPECT_EQ(std::string(buf, 10), files.at("big.bin").substr(kReleaseChunkBytes - 10, 10));
    EXPECT_EQ(hub->ReadReleaseFile("r1", "big.bin", 2 * kReleaseChunkBytes + 5, buf, sizeof buf), sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), files.at("big.bin").substr(2 * kReleaseChunkBytes + 5, sizeof buf));
    EXPECT_TRUE(hub->ReadReleaseFile("r1", "big.bin", 3 * kReleaseChunkBytes, buf, sizeof buf)
                    .error()
                    .is(ErrorKind::notFound));
    // Kept across a reopening.
    store.reset();
    store = open();
    EXPECT_EQ(store->Current().value(), *current);
    EXPECT_EQ(readBack(*store, "r1", "big.bin"), files.at("big.bin"));
}

// Each switch keeps the release it replaced, for downloads begun under its
// manifest, and removes the ones before.
TEST_P(StoreTest, SwitchingKeepsTheReplacedReleaseAndRemovesOlderOnes) {
    std::int64_t lastRevision = 0;
    struct Case {
        const char* name;
        std::optional<std::string> replaced;
        std::vector<std::string> gone;
    } cases[] = {{"r1", std::nullopt, {}}, {"r2", "r1", {}}, {"r3", "r2", {"r1"}}, {"r4", "r3", {"r1", "r2"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto replaced = publish(*store, c.name, {{"app", std::string(c.name) + " app"}});
        ASSERT_TRUE(replaced) << replaced.error().message();
        EXPECT_EQ(*replaced, c.replaced);
        auto current = store->Current();
        EXPECT_EQ(current->value().name, c.name);
        EXPECT_GT(current->value().revision, lastRevision);
        lastRevision = current->value().revision;
        if (c.replaced) {
            EXPECT_EQ(readBack(*store, *c.replaced, "app"), *c.replaced + " app");
        }
        for (const auto& g : c.gone) {
            EXPECT_TRUE(store->Release(g).error().is(ErrorKind::notFound)) << g;
            char buf[8];
            EXPECT_TRUE(store->ReadReleaseFile(g, "app", 0, buf, sizeof buf).error().is(ErrorKind::notFound)) << g;
        }
    }
}

// A release whose chunks do not make its files is refused whole, and the
// release served stays.
TEST_P(StoreTest, ASwitchRefusesWhatIsNotWhole) {
    ASSERT_TRUE(publish(*store, "served", {{"app", "v1"}}));
    const auto before = store->Current();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> chunks;  // path, content of chunks 0, 1, ...
        std::vector<StoredReleaseFile> files;
        ErrorKind kind;
    } cases[] = {
        {"a chunk missing", {{"big", pattern(kReleaseChunkBytes, 1)}}, {{"big", kReleaseChunkBytes + 1}},
         ErrorKind::invalidInput},
        {"a short chunk", {{"app", "v"}}, {{"app", 2}}, ErrorKind::invalidInput},
        {"a file with no chunks", {}, {{"app", 2}}, ErrorKind::invalidInput},
        {"chunks of a file not listed", {{"app", "v2"}, {"stray", "x"}}, {{"app", 2}}, ErrorKind::invalidInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(store->StageRelease("bad", 100));
        std::map<std::string, std::int64_t> next;
        for (const auto& [path, content] : c.chunks) ASSERT_TRUE(store->AddReleaseChunk("bad", path, next[path]++, content, 100));
        auto r = store->SwitchRelease(PublishedRelease{"bad", "{}", 1, 1}, c.files, false);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(c.kind)) << r.error().message();
        EXPECT_EQ(store->Current(), before);
        EXPECT_TRUE(store->Release("bad").error().is(ErrorKind::notFound));
        ASSERT_TRUE(store->DropStagedRelease("bad"));
    }
    auto unstaged = store->SwitchRelease(PublishedRelease{"never", "{}", 1, 1}, {}, false);
    EXPECT_TRUE(unstaged.error().is(ErrorKind::notFound));
    EXPECT_TRUE(store->AddReleaseChunk("never", "app", 0, "x", 100).error().is(ErrorKind::notFound));
    ASSERT_TRUE(store->StageRelease("big", 100));
    EXPECT_TRUE(store->AddReleaseChunk("big", "app", 0, std::string(kReleaseChunkBytes + 1, 'x'), 100)
                    .error()
                    .is(ErrorKind::invalidInput));
    // The first release only: refused once one is served.
    auto first = publish(*store, "late", {{"app", "v3"}}, 1, true);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(ErrorKind::exists));
    EXPECT_EQ(store->Current(), before);
    // A published name cannot be staged again.
    EXPECT_TRUE(store->StageRelease("served", 100).error().is(ErrorKind::exists));
}

// A publisher that died leaves its staged release; the next one to stage
// clears it once it has been untouched long enough.
TEST_P(StoreTest, StagedReleasesOfDeadPublishersAreCleared) {
    ASSERT_TRUE(store->StageRelease("dead", 0));
    ASSERT_TRUE(store->AddReleaseChunk("dead", "app", 0, "half", 10));
    ASSERT_TRUE(store->StageRelease("busy", 0));
    ASSERT_TRUE(store->AddReleaseChunk("busy", "app", 0, "going on", kStagedReleaseExpiryMs));
    ASSERT_TRUE(store->StageRelease("next", kStagedReleaseExpiryMs + 11));
    EXPECT_TRUE(store->AddReleaseChunk("dead", "app", 1, "x", kStagedReleaseExpiryMs + 12).error().is(ErrorKind::notFound));
    EXPECT_TRUE(store->AddReleaseChunk("busy", "app", 1, "x", kStagedReleaseExpiryMs + 12));
    // Staging a name again starts it over.
    ASSERT_TRUE(store->StageRelease("busy", kStagedReleaseExpiryMs + 13));
    ASSERT_TRUE(store->AddReleaseChunk("busy", "app", 0, "v1", kStagedReleaseExpiryMs + 14));
    EXPECT_TRUE(store->SwitchRelease(PublishedRelease{"busy", "{}", 1, 1}, {{"app", 2}}, false));
    EXPECT_EQ(readBack(*store, "busy", "app"), "v1");
}

// Hubs sign the served release again on their own; a new signature replaces
// the manifest only while the release it was made for is still served and
// only when it is newer, so that neither a publish nor a later signature is
// ever undone, and two hubs signing at once leave the later signature.
TEST_P(StoreTest, ResigningOnlyMovesTheServedSignatureForward) {
    ASSERT_TRUE(publish(*store, "r1", {{"app", "v1"}}, 1000));
    const CurrentRelease seen = store->Current()->value();
    struct Case {
        const char* what;
        CurrentRelease seen;
        std::int64_t signedMs;
        bool stored;
        std::int64_t signedAfter;
    } cases[] = {
        {"a revision no longer current", {seen.name, seen.revision - 1}, 2000, false, 1000},
        {"another release", {"r0", seen.revision}, 2000, false, 1000},
        {"no newer than the stored signature", seen, 1000, false, 1000},
        {"newer", seen, 2000, true, 2000},
        {"the revision it moved on from", seen, 3000, false, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = store->ResignRelease(c.seen, "signed at " + std::to_string(c.signedMs), c.signedMs);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.stored);
        EXPECT_EQ(store->Release("r1")->signedMs, c.signedAfter);
    }
    EXPECT_EQ(store->Release("r1")->manifest, "signed at 2000");
    EXPECT_EQ(store->Current()->value().revision, seen.revision + 1);

    // Two hubs at once, each signing with its own clock.
    auto other = open();
    ASSERT_TRUE(other);
    std::vector<std::thread> hubs;
    for (int h = 0; h < 2; ++h)
        hubs.emplace_back([&, h] {
            Store& through = h == 0 ? *store : *other;
            // Each tries again until its signature is in or a later one is.
            for (std::int64_t t = 3000 + h; t < 3100; t += 2) {
                for (;;) {
                    auto now = through.Current();
                    auto stored = now && *now ? through.ResignRelease(**now, "signed at " + std::to_string(t), t)
                                              : Result<bool>(false);
                    if (!stored || *stored || through.Release("r1")->signedMs >= t) break;
                }
            }
        });
    for (auto& t : hubs) t.join();
    EXPECT_EQ(store->Release("r1")->signedMs, 3099);
    EXPECT_EQ(store->Release("r1")->manifest, "signed at 3099");
}

// Logins through two hubs at once, each clearing ended tokens as it adds
// its own: none fails, and the ended ones are gone.
TEST_P(StoreTest, ConcurrentTokensThroughTwoStoresClearEndedOnesTogether) {
    Account a = account("alice");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->AddToken("old" + std::to_string(i), a.id, 10, 0));
    auto second = open();
    ASSERT_TRUE(second);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Store& through = t % 2 == 0 ? *store : *second;
            for (int i = 0; i < 10; ++i)
                if (!through.AddToken("new" + std::to_string(t) + "-" + std::to_string(i), a.id, 100 + i, 10))
                    ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto snap = store->Snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->tokens.size(), 40u);
}

// Read through the store itself, so that it holds for both stores.
std::int64_t lastUse(Store& store, const std::string& tokenHash) {
    auto snap = store.Snapshot();
    if (!snap) return -1;
    for (const auto& t : snap->tokens)
        if (t.tokenHash == tokenHash) return t.lastUsedMs;
    return -1;
}

TEST_P(StoreTest, AHeartbeatRecordsItsTokensUseAtMostOnceAMinute) {
    constexpr std::int64_t T = 1'000'000;
    Account a = account("alice");
    Account b = account("bob");
    ASSERT_TRUE(store->CheckIn(a.id, report("", "d1")));
    ASSERT_TRUE(store->CheckIn(b.id, report("", "e1")));
    ASSERT_TRUE(store->AddToken("tk", a.id, T, 0));
    struct Case {
        const char* what;
        const char* deviceID;
        std::int64_t at;
        std::int64_t recorded;
    } cases[] = {
        {"half a minute after the last use", "d1", T + 30'000, T},
        {"a minute after it", "d1", T + 60'000, T + 60'000},
        {"a refused heartbeat records nothing", "e1", T + 200'000, T + 60'000},
        {"later again", "d1", T + 200'000, T + 200'000},
        {"an earlier time, as from another hub's clock, moves nothing back", "d1", T + 100'000, T + 200'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(static_cast<bool>(store->Heartbeat(beat("tk", c.deviceID, c.at))), c.deviceID == std::string("d1"));
        EXPECT_EQ(lastUse(*store, "tk"), c.recorded);
    }
    // A heartbeat with another token records that one's use alone.
    ASSERT_TRUE(store->AddToken("tk2", a.id, T, 0));
    ASSERT_TRUE(store->Heartbeat(beat("tk2", "d1", T + 500'000)));
    EXPECT_EQ(lastUse(*store, "tk"), T + 200'000);
    EXPECT_EQ(lastUse(*store, "tk2"), T + 500'000);
}

TEST_P(StoreTest, AHeartbeatChecksItsTokenAndRefusesOneEndedOrUnknown) {
    Account a = account("alice");
    ASSERT_TRUE(store->CheckIn(a.id, report("", "d1")));
    ASSERT_TRUE(store->AddToken("live", a.id, 1000, 0));
    ASSERT_TRUE(store->AddToken("ended", a.id, 500, 0));
    auto hb = beat("live", "d1", 1500);
    hb.token.cutoffMs = 600;
    auto found = store->Heartbeat(hb);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(lastUse(*store, "live"), 1000);  // used less than a minute ago
    struct Case {
        const char* token;
        const char* deviceID;
        ErrorKind kind;
    } refused[] = {
        {"ended", "d1", ErrorKind::unauthorized},
        {"never-issued", "d1", ErrorKind::unauthorized},
        {"ended", "no-such", ErrorKind::unauthorized},
        {"live", "no-such", ErrorKind::notFound},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.token) + " " + c.deviceID);
        hb.token.hash = c.token;
        hb.deviceID = c.deviceID;
        hb.nowMs = 2000;
        auto r = store->Heartbeat(hb);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(c.kind)) << r.error().message();
    }
    EXPECT_EQ(store->DeviceByID("d1")->lastSeenMs, 1500);
    // The ended one is gone, whatever the cutoff now.
    EXPECT_EQ(lastUse(*store, "ended"), -1);
    EXPECT_FALSE(store->Heartbeat(beat("ended", "d1", 2000)));
}

std::int64_t sqlInt(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::int64_t v = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return v;
}

// The SQLite file's own history of versions.
class SQLiteFileTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Stores, SQLiteFileTest, ::testing::Values(StoreKind::sqlite), StoreKindName);

TEST_P(SQLiteFileTest, AVersionOneFileIsUpgradedInPlace) {
    Account a = account("alice");
    ASSERT_TRUE(store->AddToken("old", a.id, 5, 0));
    ASSERT_TRUE(store->CheckIn(a.id, report("", "d1")));
    store.reset();
    // Back to the file as version 1 wrote it: tokens without a last use,
    // no limiter table, devices without listing revisions.
    std::string path = dir.file("hub.db");
    sql("DROP TABLE release_current; DROP TABLE release_chunks; DROP TABLE release_files; DROP TABLE releases; "
        "DROP TABLE release_key; DROP TABLE login_limits; DROP INDEX tokens_by_last_use; DROP INDEX tokens_by_account; "
        "ALTER TABLE tokens DROP COLUMN last_used_ms; ALTER TABLE devices DROP COLUMN listed_rev; "
        "PRAGMA user_version = 1");
    ASSERT_EQ(sqlInt(path, "SELECT count(*) FROM pragma_table_info('tokens') WHERE name = 'last_used_ms'"), 0);

    std::int64_t before = UnixMillis();
    store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(sqlInt(path, "PRAGMA user_version"), 5);
    // The old token counts as used at the upgrade, not at its issue long
    // ago: the upgrade logs nobody out.
    std::int64_t lastUsed = sqlInt(path, "SELECT last_used_ms FROM tokens WHERE token_hash = 'old'");
    EXPECT_GE(lastUsed, before);
    EXPECT_LE(lastUsed, UnixMillis());
    EXPECT_EQ(store->UseToken("old", lastUsed, lastUsed - 1)->id, a.id);
    EXPECT_FALSE(store->UseToken("old", lastUsed, lastUsed));
    // Everything else is as it was.
    EXPECT_EQ(store->DeviceByID("d1")->accountID, a.id);
    EXPECT_EQ(store->AccountByName("alice")->networkName, "net-alice");
    EXPECT_EQ(store->LimiterEntries(), 0);
    EXPECT_EQ(store->Current().value(), std::optional<CurrentRelease>());
    EXPECT_TRUE(publish(*store, "r1", {{"app", "v1"}}));
    // Listing revisions start at nought and move from then on.
    EXPECT_EQ(listedRev("d1"), 0);
    ASSERT_TRUE(store->Rename(a.id, "d1", "书房"));
    EXPECT_EQ(listedRev("d1"), 1);
    // Opening again changes nothing more.
    store.reset();
    store = open();
    EXPECT_EQ(sqlInt(path, "PRAGMA user_version"), 5);
    EXPECT_EQ(readBack(*store, "r1", "app"), "v1");
}

std::int64_t fileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

TEST_P(SQLiteFileTest, CheckpointsRunOffTheWritersPathAndKeepTheLogBounded) {
    Account a = account("alice");
    ASSERT_TRUE(store->CheckIn(a.id, report("", "d1")));
    // Nothing has been copied into the file yet: it holds only its header
    // page, the rest is in the log.
    const std::string file = dir.file("hub.db"), log = dir.file("hub.db-wal");
    ASSERT_EQ(fileBytes(file), 4096);
    // Every heartbeat adds a page to the log: 12,000 of them make 48 MiB of
    // log unless checkpoints copy it back and let it start over.
    ASSERT_TRUE(store->AddToken("tk", a.id, 1, 0));
    HeartbeatReport hb{{"tk", 0}, "d1", 1920, 1080, false, "192.0.2.7", 0};
    for (int i = 0; i < 12000; ++i) {
        hb.nowMs = 1000 + i;
        ASSERT_TRUE(store->Heartbeat(hb));
    }
    EXPECT_LT(fileBytes(log), 24 << 20);
    EXPECT_TRUE(testing::eventually([&] { return fileBytes(file) > 4096; })) << "no checkpoint copied the log";
    EXPECT_EQ(sqlInt(file, "SELECT last_seen_ms FROM devices WHERE id = 'd1'"), 12999);
}

TEST_P(SQLiteFileTest, ReadsDoNotWaitForAWrite) {
    Account a = account("alice");
    ASSERT_TRUE(store->CheckIn(a.id, report("", "d1")));
    ASSERT_TRUE(store->AddToken("tok", a.id, 100, 0));
    // Another process holds the file's write lock, so the store's next
    // write waits for it (up to its busy time-out of 5 s).
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("hub.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> written{false};
    std::thread writer([&] { written = static_cast<bool>(store->AddInvite("waiting", 1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store->Devices(a.id)->size(), 1u);
    EXPECT_EQ(store->DeviceByID("d1")->accountID, a.id);
    EXPECT_EQ(store->AccountByName("alice")->id, a.id);
    EXPECT_EQ(store->UseToken("tok", 200, 0)->id, a.id);  // a use too recent to be written
    EXPECT_FALSE(*store->InviteUnused("inv-alice"));  // used by the registration
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(written);

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(*store->InviteUnused("waiting"));
}

// The PostgreSQL database's own history of versions.
class PostgresDatabaseTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Stores, PostgresDatabaseTest, ::testing::Values(StoreKind::postgres), StoreKindName);

TEST_P(StoreTest, RefusesANewerSchema) {
    store.reset();
    // Mark the database as written by a later program.
    sql(GetParam() == StoreKind::sqlite ? "PRAGMA user_version = 99" : "UPDATE schema_version SET version = 99");
    auto s = GetParam() == StoreKind::sqlite ? OpenSQLiteStore(dir.file("hub.db")) : OpenPostgresStore(conninfo, 1);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("schema version 99"), std::string::npos) << s.error().message();
}

// A database of the first schema gains the release tables and the devices'
// listing revisions in place.
TEST_P(PostgresDatabaseTest, AVersionOneDatabaseIsUpgradedInPlace) {
    ASSERT_TRUE(store->AddInvite("kept", 1));
    Account a = account("alice");
    ASSERT_TRUE(store->CheckIn(a.id, report("", "d1")));
    store.reset();
    sql("DROP TABLE release_current, release_chunks, release_files, releases, release_key; "
        "ALTER TABLE devices DROP COLUMN listed_rev; UPDATE schema_version SET version = 1");
    store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->InviteUnused("kept"), true);
    EXPECT_EQ(store->DeviceByID("d1")->accountID, a.id);
    EXPECT_EQ(store->Current().value(), std::optional<CurrentRelease>());
    ASSERT_TRUE(store->AddReleaseKey(StoredReleaseKey{"pub", "sealed", 1}));
    EXPECT_EQ(listedRev("d1"), 0);
    ASSERT_TRUE(store->Rename(a.id, "d1", "书房"));
    EXPECT_EQ(listedRev("d1"), 1);
    // Opening again changes nothing more.
    store.reset();
    store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(listedRev("d1"), 1);
}

// The database going away and coming back, under one store object.
TEST(PostgresStore, DownIsUnavailableAtOnceAndTheConnectionsAreRenewed) {
    auto& server = testing::PostgresServer::shared();
    std::string conninfo = server.NewDatabase();
    ASSERT_FALSE(conninfo.empty());
    auto store = OpenPostgresStore(conninfo, 2);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->AddInvite("before", 1));

    ASSERT_TRUE(server.Stop());
    auto started = std::chrono::steady_clock::now();
    auto down = (*store)->AddInvite("while-down", 2);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().is(ErrorKind::unavailable)) << down.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));

    ASSERT_TRUE(server.Start());
    // The pooled connections died with the server; new ones take their place.
    for (const char* code : {"after-1", "after-2", "after-3"}) ASSERT_TRUE((*store)->AddInvite(code, 3)) << code;
    EXPECT_EQ((*store)->InviteUnused("before"), true);
    EXPECT_EQ((*store)->InviteUnused("while-down"), false);
}

template <class T>
Status statusOf(const Result<T>& r) {
    if (!r) return fail(r.error());
    return {};
}

// A server that hangs, its sockets open: every operation fails within its
// one deadline, whether it waits for the server's answer, for a new
// connection to be let in, or for the pool to lend it one; and the pool
// starts afresh once the server answers again.
TEST(PostgresStore, AHungServerFailsEveryOperationWithinItsDeadline) {
    auto& server = testing::PostgresServer::shared();
    std::string conninfo = server.NewDatabase();
    ASSERT_FALSE(conninfo.empty());
    auto store = OpenPostgresStore(conninfo, 2);
    ASSERT_TRUE(store) << store.error().message();
    Store& s = **store;
    ASSERT_TRUE(s.AddInvite("before", 1));  // leaves one connection idle in the pool
    ASSERT_TRUE(s.AddInvite("inv", 1));
    auto a = s.CreateAccount("inv", NewAccount{"alice", "h", "n", "s"}, 2);
    ASSERT_TRUE(a) << a.error().message();
    CheckinReport device;
    device.newID = "d1";
    device.name = "pc";
    device.nowMs = 3;
    ASSERT_TRUE(s.CheckIn(a->id, device));
    ASSERT_TRUE(s.AddToken("tk", a->id, 4, 0));

    struct Case {
        const char* what;
        std::function<Status()> op;
    } cases[] = {
        {"a read", [&] { return statusOf(s.InviteUnused("before")); }},
        {"a write", [&] { return s.AddInvite("while-hung", 5); }},
        {"a transaction", [&] { return statusOf(s.CreateAccount("before", NewAccount{"bob", "h", "n", "s"}, 5)); }},
        {"a heartbeat", [&] { return statusOf(s.Heartbeat(HeartbeatReport{{"tk", 0}, "d1", 0, 0, false, "", 6})); }},
        {"another read", [&] { return statusOf(s.DeviceByID("d1")); }},
    };
    ASSERT_TRUE(server.Freeze());
    std::vector<std::thread> threads;
    std::vector<Status> results(std::size(cases));
    std::vector<std::chrono::steady_clock::duration> took(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            auto started = std::chrono::steady_clock::now();
            results[i] = cases[i].op();
            took[i] = std::chrono::steady_clock::now() - started;
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(server.Thaw());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_FALSE(results[i]);
        EXPECT_TRUE(results[i].error().is(ErrorKind::unavailable)) << results[i].error().message();
        EXPECT_LT(took[i], std::chrono::milliseconds(7500));
    }
    // The transaction never came to its commit. (A single statement sent
    // before the wait ran out may still run once the server goes on.)
    EXPECT_EQ(s.InviteUnused("before"), true);
    EXPECT_TRUE(s.Heartbeat(HeartbeatReport{{"tk", 0}, "d1", 0, 0, false, "", 7}));
}

// A database that refuses writes (a standby, or one made read-only): writes
// fail as unavailable and leave nothing behind; reads go on.
TEST(PostgresStore, AReadOnlyDatabaseRefusesWritesAsUnavailable) {
    std::string conninfo = testing::PostgresServer::shared().NewDatabase();
    ASSERT_FALSE(conninfo.empty());
    {
        auto writable = OpenPostgresStore(conninfo, 1);
        ASSERT_TRUE(writable) << writable.error().message();
        ASSERT_TRUE((*writable)->AddInvite("code", 1));
        PGconn* c = PQconnectdb(conninfo.c_str());
        PGresult* r = PQexec(c,
                             "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET default_transaction_read_only = on', "
                             "current_database()); END $$");
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }
    auto store = OpenPostgresStore(conninfo, 1);
    // Opening only reads the schema's version.
    ASSERT_TRUE(store) << store.error().message();
    auto created = (*store)->CreateAccount("code", NewAccount{"alice", "h", "n", "s"}, 2);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is(ErrorKind::unavailable)) << created.error().message();
    EXPECT_EQ((*store)->InviteUnused("code"), true);
    EXPECT_FALSE((*store)->AccountByName("alice"));
    EXPECT_TRUE((*store)->AddInvite("other", 3).error().is(ErrorKind::unavailable));
}

TEST(PostgresStore, RefusesTextWithANulByte) {
    std::string conninfo = testing::PostgresServer::shared().NewDatabase();
    ASSERT_FALSE(conninfo.empty());
    auto store = OpenPostgresStore(conninfo, 1);
    ASSERT_TRUE(store) << store.error().message();
    auto r = (*store)->AddInvite(std::string("a\0b", 3), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::invalidInput));
    EXPECT_EQ((*store)->InviteUnused("a"), false);
}

TEST(MaskedConnInfo, HidesThePasswordOnly) {
    struct Case {
        const char* conninfo;
        const char* masked;
    } cases[] = {
        {"postgres://hub:s3cret@127.0.0.1:5433/accounts", "user=hub password=******** dbname=accounts host=127.0.0.1 port=5433"},
        {"host=/run/pg dbname=hub password='a b'", "password=******** dbname=hub host=/run/pg"},
        {"host=/run/pg dbname=hub", "dbname=hub host=/run/pg"},
        {"host='unclosed", "(unreadable connection string)"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskedConnInfo(c.conninfo), c.masked) << c.conninfo;
}

}  // namespace
}  // namespace wendaro::hubd
