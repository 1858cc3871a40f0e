// The Linux apply script, run for real by sh: it waits for the old process,
// copies all but the protected files, restarts the program with the old
// arguments and removes the staging folder and itself.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/strings.h"
#include "platform/update_script.h"
#include "net/http.h"
#include "update/update_fixture.h"

namespace wendaro::update {
namespace {

using testing::permsOf;
using testing::readBytes;
using testing::snapshotTree;
using testing::TempDir;
using testing::writeBytes;

class ShellScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(platform::UpdateScriptShell(), platform::ScriptShell::posixShell);
        install = dir.file("Bob's Apps");
        stage = dir.file("VelkaroUpdate_1");
        writeBytes(install + "/wendaro", "#!/bin/sh\n");
        writeBytes(install + "/config.json", "mine");
        writeBytes(install + "/lib/keep.so", "kept");
        writeBytes(stage + "/lib/new.so", "new lib");
        writeBytes(stage + "/plugins/deep/p.so", "plugin");
        writeBytes(stage + "/config.json", "theirs");
        writeBytes(stage + "/sub/Tunnels.JSON", "theirs");
        marker = dir.file("restarted.txt");
    }

    // The program to restart: records its arguments, whether the waited-for
    // process was gone, and what the install folder held by then.
    void writeRestartProgram(int waitedPid) { writeRestartProgram(waitedPid, install + "/wendaro"); }
    void writeRestartProgram(int waitedPid, const std::string& path) {
        writeBytes(path,
                   "#!/bin/sh\n"
                   "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo\n"
                   "  if kill -0 " + std::to_string(waitedPid) + " 2>/dev/null; then echo alive; else echo gone; fi\n"
                   "  cat " + shQuote(install + "/lib/new.so") + "; echo; } > " + shQuote(marker) + "\n");
        std::filesystem::permissions(fsPath(path), std::filesystem::perms::owner_all);
    }

