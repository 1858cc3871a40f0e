#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "hubd/options.h"
#include "hubd/publish.h"
#include "hubd/release_key.h"
#include "hubd/releases.h"
#include "hubd/server.h"
#include "hubd/store_kinds.h"
#include "proto/release.h"
#include "core/timefmt.h"
#include "test_support.h"

namespace wendaro::hubd {
namespace {

namespace fs = std::filesystem;
using testing::listNames;

// A store of either kind, a data folder (the release secret, the releases
// laid out by hand) and an installation folder to publish from.
class PublishTest : public StoreKindTest {
protected:
    void put(const std::string& rel, const std::string& data) {
        fs::path p = dir.path() / "build" / fsPath(rel);
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(writeFileAtomic(utf8Path(p), utf8Path(p) + ".tmp", data, false));
    }
    PublishRequest request(std::string version = "1.2.3", std::int64_t build = 4) {
        return PublishRequest{.version = std::move(version), .build = build, .notes = "说明",
                              .folder = dir.file("build"), .secretFile = secret(), .storeName = "the test store"};
    }
    std::string data() const { return dir.file("data"); }
    std::string secret() const { return DefaultReleaseSecretFile(data()); }
    std::string releases() const { return dir.file("data/releases"); }
    // The release key that publishing needs; returns its public key.
    std::string keygen() {
        EXPECT_TRUE(EnsureDataDir(data()));
        auto pub = CreateReleaseKey(*store, secret(), "the test store", 1);
        EXPECT_TRUE(pub) << pub.error().message();
        return pub.value_or("");
    }
    json::Value served() {
        Releases rel(*store, releases(), secret());
        auto m = rel.Manifest();
        EXPECT_TRUE(m) << m.error().message();
        return m && *m ? **m : json::Value();
    }
    // What "/downloads/desktop/<rel>" answers, with the request's headers.
    testing::RecordingWriter download(const std::string& rel, const net::Headers& headers = {}) {
        net::Request req;
        req.method = "GET";
        req.path = "/downloads/desktop/" + rel;
        req.headers = headers;
        testing::StringBody body("");
        req.body = &body;
        req.ctx = Context::background();
        testing::RecordingWriter w;
        Releases hub(*store, releases(), secret());
        ServeReleaseDownload(hub, req, w);
        return w;
    }
    std::vector<std::string> publishedNames() {
        std::vector<std::string> names;
        auto snap = store->Snapshot();
        EXPECT_TRUE(snap) << snap.error().message();
        if (snap)
            for (const auto& r : snap->releases) names.push_back(r.release.name);
        return names;
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, PublishTest, ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         StoreKindName);

TEST_P(PublishTest, KeygenStoresTheKeySealedOnceAndPrintsItsPublicKey) {
    ASSERT_TRUE(EnsureDataDir(data()));
    auto pub = CreateReleaseKey(*store, secret(), "the test store", 5);
    ASSERT_TRUE(pub) << pub.error().message();
    // The secret: owner-only, 32 random bytes as hex; nothing else beside it.
    struct stat st {};
    ASSERT_EQ(::stat(secret().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(secret())->size(), 65u);
    EXPECT_EQ(listNames(data()), (std::vector<std::string>{"release_secret"}));
    // The store holds the public key in the clear and the private one sealed.
    auto held = store->ReleaseKey();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->publicKey, *pub);
    EXPECT_EQ((*held)->sealedPem.find("PRIVATE KEY"), std::string::npos);
    auto pem = LoadReleaseKey(*store, secret());
    ASSERT_TRUE(pem && *pem) << (pem ? "none" : pem.error().message());
    EXPECT_EQ(*proto::ReleasePublicKey(**pem), *pub);

    auto again = CreateReleaseKey(*store, secret(), "the test store", 6);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::exists));
    EXPECT_EQ(again.error().message(), "release key already exists, not replaced: the test store (public key " + *pub + ")");
    EXPECT_EQ(store->ReleaseKey(), held);

    // Another hub given the wrong secret, or none, cannot sign with it.
    const std::string other = dir.file("other_secret");
    ASSERT_TRUE(EnsureReleaseSecret(other));
    struct Case {
        const char* what;
        std::string secretFile;
        ErrorKind kind;
    } cases[] = {{"another secret", other, ErrorKind::invalidInput},
                 {"no secret", dir.file("missing"), ErrorKind::notFound}};
    for (const auto& c : cases) {
        auto r = LoadReleaseKey(*store, c.secretFile);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(c.kind)) << c.what << ": " << r.error().message();
    }
}

