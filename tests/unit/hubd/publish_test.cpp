#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "hubd/options.h"
#include "hubd/publish.h"
#include "hubd/releases.h"
#include "hubd/server.h"
#include "hubd/store.h"
#include "platform/posix/file_lock.h"
#include "proto/release.h"
#include "core/timefmt.h"
#include "test_support.h"

namespace wendaro::hubd {
namespace {

namespace fs = std::filesystem;
using testing::listNames;

// A data folder and an installation folder to publish from.
class PublishTest : public ::testing::Test {
protected:
    void put(const std::string& rel, const std::string& data) {
        fs::path p = dir.path() / "build" / fsPath(rel);
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(writeFileAtomic(utf8Path(p), utf8Path(p) + ".tmp", data, false));
    }
    PublishRequest request(std::string version = "1.2.3", std::int64_t build = 4) {
        return PublishRequest{.dataDir = data(), .version = std::move(version), .build = build, .notes = "说明",
                              .folder = dir.file("build")};
    }
    std::string data() const { return dir.file("data"); }
    // The release key that publishing needs; returns its public key.
    std::string keygen() {
        EXPECT_TRUE(EnsureDataDir(data()));
        auto pub = CreateReleaseKey(data());
        EXPECT_TRUE(pub) << pub.error().message();
        return pub.value_or("");
    }
    std::string releases() const { return dir.file("data/releases"); }
    json::Value served() {
        Releases rel(releases(), ReleaseKeyFile(data()));
        auto m = rel.Manifest();
        EXPECT_TRUE(m) << m.error().message();
        return m && *m ? **m : json::Value();
    }
    // What "/downloads/desktop/<rel>" answers.
    testing::RecordingWriter download(const std::string& rel) {
        net::Request req;
        req.method = "GET";
        req.path = "/downloads/desktop/" + rel;
        testing::StringBody body("");
        req.body = &body;
        req.ctx = Context::background();
        testing::RecordingWriter w;
        Releases hub(releases());
        ServeReleaseDownload(hub, req, w);
        return w;
    }
    std::vector<std::string> publishedNames() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fsPath(PublishedDir(releases())), ec))
            names.push_back(utf8Path(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir dir;
};

TEST_F(PublishTest, KeygenWritesAnOwnerOnlyKeyOnceAndPrintsItsPublicKey) {
    ASSERT_TRUE(EnsureDataDir(data()));
    auto pub = CreateReleaseKey(data());
    ASSERT_TRUE(pub) << pub.error().message();
    std::string keyFile = ReleaseKeyFile(data());
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto pem = readFile(keyFile);
    ASSERT_TRUE(pem);
    EXPECT_EQ(*proto::ReleasePublicKey(*pem), *pub);

    auto again = CreateReleaseKey(data());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::exists));
    EXPECT_EQ(again.error().message(),
              "release key already exists, not replaced: " + keyFile + " (public key " + *pub + ")");
    EXPECT_EQ(*readFile(keyFile), *pem);
    // No temporary file is left beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(fsPath(data())), fs::directory_iterator()), 1);
}

TEST_F(PublishTest, PublishesSignedFilesThatTheServerListsAndServes) {
    const std::string pub = keygen();
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 3);
    const std::map<std::string, std::string> files = {
        {"wendaro", big}, {"lib/a b.so", "lib"}, {"lib/深/文件.txt", "deep"}, {"empty", ""}};
    for (const auto& [rel, content] : files) put(rel, content);
    put("config.json", "{}");
    put("lib/Tunnels.JSON", "[]");
    // Files with an execute bit carry their mode; the others none.
    const std::map<std::string, unsigned> modes = {{"wendaro", 0755}, {"lib/深/文件.txt", 0710}};
    for (const auto& [rel, mode] : modes)
        fs::permissions(dir.path() / "build" / fsPath(rel), static_cast<fs::perms>(mode));

    const std::int64_t before = unixMillis();
    auto done = PublishRelease(request());
    const std::int64_t after = unixMillis();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->files, files.size());
    EXPECT_EQ(done->bytes, static_cast<std::int64_t>(big.size() + 3 + 4));
    EXPECT_EQ(done->warnings, (std::vector<std::string>{"left out (updates never replace it): config.json",
                                                        "left out (updates never replace it): lib/Tunnels.JSON"}));

    json::Value d = served();
    EXPECT_EQ(d["version"], "1.2.3");
    EXPECT_EQ(d["build"], 4);
    EXPECT_EQ(d["notes"], "说明");
    EXPECT_TRUE(d["updated_at"].get<std::string>().ends_with("Z"));
    // Signed, with the time of signing inside what is signed.
    ASSERT_TRUE(proto::VerifyRelease(pub, d));
    EXPECT_GE(d["signed_at"].get<std::int64_t>(), before);
    EXPECT_LE(d["signed_at"].get<std::int64_t>(), after);
    ASSERT_EQ(d["files"].size(), files.size());
    for (const auto& f : d["files"]) {
        std::string rel = f["path"];
        ASSERT_TRUE(files.count(rel)) << rel;
        EXPECT_EQ(f["size"], files.at(rel).size()) << rel;
        EXPECT_EQ(f["sha256"], sha256Hex(files.at(rel))) << rel;
        EXPECT_EQ(f["url"], proto::ReleaseFileURL(rel));
        if (auto m = modes.find(rel); m != modes.end())
            EXPECT_EQ(f.value("mode", 0u), m->second) << rel;
        else
            EXPECT_FALSE(f.contains("mode")) << rel;
        auto w = download(rel);
        EXPECT_EQ(w.status, 200) << rel;
        EXPECT_EQ(w.body, files.at(rel)) << rel;
    }
    EXPECT_EQ(download("config.json").status, 404);

    // The object on disk is the one served, signature included.
    auto onDisk = readFile(joinPath(joinPath(PublishedDir(releases()), done->name), "desktop.json"));
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*json::parse(*onDisk), d);
    // Any change to what was signed is caught.
    d["files"][0]["size"] = 1;
    EXPECT_FALSE(proto::VerifyRelease(pub, d));
}

