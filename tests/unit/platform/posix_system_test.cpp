// The Linux system: folders from the environment, and the starts of
// detached and owned children.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/files.h"
#include "platform/system.h"
#include "test_support.h"

namespace wendaro::platform {
namespace {

using wendaro::testing::ScopedEnv;

TEST(PosixSystem, FoldersFollowTheEnvironment) {
    auto system = NewSystem();
    struct Case {
        std::optional<std::string> home, xdgConfig;
        std::string wantHome, wantConfig;
    } cases[] = {
        {"/home/u", std::nullopt, "/home/u", "/home/u/.config/Velkaro/config.json"},
        {"/home/u", "/cfg", "/home/u", "/cfg/Velkaro/config.json"},
        {std::nullopt, std::nullopt, "/", "/.config/Velkaro/config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wantConfig);
        ScopedEnv home("HOME", c.home);
        ScopedEnv config("XDG_CONFIG_HOME", c.xdgConfig);
        EXPECT_EQ(system->HomeDir(), c.wantHome);
        EXPECT_EQ(system->DefaultConfigPath(), c.wantConfig);
        EXPECT_EQ(system->DefaultDataDir(), joinPath(c.wantHome, ".local/share/Velkaro"));
        const KnownDirs dirs = system->KnownFolders();
        EXPECT_EQ(dirs.desktop, joinPath(c.wantHome, "Desktop"));
        EXPECT_EQ(dirs.downloads, joinPath(c.wantHome, "Downloads"));
        EXPECT_EQ(dirs.documents, joinPath(c.wantHome, "Documents"));
    }
    EXPECT_EQ(system->OSName(), "linux");
    EXPECT_FALSE(system->HostName().empty());
}

TEST(PosixSystem, Starts) {
    auto system = NewSystem();
    wendaro::testing::TempDir dir;
    const std::string marker = dir.file("started");
    auto pid = system->StartDetached("/bin/sh", {"-c", "echo started > '" + marker + "'"});
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_GT(*pid, 0);
    std::string written;
    for (int i = 0; i < 250 && written.empty(); ++i) {
        written = readFile(marker).value_or("");
        if (written.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(written, "started\n");

    auto missing = system->StartDetached("wendaro-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("exec: \"wendaro-no-such-program\": "))
        << missing.error().message();

    auto child = system->StartChild({"/bin/sh", {"-c", "exit 4"}, dir.str()});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ((*child)->Wait(), 4);
    auto noDir = system->StartChild({"/bin/sh", {"-c", "exit 0"}, dir.file("nowhere")});
    ASSERT_FALSE(noDir);
    EXPECT_TRUE(noDir.error().message().starts_with("chdir " + dir.file("nowhere"))) << noDir.error().message();
}

}  // namespace
}  // namespace wendaro::platform

#endif  // !_WIN32
