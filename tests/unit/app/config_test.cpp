#include "app/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/options.h"
#include "test_support.h"

namespace wendaro::app {
namespace {

namespace fs = std::filesystem;

TEST(Options, Parsing) {
    auto ok = parseOptions({"-listen", "1.2.3.4:5", "--ui=127.0.0.1:7900", "-no-tray", "-op=health", "rest", "-x"},
                           "/def/config.json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->options.listen, "1.2.3.4:5");
    EXPECT_EQ(ok->options.ui, "127.0.0.1:7900");
    EXPECT_EQ(ok->options.op, "health");
    EXPECT_TRUE(ok->options.noTray);
    EXPECT_EQ(ok->options.config, "/def/config.json");
    EXPECT_FALSE(ok->help);

    EXPECT_TRUE(parseOptions({"-h"}, "")->help);
    EXPECT_TRUE(parseOptions({"-help"}, "")->help);
    EXPECT_FALSE(parseOptions({"-no-tray=false"}, "")->options.noTray);
    EXPECT_EQ(parseOptions({"-text", "-dash"}, "")->options.text, "-dash");

    struct Bad {
        std::vector<std::string> args;
        const char* error;
    };
    for (const auto& b : std::vector<Bad>{{{"-bogus"}, "flag provided but not defined: -bogus"},
                                          {{"-config"}, "flag needs an argument: -config"},
                                          {{"-no-tray=maybe"}, "invalid boolean value \"maybe\" for -no-tray: parse error"},
                                          {{"---x"}, "bad flag syntax: ---x"}}) {
        auto r = parseOptions(b.args, "");
        ASSERT_FALSE(r) << b.error;
        EXPECT_EQ(r.error().message(), b.error);
    }
}

TEST(Options, UsageListsEveryHelpText) {
    std::string u = usage("wendaro", "/c/config.json");
    for (const char* text :
         {"  -config string\n    \tpath to config.json (default \"/c/config.json\")\n",
          "  -no-tray\n    \trun without tray/window loop (headless/test)\n",
          "  -op string\n    \toptional one-shot CLI op: push|pull|clip-get|clip-set|health\n",
          "  -ui string\n    \tlocalhost Web UI listen addr (default 127.0.0.1:7803)\n",
          "EasyTier listen addr (e.g. 10.144.144.2:7802)", "EasyTier peer addr (e.g. 10.144.144.19:7802)",
          "shared auth token", "directory for received files", "source path for push/pull",
          "destination dir for push/pull", "text for clip-set"})
        EXPECT_NE(u.find(text), std::string::npos) << text;
}

TEST(Config, FirstRunFileHasEightKeysInOrder) {
    testing::TempDir dir;
    fileConfig c;
    c.listen = "0.0.0.0:7802";
    c.localUI = "127.0.0.1:7803";
    c.token = "t";
    c.autoFileMaxMB = 100;
    c.clipEnabled = true;
    c.hubURL = "https://hub.example";
    std::string path = dir.file("Velkaro/config.json");
    ASSERT_TRUE(saveConfig(path, c));
    EXPECT_EQ(readFile(path).value(),
              "{\n  \"listen\": \"0.0.0.0:7802\",\n  \"peer\": \"\",\n  \"local_ui\": \"127.0.0.1:7803\",\n"
              "  \"token\": \"t\",\n  \"recv_dir\": \"\",\n  \"auto_file_max_mb\": 100,\n"
              "  \"clip_enabled\": true,\n  \"hub_url\": \"https://hub.example\"\n}");
#ifndef _WIN32
    EXPECT_EQ(fs::status(fsPath(path)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_FALSE(fs::exists(fsPath(path + ".tmp")));
    auto back = loadConfig(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->hubURL, "https://hub.example");
    EXPECT_TRUE(back->clipEnabled);
}

TEST(Config, LoadFailures) {
    testing::TempDir dir;
    EXPECT_FALSE(loadConfig(dir.file("missing.json")));
    for (const char* text : {"{", "[]", "{\"listen\": 5}", ""}) {
        std::ofstream(fsPath(dir.file("c.json"))) << text;
        EXPECT_FALSE(loadConfig(dir.file("c.json"))) << text;
    }
    std::ofstream(fsPath(dir.file("c.json"))) << R"({"LISTEN":"a:1","peers":[{"id":"p","addr":"h:1"}],"x":1})";
    auto c = loadConfig(dir.file("c.json"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->listen, "a:1");
    ASSERT_EQ(c->peers.size(), 1u);
    EXPECT_EQ(c->peers[0].addr, "h:1");
}

TEST(Config, SanitizeAndPort) {
    EXPECT_EQ(sanitizeMutexName("Velkaro_127.0.0.1:7803"), "Velkaro_127_0_0_1_7803");
    EXPECT_EQ(sanitizeMutexName("a中b"), "a_b");
    struct Case {
        const char* addr;
        const char* port;
    };
    for (const auto& c : std::vector<Case>{{"10.144.144.2:7802", "7802"},
                                           {":7802", "7802"},
                                           {"[::1]:80", "80"},
                                           {"host", ""},
                                           {"::1", ""},
                                           {"[::1]", ""}})
        EXPECT_EQ(portOf(c.addr), c.port) << c.addr;
}

TEST(Config, LogFileSizeRule) {
    testing::TempDir dir;
    for (std::size_t size : {std::size_t{2097152}, std::size_t{2097153}}) {
        std::string path = dir.file("wendaro.log");
        std::ofstream(fsPath(path), std::ios::binary) << std::string(size, 'x');
        auto logger = openLogFile(path);
        ASSERT_TRUE(logger->hasFile());
        logger->log("hello");
        logger->closeFile();
        auto text = readFile(path).value();
        bool kept = size == 2097152;
        EXPECT_EQ(text.size() > size, kept) << size;
        EXPECT_EQ(text.substr(text.size() - 6), "hello\n");
        // "YYYY/MM/DD HH:MM:SS hello"
        std::string line = text.substr(kept ? size : 0);
        EXPECT_EQ(line.size(), 26u) << line;
        EXPECT_EQ(line[4], '/');
        EXPECT_EQ(line[13], ':');
    }
}

TEST(Config, ListenWithRetryFallsBackToAllInterfaces) {
    Logger logger;
    auto l = listenWithRetry("192.0.2.1:0", std::chrono::milliseconds(0), logger);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->address().rfind("0.0.0.0:", 0), 0u) << l->address();
    auto none = listenWithRetry("192.0.2.1", std::chrono::milliseconds(0), logger);
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace wendaro::app