    // Runs the script as the updater would leave it and waits for it.
    void run(const std::string& script, bool restarts = true) {
        const std::string path = dir.file("velkaro_apply_update_1.sh");
        ASSERT_TRUE(writeScriptFile(path, script, false));
        ASSERT_EQ(std::system(("/bin/sh " + shQuote(path)).c_str()), 0);
        EXPECT_FALSE(std::filesystem::exists(fsPath(path))) << "the script removes itself";
        // The restarted program runs in the background.
        for (int i = 0; restarts && i < 100 && readBytes(marker) == "<missing>"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    TempDir dir;
    std::string install, stage, marker;
};

TEST_F(ShellScriptTest, CopiesRestartsAndCleansUp) {
    // A process that is still running when the script starts.
    FILE* p = popen("sleep 0.7 >/dev/null 2>&1 & echo $!", "r");
    ASSERT_NE(p, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
    pclose(p);
    writeRestartProgram(pid);

    const std::vector<std::string> files = {"config.json", "lib/new.so", "missing.so", "plugins/deep/p.so",
                                            "sub/Tunnels.JSON"};
    const std::vector<std::string> args = {"-config", "/tmp/it's mine.json", "", "$HOME"};
    run(buildShellApplyScript(install, stage, install + "/wendaro", args, pid, files));

    EXPECT_EQ(readBytes(marker), "[-config][/tmp/it's mine.json][][$HOME]\ngone\nnew lib\n");
    auto tree = snapshotTree(install);
    tree.erase("wendaro");
    EXPECT_EQ(tree, (std::map<std::string, std::string>{{"config.json", "mine"},
                                                       {"lib/keep.so", "kept"},
                                                       {"lib/new.so", "new lib"},
                                                       {"plugins/deep/p.so", "plugin"}}));
    EXPECT_FALSE(std::filesystem::exists(fsPath(stage)));
}

TEST_F(ShellScriptTest, EmptyListStillRestartsAndCleansUp) {
    writeRestartProgram(999999999);
    run(buildShellApplyScript(install, stage, install + "/wendaro", {}, 999999999, {}));
    EXPECT_EQ(readBytes(marker), "\ngone\n\n");
    EXPECT_FALSE(std::filesystem::exists(fsPath(stage)));
    EXPECT_EQ(readBytes(install + "/config.json"), "mine");
}

TEST_F(ShellScriptTest, MissingProgramIsNotStarted) {
    std::filesystem::remove(fsPath(install + "/wendaro"));
    run(buildShellApplyScript(install, stage, install + "/wendaro", {}, 999999999, {"lib/new.so"}), false);
    EXPECT_EQ(readBytes(install + "/lib/new.so"), "new lib");
    EXPECT_EQ(readBytes(marker), "<missing>");
    EXPECT_FALSE(std::filesystem::exists(fsPath(stage)));
}

// A process running the installed program until the end of the test, so
// that the program file cannot be written (ETXTBSY).
class RunningProgram {
public:
    explicit RunningProgram(const std::string& program) {
        FILE* p = popen((shQuote(program) + " 30 >/dev/null 2>&1 & echo $!").c_str(), "r");
        if (!p) return;
        if (std::fscanf(p, "%d", &pid_) != 1) pid_ = 0;
        pclose(p);
        // Running once its executable is the program, not the shell that forked it.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        for (int i = 0; pid_ > 0 && i < 100; ++i) {
            std::error_code ec;
            if (std::filesystem::read_symlink(exe, ec) == fsPath(program)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = 0;
    }
    ~RunningProgram() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    bool running() const { return pid_ > 0; }

private:
    int pid_ = 0;
};

// cp writes into an installed file and so keeps its mode. A program still
// running cannot be written: cp -f recreates it, as it creates new files,
// with the staged file's mode. So a program staged executable starts again
// and a new tool staged executable stays one.
TEST_F(ShellScriptTest, RecreatedAndNewFilesTakeTheStagedMode) {
    testing::ScopedUmask mask(022);
    const std::string program = install + "/wendaro";
    std::filesystem::copy_file("/bin/sleep", fsPath(program), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(fsPath(program), static_cast<std::filesystem::perms>(0755));
    RunningProgram busy(program);
    ASSERT_TRUE(busy.running());
    struct stat before {};
    ASSERT_EQ(::stat(program.c_str(), &before), 0);

    writeRestartProgram(999999999, stage + "/wendaro");
    writeBytes(stage + "/bin/tool", "#!/bin/sh\n");
    writeBytes(install + "/lib/keep.so", "kept");
    writeBytes(stage + "/lib/keep.so", "replaced");
    for (const auto& [rel, mode] : {std::pair{"wendaro", 0755}, {"bin/tool", 0755}, {"lib/keep.so", 0644}})
        std::filesystem::permissions(fsPath(stage + "/" + rel), static_cast<std::filesystem::perms>(mode));
    std::filesystem::permissions(fsPath(install + "/lib/keep.so"), static_cast<std::filesystem::perms>(0600));

    run(buildShellApplyScript(install, stage, program, {}, 999999999, {"wendaro", "bin/tool", "lib/keep.so"}));
    EXPECT_EQ(readBytes(marker), "\ngone\n\n") << "the recreated program did not start";
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the program was written in place, not recreated";
    EXPECT_EQ(permsOf(program), 0755u);
    EXPECT_EQ(permsOf(install + "/bin/tool"), 0755u);
    EXPECT_EQ(readBytes(install + "/lib/keep.so"), "replaced");
    EXPECT_EQ(permsOf(install + "/lib/keep.so"), 0600u);
}

// The script's shell gets none of our descriptors: a listening socket it
// held would keep the restarted program from binding its address.
TEST(StartUpdateScript, ShellHoldsOnlyTheStandardStreams) {
    TempDir dir;
    auto listener = net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    const std::string out = dir.file("fds.txt");
    ASSERT_TRUE(platform::StartUpdateScript(
        "/bin/sh", {"-c", "ls -l /proc/$$/fd/ > " + shQuote(out + ".tmp") + " && mv " + shQuote(out + ".tmp") + " " +
                              shQuote(out)}));
    for (int i = 0; i < 100 && readBytes(out) == "<missing>"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string fds = readBytes(out);
    EXPECT_NE(fds.find(" 2 -> /dev/null"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

}  // namespace
}  // namespace wendaro::update
#endif  // the script runs on POSIX systems only
