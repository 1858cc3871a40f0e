#include <gtest/gtest.h>

#include "hubd/options.h"
#include "hubd/releases.h"
#include "hubd/server.h"
#include "hubd/store.h"
#include "fake_system.h"
#include "test_support.h"

namespace wendaro::hubd {
namespace {

// The data folder without -data.
const std::string kDefaultData = "/default/hub";

TEST(HubCommandLine, TheDefaultDataFolderFollowsTheSystem) {
    testing::FakeSystem system;
    system.homeDir = "/home/u";
    system.env["XDG_DATA_HOME"] = "/xdg";
    EXPECT_EQ(DefaultHubDataDir(system), "/xdg/Velkaro/hub");
    system.env["XDG_DATA_HOME"] = std::nullopt;
    EXPECT_EQ(DefaultHubDataDir(system), "/home/u/.local/share/Velkaro/hub");
    EXPECT_NE(HubUsage("wendaro-hub", "/home/u/hub").find("(default /home/u/hub)"), std::string::npos);
}

TEST(HubCommandLine, ParsesEveryOption) {
    auto d = ParseHubCommandLine({}, kDefaultData);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->listen, "127.0.0.1:7900");
    EXPECT_EQ(d->dataDir, kDefaultData);
    EXPECT_EQ(d->command, HubCommand::serve);
    EXPECT_EQ(d->onlineWindow, std::chrono::milliseconds(75000));
    EXPECT_EQ(d->idleTimeout, std::chrono::seconds(60));
    EXPECT_EQ(d->headerTimeout, std::chrono::seconds(15));
    EXPECT_EQ(d->maxConns, 50000u);
    EXPECT_EQ(d->maxConnsPerAddr, 20000u);
    EXPECT_EQ(d->maxThreads, 256u);

    auto c = ParseHubCommandLine({"-listen", "0.0.0.0:80", "--data=/srv/hub", "-tls-cert", "c.pem", "-tls-key=k.pem",
                                  "-server-peer", "tcp://a:1", "-server-peer", " udp://b:2 ", "-online-window-ms",
                                  "500", "-idle-timeout", "120", "-header-timeout", "5", "-max-conns", "100000",
                                  "-max-conns-per-addr=100000", "--max-threads", "64"}, kDefaultData);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->listen, "0.0.0.0:80");
    EXPECT_EQ(c->dataDir, "/srv/hub");
    EXPECT_EQ(c->tlsCert, "c.pem");
    EXPECT_EQ(c->tlsKey, "k.pem");
    EXPECT_EQ(c->serverPeers, (std::vector<std::string>{"tcp://a:1", "udp://b:2"}));
    EXPECT_EQ(c->onlineWindow, std::chrono::milliseconds(500));
    EXPECT_EQ(c->idleTimeout, std::chrono::seconds(120));
    EXPECT_EQ(c->headerTimeout, std::chrono::seconds(5));
    EXPECT_EQ(c->maxConns, 100000u);
    EXPECT_EQ(c->maxConnsPerAddr, 100000u);
    EXPECT_EQ(c->maxThreads, 64u);

    auto inv = ParseHubCommandLine({"invite", "-data", "/d"}, kDefaultData);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, HubCommand::invite);
    EXPECT_EQ(inv->dataDir, "/d");
    EXPECT_TRUE(ParseHubCommandLine({"-h"}, kDefaultData)->help);

    auto rev = ParseHubCommandLine({"revoke", "-data", "/d", "-user", " alice "}, kDefaultData);
    ASSERT_TRUE(rev) << rev.error().message();
    EXPECT_EQ(rev->command, HubCommand::revoke);
    EXPECT_EQ(rev->user, "alice");
    EXPECT_EQ(rev->dataDir, "/d");
    EXPECT_TRUE(ParseHubCommandLine({"revoke", "-h"}, kDefaultData)->help);
    EXPECT_TRUE(d->db.empty());
    EXPECT_EQ(d->dbConns, 8);

    // The shared store, for serving and for the commands on accounts.
    for (auto args : std::vector<std::vector<std::string>>{{"-db", "host=/run/pg dbname=hub", "-db-conns=3"},
                                                           {"invite", "-db=host=/run/pg dbname=hub", "-db-conns", "3"},
                                                           {"revoke", "-user", "bob", "--db", "host=/run/pg dbname=hub",
                                                            "-db-conns", "3"}}) {
        auto withDB = ParseHubCommandLine(args, kDefaultData);
        ASSERT_TRUE(withDB) << withDB.error().message();
        EXPECT_EQ(withDB->db, "host=/run/pg dbname=hub");
        EXPECT_EQ(withDB->dbConns, 3);
    }
    auto mig = ParseHubCommandLine({"migrate", "-data", "/d", "-db", "dbname=hub"}, kDefaultData);
    ASSERT_TRUE(mig) << mig.error().message();
    EXPECT_EQ(mig->command, HubCommand::migrate);
    EXPECT_EQ((std::pair(mig->dataDir, mig->db)), (std::pair<std::string, std::string>("/d", "dbname=hub")));

    auto later = ParseHubCommandLine({"-time-offset-ms", "7776000000"}, kDefaultData);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->timeOffset, std::chrono::milliseconds(7776000000));
    EXPECT_EQ(d->timeOffset, std::chrono::milliseconds(0));
}