TEST(ReleaseSecret, SealsOnlyForItsSecretAndKey) {
    const std::string secret(32, '\x07'), pem = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
    auto sealed = SealReleaseKey(secret, pem, "pub");
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(OpenReleaseKey(secret, *sealed, "pub"), pem);
    // Sealed twice, never the same bytes.
    EXPECT_NE(*SealReleaseKey(secret, pem, "pub"), *sealed);
    std::string flipped = *sealed;
    flipped[20] ^= 1;
    struct Case {
        const char* what;
        std::string secret;
        std::string sealed;
        std::string publicKey;
    } cases[] = {{"another secret", std::string(32, '\x08'), *sealed, "pub"},
                 {"another public key", secret, *sealed, "other"},
                 {"a changed byte", secret, flipped, "pub"},
                 {"cut short", secret, sealed->substr(0, 20), "pub"}};
    for (const auto& c : cases) {
        auto r = OpenReleaseKey(c.secret, c.sealed, c.publicKey);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(ErrorKind::invalidInput)) << c.what;
    }
    testing::TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("bad"), dir.file("t"), "not hex\n", true));
    EXPECT_TRUE(ReadReleaseSecret(dir.file("bad")).error().is(ErrorKind::invalidInput));
    // Made once; every later call reads the same.
    auto made = EnsureReleaseSecret(dir.file("s"));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(EnsureReleaseSecret(dir.file("s")), made);
    EXPECT_EQ(ReadReleaseSecret(dir.file("s")), made);
}

TEST_P(PublishTest, PublishesSignedFilesThatTheServerListsAndServes) {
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
    auto done = PublishRelease(*store, request());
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
        EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(files.at(rel).size())) << rel;
    }
    EXPECT_EQ(download("config.json").status, 404);

    // The manifest in the store is the one served, signature included.
    auto stored = store->Release(done->name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*json::parse(stored->manifest), d);
    EXPECT_EQ(stored->manifest, json::encodeIndent(d));
    // Any change to what was signed is caught.
    d["files"][0]["size"] = 1;
    EXPECT_FALSE(proto::VerifyRelease(pub, d));
}

// Ranges of a stored file, across its chunks, as resumed downloads ask.
TEST_P(PublishTest, RangesOfAStoredFileComeFromItsChunks) {
    keygen();
    std::string big(2 * kReleaseChunkBytes + 1000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 >> 2);
    put("app.bin", big);
    ASSERT_TRUE(PublishRelease(*store, request()));
    const std::int64_t c = kReleaseChunkBytes;
    const auto n = static_cast<std::int64_t>(big.size());
    struct Case {
        std::string range;
        int status;
        std::int64_t from, length;  // of the body, in big
    } cases[] = {
        {"bytes=0-99", 206, 0, 100},
        {"bytes=" + std::to_string(c - 10) + "-" + std::to_string(c + 9), 206, c - 10, 20},  // across two chunks
        {"bytes=" + std::to_string(c) + "-", 206, c, n - c},
        {"bytes=-500", 206, n - 500, 500},
        {"bytes=10-" + std::to_string(2 * c + 10), 206, 10, 2 * c + 1},  // three chunks
        {"bytes=" + std::to_string(n) + "-", 416, 0, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.range);
        net::Headers h;
        h.set("Range", k.range);
        auto w = download("app.bin", h);
        EXPECT_EQ(w.status, k.status);
        if (k.length < 0) continue;
        EXPECT_EQ(w.body, big.substr(static_cast<std::size_t>(k.from), static_cast<std::size_t>(k.length)));
        EXPECT_EQ(w.headers.get("Content-Range"), "bytes " + std::to_string(k.from) + "-" +
                                                      std::to_string(k.from + k.length - 1) + "/" + std::to_string(n));
    }
    // Two ranges at once, each part from its own chunk.
    net::Headers h;
    h.set("Range", "bytes=0-3," + std::to_string(c + 1) + "-" + std::to_string(c + 4));
    auto w = download("app.bin", h);
    EXPECT_EQ(w.status, 206);
    EXPECT_NE(w.body.find(big.substr(0, 4)), std::string::npos);
    EXPECT_NE(w.body.find(big.substr(static_cast<std::size_t>(c + 1), 4)), std::string::npos);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
}