TEST_F(PublishTest, ANewReleaseReplacesTheOldOneWhole) {
    keygen();
    put("a.dll", "old a");
    put("gone.dll", "only in the first");
    auto first = PublishRelease(request("1.0.0", 1));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->warnings.empty());

    Releases hub(releases());  // one server across both releases, as a running hub
    ASSERT_EQ(hub.Manifest()->value()["version"], "1.0.0");

    fs::remove(dir.path() / "build" / "gone.dll");
    put("a.dll", "new a");
    auto second = PublishRelease(request("v1.1", 2));
    ASSERT_TRUE(second) << second.error().message();
    json::Value d = hub.Manifest()->value();
    EXPECT_EQ(d["version"], "v1.1");
    ASSERT_EQ(d["files"].size(), 1u);
    EXPECT_EQ(d["files"][0]["sha256"], sha256Hex("new a"));
    EXPECT_EQ(download("a.dll").body, "new a");
    EXPECT_EQ(download("gone.dll").status, 404);
    // The replaced release stays for downloads begun under it; the one before goes.
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{first->name, second->name}));
    auto third = PublishRelease(request("1.2", 3));
    ASSERT_TRUE(third);
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{second->name, third->name}));
    EXPECT_FALSE(fs::exists(fsPath(releases()) / "staging" / third->name));
}

// A release killed while staging leaves its copy behind; the next release
// clears it, unless another release is staging at that moment.
TEST_F(PublishTest, LeftoversOfADeadReleaseGoUnlessAnotherIsStaging) {
    using platform::posix::FileLock;
    keygen();
    put("app.exe", "v1");
    const fs::path staging = fsPath(releases()) / "staging";
    auto leave = [&](const std::string& name) {
        fs::create_directories(staging / name / "desktop");
        std::ofstream(staging / name / "desktop" / "app.exe") << "half";
    };

    leave("dead");
    auto first = PublishRelease(request("1.0", 1));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(fs::exists(staging)) << "the dead run's copy stayed";
    EXPECT_EQ(download("app.exe").body, "v1");

    // Another release holds the staging lock: its copy is not touched, and
    // publishing still goes through beside it.
    auto other = FileLock::acquire(utf8Path(fsPath(releases()) / "staging.lock"), FileLock::Mode::shared);
    ASSERT_TRUE(other) << other.error().message();
    leave("busy");
    put("app.exe", "v2");
    auto second = PublishRelease(request("2.0", 2));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(fs::exists(staging / "busy" / "desktop" / "app.exe"));
    EXPECT_EQ(download("app.exe").body, "v2");
}

