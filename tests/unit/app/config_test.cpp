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
          "destination dir for push/pull", "text for clip-set",
          "kept in console.key beside the config file\n(default \"/c", "console.key\"): send it as the X-Console-Key header",
          "/?key=<key>"})
        EXPECT_NE(u.find(text), std::string::npos) << text;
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