// A download whose release goes away under it (two publishes later) fails
// its next read instead of giving other bytes.
TEST_P(PublishTest, AReaderOfARemovedReleaseFailsRatherThanGiveOtherBytes) {
    keygen();
    std::string big(2 * kReleaseChunkBytes, 'a');
    put("app.bin", big);
    auto first = PublishRelease(*store, request("1.0", 1));
    ASSERT_TRUE(first) << first.error().message();
    StoredReleaseReader reader(*store, first->name, "app.bin", static_cast<std::int64_t>(big.size()));
    std::string buf(1000, '\0');
    ASSERT_EQ(reader.read(buf.data(), buf.size()), 1000u);
    EXPECT_EQ(buf, big.substr(0, 1000));
    for (const char* v : {"2.0", "3.0"}) ASSERT_TRUE(PublishRelease(*store, request(v, 2)));
    ASSERT_TRUE(reader.seek(kReleaseChunkBytes));
    auto gone = reader.read(buf.data(), buf.size());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(ErrorKind::notFound)) << gone.error().message();
    // Reading past the end gives nothing; seeking past it is refused.
    ASSERT_TRUE(reader.seek(static_cast<std::int64_t>(big.size())));
    EXPECT_EQ(reader.read(buf.data(), buf.size()), 0u);
    EXPECT_FALSE(reader.seek(static_cast<std::int64_t>(big.size()) + 1));
}

TEST_P(PublishTest, ANewReleaseReplacesTheOldOneWhole) {
    keygen();
    put("a.dll", "old a");
    put("gone.dll", "only in the first");
    auto first = PublishRelease(*store, request("1.0.0", 1));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->warnings.empty());

    Releases hub(*store, releases(), secret());  // one server across both releases, as a running hub
    ASSERT_EQ(hub.Manifest()->value()["version"], "1.0.0");

    fs::remove(dir.path() / "build" / "gone.dll");
    put("a.dll", "new a");
    auto second = PublishRelease(*store, request("v1.1", 2));
    ASSERT_TRUE(second) << second.error().message();
    json::Value d = hub.Manifest()->value();
    EXPECT_EQ(d["version"], "v1.1");
    ASSERT_EQ(d["files"].size(), 1u);
    EXPECT_EQ(d["files"][0]["sha256"], sha256Hex("new a"));
    EXPECT_EQ(download("a.dll").body, "new a");
    EXPECT_EQ(download("gone.dll").status, 404);
    // The replaced release stays for downloads begun under it; the one before goes.
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{first->name, second->name}));
    auto third = PublishRelease(*store, request("1.2", 3));
    ASSERT_TRUE(third);
    EXPECT_EQ(publishedNames(), (std::vector<std::string>{second->name, third->name}));
}

// A store that fails half-way through a publish leaves the served release
// as it was. Here another process holds the SQLite file's write lock; the
// database's own faults are in the integration tests.
class SQLitePublishTest : public PublishTest {};
INSTANTIATE_TEST_SUITE_P(Stores, SQLitePublishTest, ::testing::Values(StoreKind::sqlite), StoreKindName);

TEST_P(SQLitePublishTest, AStoreFailingMidwayLeavesNothingPublished) {
    keygen();
    put("app.exe", "v1");
    ASSERT_TRUE(PublishRelease(*store, request("1.0", 1)));
    const json::Value before = served();
    const auto names = publishedNames();
    put("app.exe", "v2");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("hub.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto r = PublishRelease(*store, request("2.0", 2));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(served(), before);
    EXPECT_EQ(publishedNames(), names);
    EXPECT_EQ(download("app.exe").body, "v1");
}

TEST_P(PublishTest, RefusalsLeaveTheServedReleaseAsItWas) {
    keygen();
    put("app.exe", "v1");
    ASSERT_TRUE(PublishRelease(*store, request()));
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
        auto r = PublishRelease(*store, c.req);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(ErrorKind::invalidInput)) << c.what << ": " << r.error().message();
        EXPECT_EQ(served(), before) << c.what;
        EXPECT_EQ(publishedNames(), names) << c.what;
    }
    // A secret that does not open the key stops the release instead of
    // publishing unsigned.
    reset();
    auto wrongSecret = base();
    wrongSecret.secretFile = dir.file("other_secret");
    ASSERT_TRUE(EnsureReleaseSecret(wrongSecret.secretFile));
    auto r = PublishRelease(*store, wrongSecret);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::invalidInput)) << r.error().message();
    EXPECT_EQ(served(), before);
    EXPECT_EQ(publishedNames(), names);

    // Without a key nothing is published: agents would refuse it.
    testing::TempDir empty;
    auto keyless = OpenSQLiteStore(empty.file("hub.db"));
    ASSERT_TRUE(keyless);
    auto unsignedRelease = PublishRelease(**keyless, base());
    ASSERT_FALSE(unsignedRelease);
    EXPECT_TRUE(unsignedRelease.error().is(ErrorKind::notFound));
    EXPECT_EQ(unsignedRelease.error().message(),
              "no release key in the test store: run \"wendaro-hub keygen\" on the same store first; agents install "
              "signed releases only");
    EXPECT_EQ((*keyless)->Current().value(), std::optional<CurrentRelease>());
}

