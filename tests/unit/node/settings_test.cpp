// config.json: the record, the first-run writer, the reader, and the
// console's read-merge-write.
#include "node/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.h"
#include "test_support.h"

namespace wendaro::node {
namespace {

namespace fs = std::filesystem;

TEST(Settings, FirstRunFileHasEightKeysInOrder) {
    testing::TempDir dir;
    Settings c;
    c.listen = "0.0.0.0:7802";
    c.localUI = "127.0.0.1:7803";
    c.token = "t";
    c.autoFileMaxMB = 100;
    c.clipEnabled = true;
    c.hubURL = "https://hub.example";
    std::string path = dir.file("Velkaro/config.json");
    ASSERT_TRUE(saveNewSettings(path, c));
    EXPECT_EQ(readFile(path).value(),
              "{\n  \"listen\": \"0.0.0.0:7802\",\n  \"peer\": \"\",\n  \"local_ui\": \"127.0.0.1:7803\",\n"
              "  \"token\": \"t\",\n  \"recv_dir\": \"\",\n  \"auto_file_max_mb\": 100,\n"
              "  \"clip_enabled\": true,\n  \"hub_url\": \"https://hub.example\"\n}");
#ifndef _WIN32
    EXPECT_EQ(fs::status(fsPath(path)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_FALSE(fs::exists(fsPath(path + ".tmp")));
    auto back = loadSettings(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hubURL, "https://hub.example");
    EXPECT_TRUE(back->clipEnabled);
}

#ifndef _WIN32
// The folder of config.json is closed to others only when it was made for
// it: an existing folder such as /tmp keeps its mode.
TEST(Settings, FirstRunClosesOnlyAFolderItCreates) {
    testing::TempDir dir;
    struct Case {
        const char* what;
        bool existing;
        fs::perms want;
    };
    const fs::perms shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_all | fs::perms::sticky_bit;
    const Case cases[] = {
        {"created", false, fs::perms::owner_all},
        {"existing", true, shared},
    };
    for (const auto& c : cases) {
        fs::path folder = dir.path() / c.what / "Velkaro";
        if (c.existing) {
            fs::create_directories(folder);
            fs::permissions(folder, shared, fs::perm_options::replace);
        }
        ASSERT_TRUE(saveNewSettings(utf8Path(folder / "config.json"), Settings{})) << c.what;
        EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::all | fs::perms::sticky_bit), c.want) << c.what;
    }
}
#endif

TEST(Settings, LoadFailures) {
    testing::TempDir dir;
    EXPECT_FALSE(loadSettings(dir.file("missing.json")));
    for (const char* text : {"{", "[]", "{\"listen\": 5}", ""}) {
        std::ofstream(fsPath(dir.file("c.json"))) << text;
        EXPECT_FALSE(loadSettings(dir.file("c.json"))) << text;
    }
    std::ofstream(fsPath(dir.file("c.json"))) << R"({"LISTEN":"a:1","peers":[{"id":"p","addr":"h:1"}],"x":1})";
    auto c = loadSettings(dir.file("c.json"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->listen, "a:1");
    ASSERT_EQ(c->peers.size(), 1u);
    EXPECT_EQ(c->peers[0].addr, "h:1");
}

Settings full() {
    Settings s;
    s.listen = "0.0.0.0:7802";
    s.peer = "10.0.0.5:7802";
    s.localUI = "127.0.0.1:7999";  // not the program's to write back
    s.token = "tok";
    s.recvDir = "/r";
    s.autoFileMaxMB = 7;
    s.clipEnabled = true;
    s.peers = {peer::PeerTarget{.id = "p1", .name = "One", .addr = "10.0.0.5:7802", .token = "pt"}};
    s.activePeerID = "p1";
    s.hubURL = "https://hub";
    s.accountUser = "u";
    s.accountToken = "at";
    s.deviceID = "d";
    s.deviceName = "dn";
    s.easyTierBin = "/et";
    return s;
}

TEST(Settings, MergeSetsTheFourteenKeysAndKeepsTheRest) {
    auto file = json::parse(R"({"zeta":{"b":1,"a":[{"y":1,"x":2}]},"local_ui":"127.0.0.1:7803","peer":"old",)"
                            R"("account_user":"old","aardvark":true})")
                    .value();
    auto merged = mergeSettings(file, full());
    // A map: keys in ascending byte order at every depth, except the device
    // records, whose fields keep their order.
    EXPECT_EQ(json::encode(merged),
              R"({"aardvark":true,"account_token":"at","account_user":"u","active_peer_id":"p1",)"
              R"("auto_file_max_mb":7,"clip_enabled":true,"device_id":"d","device_name":"dn","easytier_bin":"/et",)"
              R"("hub_url":"https://hub","listen":"0.0.0.0:7802","local_ui":"127.0.0.1:7803","peer":"10.0.0.5:7802",)"
              R"("peers":[{"id":"p1","name":"One","addr":"10.0.0.5:7802","token":"pt"}],"recv_dir":"/r",)"
              R"("token":"tok","zeta":{"a":[{"x":2,"y":1}],"b":1}})");

    // Empty values are written too, the device list as an empty array.
    auto empty = mergeSettings(json::Value::object(), Settings{});
    EXPECT_EQ(empty.size(), 14u);
    EXPECT_EQ(empty["peers"], json::Value::array());
    EXPECT_EQ(empty["active_peer_id"], "");
    EXPECT_FALSE(empty.contains("local_ui"));
}

TEST(Settings, ReleaseKeyIsReadAndKeptAsTheFileHasIt) {
    testing::TempDir dir;
    const std::string path = dir.file("config.json");
    std::ofstream(fsPath(path)) << R"({"token":"tok","hub_url":"https://hub","hub_release_key":"S0VZ"})";
    auto loaded = loadSettings(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->hubReleaseKey, "S0VZ");
    EXPECT_EQ(toJSON(*loaded)["hub_release_key"], "S0VZ");
    EXPECT_FALSE(toJSON(Settings{}).contains("hub_release_key"));

    // A console save rewrites the keys the program changes; the release key
    // is not among them, whatever the record holds.
    Settings current = full();
    current.hubReleaseKey = "";
    ASSERT_TRUE(persistConfig(path, current));
    EXPECT_EQ(loadSettings(path)->hubReleaseKey, "S0VZ");
    current.hubReleaseKey = "T1RIRVI=";
    ASSERT_TRUE(persistConfig(path, current));
    EXPECT_EQ(loadSettings(path)->hubReleaseKey, "S0VZ");

    // A key learned at login goes into a file that holds none (or an empty one).
    for (const char* file : {R"({"token":"tok"})", R"({"token":"tok","hub_release_key":""})"}) {
        std::ofstream(fsPath(path)) << file;
        ASSERT_TRUE(persistConfig(path, current));
        EXPECT_EQ(loadSettings(path)->hubReleaseKey, "T1RIRVI=") << file;
    }
}

TEST(Settings, PersistConfigReadsMergesAndWrites) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        bool ok;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, true},
        {"blank file", std::string(" \n\t"), true},
        {"foreign keys", std::string(R"({"local_ui":"127.0.0.1:7803","extra":[1,2]})"), true},
        {"not JSON", std::string("{"), false},
        {"not an object", std::string("[1]"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + "/config.json");
        if (c.before) {
            fs::create_directories(fsPath(path).parent_path());
            std::ofstream(fsPath(path)) << *c.before;
        }
        auto st = persistConfig(path, full());
        EXPECT_EQ(bool(st), c.ok);
        if (!c.ok) {
            EXPECT_EQ(readFile(path).value(), *c.before);  // left as it was
            continue;
        }
        auto text = readFile(path).value();
        EXPECT_EQ(text.back(), '}');  // indented, no newline at the end
        auto back = loadSettings(path);
        ASSERT_TRUE(back) << back.error().message();
        Settings want = full();
        want.localUI = c.before && c.before->find("local_ui") != std::string::npos ? "127.0.0.1:7803" : "";
        EXPECT_EQ(*back, want);
        if (c.before && c.before->find("extra") != std::string::npos) {
            EXPECT_EQ(json::parse(text).value()["extra"], json::parse("[1,2]").value());
        }
#ifndef _WIN32
        EXPECT_EQ(fs::status(fsPath(path)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
}

TEST(Settings, StorePersistsOnlyWithAPath) {
    testing::TempDir dir;
    SettingsStore none(full(), "");
    EXPECT_TRUE(none.Persist(full()));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    SettingsStore store(full(), dir.file("config.json"));
    store.update([](Settings& s) { s.activePeerID = ""; });
    EXPECT_EQ(store.Snapshot().activePeerID, "");
    ASSERT_TRUE(store.Persist(store.Snapshot()));
    EXPECT_EQ(loadSettings(dir.file("config.json"))->activePeerID, "");
}

}  // namespace
}  // namespace wendaro::node