TEST_F(PublishTest, RefusalsLeaveTheServedReleaseAsItWas) {
    keygen();
    put("app.exe", "v1");
    ASSERT_TRUE(PublishRelease(request()));
    json::Value before = served();
    auto names = publishedNames();

    struct Case {
        const char* what;
        std::function<void()> setUp;
        PublishRequest req;
    };
    auto base = [&] { return request("2.0.0", 9); };
    auto withFolder = [&](std::string folder) {
        auto r = base();
        r.folder = std::move(folder);
        return r;
    };
    auto reset = [&] {
        fs::remove_all(dir.path() / "build");
        put("app.exe", "v2");
    };
    const std::vector<Case> cases = {
        {"four numbers", reset, request("1.2.3.4", 9)},
        {"empty version", reset, request("", 9)},
        {"letters", reset, request("1.2-beta", 9)},
        {"build 0", reset, request("2.0.0", 0)},
        {"missing folder", reset, withFolder(dir.file("nowhere"))},
        {"a file, not a folder", reset, withFolder(dir.file("build/app.exe"))},
        {"empty folder", [&] { fs::remove_all(dir.path() / "build"); fs::create_directories(dir.path() / "build/sub"); },
         base()},
        {"only protected files", [&] { fs::remove_all(dir.path() / "build"); put("config.json", "{}"); }, base()},
        {"symlink", [&] { reset(); fs::create_symlink("/etc/passwd", dir.path() / "build/link"); }, base()},
        {"symlinked folder", [&] { reset(); fs::create_directory_symlink("/etc", dir.path() / "build/etc"); }, base()},
        {"fifo", [&] { reset(); ASSERT_EQ(::mkfifo(dir.file("build/pipe").c_str(), 0600), 0); }, base()},
        {"backslash", [&] { reset(); put("a\\b.dll", "x"); }, base()},
        {"colon", [&] { reset(); put("sub/c:x", "x"); }, base()},
        {"leading space", [&] { reset(); put(" lead.dll", "x"); }, base()},
    };
    for (const auto& c : cases) {
        c.setUp();
        auto r = PublishRelease(c.req);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(ErrorKind::invalidInput)) << c.what << ": " << r.error().message();
        EXPECT_EQ(served(), before) << c.what;
        EXPECT_EQ(publishedNames(), names) << c.what;
    }
    // A key that cannot be read stops the release instead of publishing unsigned.
    reset();
    ASSERT_TRUE(writeFileAtomic(ReleaseKeyFile(data()), ReleaseKeyFile(data()) + ".tmp", "not a key", true));
    auto r = PublishRelease(base());
    ASSERT_FALSE(r);
    EXPECT_EQ(served(), before);
    EXPECT_EQ(publishedNames(), names);
    // Nothing half-copied is left behind.
    EXPECT_TRUE(fs::is_empty(fsPath(releases()) / "staging"));

    // Without a key nothing is published: agents would refuse it.
    fs::remove(fsPath(ReleaseKeyFile(data())));
    auto unsignedRelease = PublishRelease(base());
    ASSERT_FALSE(unsignedRelease);
    EXPECT_TRUE(unsignedRelease.error().is(ErrorKind::notFound));
    EXPECT_EQ(unsignedRelease.error().message(),
              "no release key (" + ReleaseKeyFile(data()) + "): run \"wendaro-hub keygen -data " + data() +
                  "\" first; agents install signed releases only");
    EXPECT_EQ(served(), before);
    EXPECT_EQ(publishedNames(), names);
}

// The hub signs the published release again, so that agents, which refuse
// an old signature, keep taking it: only the signing time and the signature
// change, the file is replaced whole, and a server that read it before
// serves the new one.
TEST_F(PublishTest, ResignRenewsTheSignatureOfThePublishedRelease) {
    const std::string pub = keygen();
    put("app.exe", "v1");
    auto done = PublishRelease(request());
    ASSERT_TRUE(done) << done.error().message();
    Releases hub(releases(), ReleaseKeyFile(data()));
    const json::Value first = hub.Manifest()->value();
    const std::string file = joinPath(joinPath(PublishedDir(releases()), done->name), "desktop.json");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const auto later = std::chrono::system_clock::now() + std::chrono::hours(24);
    ASSERT_TRUE(hub.Resign(later));
    const json::Value again = hub.Manifest()->value();
    ASSERT_TRUE(proto::VerifyRelease(pub, again));
    EXPECT_EQ(again["signed_at"], unixMillis(later));
    EXPECT_NE(again["signature"], first["signature"]);
    json::Value rest = again, firstRest = first;
    for (auto* d : {&rest, &firstRest}) {
        d->erase("signed_at");
        d->erase("signature");
    }
    EXPECT_EQ(rest, firstRest);
    EXPECT_EQ(*json::parse(*readFile(file)), again);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file, moved into place
    EXPECT_EQ(listNames(utf8Path(fsPath(file).parent_path())), (std::vector<std::string>{"desktop", "desktop.json"}));

    // Without the key there is nothing to sign with; the release stays served.
    fs::remove(fsPath(ReleaseKeyFile(data())));
    ASSERT_TRUE(hub.Resign(later + std::chrono::hours(1)));
    EXPECT_EQ(hub.Manifest()->value(), again);
}