// The hub signs the published release again, so that agents, which refuse
// an old signature, keep taking it: only the signing time and the signature
// change, and a server that read it before serves the new one. Hubs sharing
// the store sign it once for a given time, never back to an older one.
TEST_P(PublishTest, ResignRenewsTheSignatureOfThePublishedRelease) {
    const std::string pub = keygen();
    put("app.exe", "v1");
    auto done = PublishRelease(*store, request());
    ASSERT_TRUE(done) << done.error().message();
    Releases hub(*store, releases(), secret());
    const json::Value first = hub.Manifest()->value();
    const std::int64_t revision = store->Current()->value().revision;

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
    EXPECT_EQ(*json::parse(store->Release(done->name)->manifest), again);
    EXPECT_EQ(store->Current()->value().revision, revision + 1);

    // A second hub of the store signing for the same time, or an earlier
    // one (its clock behind), leaves the signature as it is.
    auto otherStore = open();
    ASSERT_TRUE(otherStore);
    Releases other(*otherStore, releases(), secret());
    for (auto at : {later, later - std::chrono::minutes(5)}) {
        ASSERT_TRUE(other.Resign(at));
        EXPECT_EQ(other.Manifest()->value(), again);
        EXPECT_EQ(store->Current()->value().revision, revision + 1);
    }

    // A hub started without the secret has nothing to sign with: that is an
    // error to log, and the release stays served as it was.
    fs::remove(fsPath(secret()));
    Releases started(*store, releases(), secret());
    auto noSecret = started.Resign(later + std::chrono::hours(1));
    ASSERT_FALSE(noSecret);
    EXPECT_TRUE(noSecret.error().is(ErrorKind::notFound)) << noSecret.error().message();
    EXPECT_EQ(started.Manifest()->value(), again);
}