TEST(HubCommandLine, RefusesBadInput) {
    const std::vector<std::vector<std::string>> cases = {
        {"-nope", "x"},           {"-listen"},          {"stray"},
        {"-tls-cert", "c.pem"},   {"-tls-key", "k.pem"}, {"-online-window-ms", "0"},
        {"-online-window-ms", "5s"}, {"-server-peer", " "}, {"invite", "-listen", "x:1"},
        {"-data", ""},            {"revoke"},            {"revoke", "-user", " "},
        {"-user", "alice"},       {"invite", "-user", "alice"}, {"-time-offset-ms", "soon"},
        {"-db", " "},             {"-db-conns", "0"},    {"-db-conns", "many"},
        {"migrate", "-data", "/d"}, {"migrate", "-db", "dbname=hub", "-user", "alice"},
        {"-release-secret", ""},
        {"-idle-timeout", "0"},   {"-idle-timeout", "60s"}, {"invite", "-idle-timeout", "60"},
        {"-header-timeout", "-1"}, {"-max-conns", "0"},      {"-max-conns-per-addr", "lots"},
        {"-max-threads", "1e3"},   {"-max-conns", "99999999999"}, {"invite", "-max-conns", "10"},
    };
    for (const auto& args : cases) {
        auto r = ParseHubCommandLine(args, kDefaultData);
        ASSERT_FALSE(r) << args[0];
        EXPECT_TRUE(r.error().is(ErrorKind::invalidInput)) << args[0];
    }
}

TEST(BearerToken, TakesTheTokenOfABearerHeaderOnly) {
    struct Case {
        const char* header;
        const char* token;
    } cases[] = {{"Bearer abc", "abc"}, {"bearer  abc ", "abc"}, {"Basic abc", ""}, {"Bearer", ""}, {"", ""},
                 {"Bearerabc", ""}};
    for (const auto& c : cases) {
        net::Headers h;
        if (*c.header) h.set("Authorization", c.header);
        EXPECT_EQ(BearerToken(h), c.token) << c.header;
    }
}

TEST(HttpStatus, EachKindOfRefusalHasItsStatus) {
    struct Case {
        ErrorKind kind;
        int status;
    } cases[] = {
        {ErrorKind::invalidInput, 400}, {ErrorKind::unauthorized, 401}, {ErrorKind::permission, 403},
        {ErrorKind::notFound, 404},     {ErrorKind::exists, 409},       {ErrorKind::limited, 429},
        {ErrorKind::deadline, 503},     {ErrorKind::other, 500},        {ErrorKind::io, 500},
        {ErrorKind::peer, 500},         {ErrorKind::cancelled, 500},    {ErrorKind::unavailable, 503},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpStatus(c.kind), c.status) << static_cast<int>(c.kind);
}

TEST(Releases, ManifestRefusesAPackagePathAndSkipsUnsafeNames) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "desktop");
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop/ok.txt"), dir.file("t1"), "ok", false));
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop/tool"), dir.file("t0"), "#!/bin/sh\n", false));
    std::filesystem::permissions(dir.path() / "desktop" / "tool", static_cast<std::filesystem::perms>(0750));
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop/bad:name"), dir.file("t2"), "x", false));
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop/back\\slash"), dir.file("t3"), "x", false));
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop.json"), dir.file("t4"), R"({"version":"v2.0"})", false));
    auto store = OpenSQLiteStore(dir.file("hub.db"));
    ASSERT_TRUE(store) << store.error().message();
    Releases rel(**store, dir.str(), dir.file("release_secret"));
    auto m = rel.Manifest();
    ASSERT_TRUE(m) << m.error().message();
    const auto& files = m->value()["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], "ok.txt");
    EXPECT_EQ(files[0]["sha256"], sha256Hex("ok"));
    EXPECT_FALSE(files[0].contains("mode"));
    // An executable carries its mode.
    EXPECT_EQ(files[1]["path"], "tool");
    EXPECT_EQ(files[1]["mode"], 0750);
    EXPECT_EQ(m->value()["version"], "v2.0");
    EXPECT_FALSE(m->value().contains("build"));

    ASSERT_TRUE(writeFileAtomic(dir.file("desktop.json"), dir.file("t5"),
                                R"({"version":"2","package":"../hub.db"})", false));
    EXPECT_FALSE(rel.Manifest());
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop.json"), dir.file("t6"), R"({"version":"2","package":"gone.zip"})",
                                false));
    EXPECT_FALSE(rel.Manifest());
    // A changed file is hashed again.
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop.json"), dir.file("t7"), R"({"version":"2"})", false));
    ASSERT_TRUE(writeFileAtomic(dir.file("desktop/ok.txt"), dir.file("t8"), "changed!", false));
    EXPECT_EQ(rel.Manifest()->value()["files"][0]["sha256"], sha256Hex("changed!"));
}

}  // namespace
}  // namespace wendaro::hubd