// A running hub signs its release once as it starts signing, then on every
// interval, until it is stopped.
TEST_F(PublishTest, TheHubSignsItsReleaseAgainUntilStopped) {
    const std::string pub = keygen();
    put("app.exe", "v1");
    ASSERT_TRUE(PublishRelease(request()));
    const auto signedAt = [&] { return served()["signed_at"].get<std::int64_t>(); };
    const std::int64_t published = signedAt();
    auto store = OpenSQLiteStore(dir.file("hub.db"));
    ASSERT_TRUE(store) << store.error().message();
    HubServer hub(**store, HubOptions{.releasesDir = releases(), .releaseKeyFile = ReleaseKeyFile(data())},
                  std::make_shared<Logger>());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // signing times are milliseconds
    hub.StartReleaseSigning(std::chrono::milliseconds(20));
    const std::int64_t atStart = signedAt();
    EXPECT_GT(atStart, published);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (signedAt() == atStart && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(signedAt(), atStart);
    EXPECT_TRUE(proto::VerifyRelease(pub, served()));
    hub.StopReleaseSigning();
    const json::Value stopped = served();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(served(), stopped);
}

// A release laid out by hand is signed on each request when the hub has a
// key; the key route answers the public key, or 404 without one.
TEST_F(PublishTest, HandLaidReleasesAreSignedAndTheKeyIsServed) {
    const auto keyReply = [&](Releases& rel) {
        net::Request req;
        req.method = "GET";
        req.path = "/api/releases/key";
        testing::StringBody body("");
        req.body = &body;
        req.ctx = Context::background();
        testing::RecordingWriter w;
        ServeReleaseKey(rel, req, w);
        return w;
    };
    fs::create_directories(fsPath(releases()) / "desktop");
    ASSERT_TRUE(writeFileAtomic(releases() + "/desktop/a.dll", releases() + "/t1", "a", false));
    ASSERT_TRUE(writeFileAtomic(releases() + "/desktop.json", releases() + "/t2", R"({"version":"2.0"})", false));
    Releases rel(releases(), ReleaseKeyFile(data()));
    auto none = keyReply(rel);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "{\"error\":\"Hub 未配置发布密钥\",\"ok\":false}\n");
    EXPECT_FALSE(rel.Manifest()->value().contains("signature"));

    const std::string pub = keygen();
    auto key = keyReply(rel);
    EXPECT_EQ(key.status, 200);
    EXPECT_EQ(key.body, "{\"ok\":true,\"public_key\":\"" + pub + "\"}\n");
    const std::int64_t before = unixMillis();
    json::Value d = rel.Manifest()->value();
    EXPECT_TRUE(proto::VerifyRelease(pub, d));
    EXPECT_GE(d["signed_at"].get<std::int64_t>(), before);
    EXPECT_EQ(d["files"][0]["sha256"], sha256Hex("a"));
}

TEST(ReleaseVersion, DottedNumbersWithAnOptionalV) {
    for (const char* ok : {"1", "1.2", "1.2.3", "v1.0.1", "10.20.300"}) EXPECT_TRUE(ValidReleaseVersion(ok)) << ok;
    for (const char* bad : {"", "v", "V1", "1.", ".1", "1..2", "1.2.3.4", " 1.2", "1.2 ", "1.x", "-1", "1234567890"})
        EXPECT_FALSE(ValidReleaseVersion(bad)) << bad;
}

TEST(HubCommandLine, ParsesKeygenAndRelease) {
    auto k = ParseHubCommandLine({"keygen", "-data", "/d"}, "/default");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->command, HubCommand::keygen);
    EXPECT_EQ(k->dataDir, "/d");

    auto r = ParseHubCommandLine({"release", "-data=/d", "-version", "v1.2", "--build", "7", "-notes", "n", "/build"},
                                 "/default");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->command, HubCommand::release);
    EXPECT_EQ(r->version, "v1.2");
    EXPECT_EQ(r->build, 7);
    EXPECT_EQ(r->notes, "n");
    EXPECT_EQ(r->folder, "/build");

    const std::vector<std::vector<std::string>> bad = {
        {"release", "-version", "1", "-build", "1"},
        {"release", "-build", "1", "/b"},
        {"release", "-version", "1", "/b"},
        {"release", "-version", "1", "-build", "0", "/b"},
        {"release", "-version", "1", "-build", "x", "/b"},
        {"release", "-version", "1", "-build", "1", "/b", "/c"},
        {"release", "-version", "1", "-build", "1", "-listen", "x:1", "/b"},
        {"keygen", "-version", "1"},
        {"keygen", "/b"},
        {"-version", "1"},
    };
    for (const auto& args : bad) {
        auto p = ParseHubCommandLine(args, "/default");
        ASSERT_FALSE(p) << args.size();
        EXPECT_TRUE(p.error().is(ErrorKind::invalidInput)) << p.error().message();
    }
}

}  // namespace
}  // namespace wendaro::hubd