// A running hub signs its release once as it starts signing, then on every
// interval, until it is stopped.
TEST_P(PublishTest, TheHubSignsItsReleaseAgainUntilStopped) {
    const std::string pub = keygen();
    put("app.exe", "v1");
    ASSERT_TRUE(PublishRelease(*store, request()));
    const auto signedAt = [&] { return served()["signed_at"].get<std::int64_t>(); };
    const std::int64_t published = signedAt();
    HubServer hub(*store, HubOptions{.releasesDir = releases(), .releaseSecretFile = secret()},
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
// key; the key route answers the public key, or 404 without one. A release
// in the store wins over it.
TEST_P(PublishTest, HandLaidReleasesAreSignedAndTheKeyIsServed) {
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
    Releases rel(*store, releases(), secret());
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
    EXPECT_EQ(download("a.dll").body, "a");

    put("b.dll", "b");
    ASSERT_TRUE(PublishRelease(*store, request("3.0", 3)));
    EXPECT_EQ(rel.Manifest()->value()["version"], "3.0");
    EXPECT_EQ(download("a.dll").status, 404);
    EXPECT_EQ(download("b.dll").body, "b");
}

// What an older hub kept as files (releases/current.json, published/<name>/
// and release_key.pem) is taken into the store once and served as it was.
TEST_P(PublishTest, AnOlderHubsFileReleaseAndKeyAreImportedOnce) {
    auto key = proto::GenerateReleaseKey();
    ASSERT_TRUE(key);
    ASSERT_TRUE(EnsureDataDir(data()));
    ASSERT_TRUE(writeFileAtomic(joinPath(data(), "release_key.pem"), joinPath(data(), "t"), key->privatePem, true));
    const std::string name = "20250101T000000000000000Z-abcd1234";
    const fs::path folder = fsPath(releases()) / "published" / name;
    const std::map<std::string, std::string> files = {{"app.exe", std::string(kReleaseChunkBytes + 3, 'x')},
                                                      {"lib/深.dll", "dll"}};
    proto::ReleaseDesktop old{.Version = "1.0.1", .Build = 2, .UpdatedAt = "2025-01-01T00:00:00Z"};
    for (const auto& [rel, content] : files) {
        fs::create_directories((folder / "desktop" / fsPath(rel)).parent_path());
        ASSERT_TRUE(writeFileAtomic(utf8Path(folder / "desktop" / fsPath(rel)), utf8Path(folder / "t"), content, false));
        old.Files.push_back({.Path = rel, .Size = static_cast<std::int64_t>(content.size()), .SHA256 = sha256Hex(content),
                             .URL = proto::ReleaseFileURL(rel)});
    }
    json::Value desktop = proto::toJSON(old);
    ASSERT_TRUE(proto::SignReleaseAt(key->privatePem, desktop, std::chrono::system_clock::now()));
    const std::string manifest = json::encodeIndent(desktop);
    ASSERT_TRUE(writeFileAtomic(utf8Path(folder / "desktop.json"), utf8Path(folder / "t"), manifest, false));
    ASSERT_TRUE(writeFileAtomic(joinPath(releases(), "current.json"), joinPath(releases(), "t"),
                                "{\"release\":\"" + name + "\"}", false));

    auto notes = ImportFileReleases(*store, data(), secret());
    ASSERT_TRUE(notes) << notes.error().message();
    ASSERT_EQ(notes->size(), 2u);
    EXPECT_NE((*notes)[0].find("release_key.pem"), std::string::npos) << (*notes)[0];
    EXPECT_NE((*notes)[1].find(name), std::string::npos) << (*notes)[1];
    // Served as the older hub served it, byte for byte, and signed by its key.
    EXPECT_EQ(served(), desktop);
    EXPECT_EQ(store->Release(store->Current()->value().name)->manifest, manifest);
    for (const auto& [rel, content] : files) EXPECT_EQ(download(rel).body, content) << rel;
    EXPECT_EQ(Releases(*store, releases(), secret()).PublicKey(), key->publicKey);
    auto pem = LoadReleaseKey(*store, secret());
    ASSERT_TRUE(pem && *pem);
    EXPECT_EQ(**pem, key->privatePem);
    // Once: the files stay, unread.
    EXPECT_EQ(ImportFileReleases(*store, data(), secret()), std::vector<std::string>());
    EXPECT_TRUE(fs::exists(fsPath(joinPath(data(), "release_key.pem"))));
    EXPECT_EQ(publishedNames().size(), 1u);
}

TEST_P(PublishTest, AFileReleaseThatDoesNotMatchItsManifestIsNotImported) {
    const fs::path folder = fsPath(releases()) / "published" / "old";
    fs::create_directories(folder / "desktop");
    ASSERT_TRUE(writeFileAtomic(utf8Path(folder / "desktop" / "app.exe"), utf8Path(folder / "t"), "changed", false));
    proto::ReleaseDesktop old{.Version = "1.0"};
    old.Files.push_back({.Path = "app.exe", .Size = 7, .SHA256 = sha256Hex("original"), .URL = "x"});
    ASSERT_TRUE(writeFileAtomic(utf8Path(folder / "desktop.json"), utf8Path(folder / "t"),
                                json::encodeIndent(proto::toJSON(old)), false));
    ASSERT_TRUE(writeFileAtomic(joinPath(releases(), "current.json"), joinPath(releases(), "t"), R"({"release":"old"})",
                                false));
    auto notes = ImportFileReleases(*store, data(), secret());
    ASSERT_FALSE(notes);
    EXPECT_TRUE(notes.error().is(ErrorKind::invalidInput)) << notes.error().message();
    EXPECT_EQ(store->Current().value(), std::optional<CurrentRelease>());
    EXPECT_TRUE(publishedNames().empty());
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
    EXPECT_TRUE(k->releaseSecret.empty());

    auto r = ParseHubCommandLine({"release", "-data=/d", "-version", "v1.2", "--build", "7", "-notes", "n", "/build"},
                                 "/default");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->command, HubCommand::release);
    EXPECT_EQ(r->version, "v1.2");
    EXPECT_EQ(r->build, 7);
    EXPECT_EQ(r->notes, "n");
    EXPECT_EQ(r->folder, "/build");

    // Both reach the shared store too, with the secret given to every hub.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"keygen", "-db", "dbname=hub", "-release-secret", "/s"},
             {"release", "-db=dbname=hub", "--release-secret=/s", "-version", "1", "-build", "1", "/b"},
             {"-db", "dbname=hub", "-release-secret", "/s"}}) {
        auto p = ParseHubCommandLine(args, "/default");
        ASSERT_TRUE(p) << args[0] << ": " << p.error().message();
        EXPECT_EQ((std::pair(p->db, p->releaseSecret)), (std::pair<std::string, std::string>("dbname=hub", "/s")));
    }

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
        {"keygen", "-release-secret", " "},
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
