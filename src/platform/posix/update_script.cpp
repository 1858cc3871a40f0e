#include "platform/update_script.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"
#include "core/strings.h"
#include "platform/posix/spawn_setup.h"

namespace wendaro::platform {

ScriptShell UpdateScriptShell() { return ScriptShell::posixShell; }

Status StartUpdateScript(const std::string& program, const std::vector<std::string>& args) {
    posix::SpawnSetup setup;
    // A session of its own (it outlives us and no terminal hang-up reaches
    // it), our signal settings reset, /dev/null for its streams, and none of
    // our other descriptors: a listening socket it kept open would stop the
    // restarted program from binding the same address.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    auto argv = posix::spawnArgv(program, args);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return fail(errnoError("exec: " + quoteGo(program), rc));
    // Reaped in the background so that no zombie stays while we run.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

int CurrentProcessID() { return static_cast<int>(getpid()); }

std::vector<std::string> OwnArguments() {
    // /proc/self/cmdline holds argv as NUL-terminated strings; read with a
    // bound all the same.
    constexpr std::size_t kLimit = 1 << 20;
    auto file = InFile::open("/proc/self/cmdline");
    if (!file) return {};
    std::string text;
    char buf[4096];
    while (text.size() < kLimit) {
        auto n = file->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        text.append(buf, *n);
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.emplace_back(text, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace wendaro::platform
