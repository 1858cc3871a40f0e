// Owned child processes on Linux.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/posix_system.h"
#include "platform/posix/spawn_setup.h"

extern char** environ;

namespace wendaro::platform {

namespace {

class PosixChild final : public ChildProcess {
public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}

    ~PosixChild() override {
        Kill();
        Wait();
    }

    int Pid() const override { return static_cast<int>(pid_); }

    int Wait() override {
        {
            std::lock_guard lock(mu_);
            if (reaped_) return exitCode_;
        }
        // Wait without reaping first: until `reaped_` is set the id still
        // belongs to the child (a zombie at worst), so Kill cannot hit
        // another process.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mu_);
        if (!reaped_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            reaped_ = true;
        }
        return exitCode_;
    }

    void Kill() override {
        std::lock_guard lock(mu_);
        // The child leads its group; what it started in the group goes too.
        // A child that left its group is still reached by its id.
        if (!reaped_ && ::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
    }

private:
    const pid_t pid_;
    std::mutex mu_;
    bool reaped_ = false;
    int exitCode_ = -1;
};


}  // namespace

Result<std::unique_ptr<ChildProcess>> posix::PosixSystem::StartChild(const ChildProcess::Command& cmd) {
    auto argv = posix::spawnArgv(cmd.program, cmd.args);

    posix::SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
    setup.closeInherited();

    pid_t pid = 0;
    int rc = posix_spawn(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) {
        if (!cmd.dir.empty() && ::access(cmd.dir.c_str(), F_OK) != 0)
            return fail(errnoError("chdir " + cmd.dir, errno));
        return fail(errnoError("fork/exec " + cmd.program, rc));
    }
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid));
}

std::string ExecutableFileName(const std::string& base) { return base; }

}  // namespace wendaro::platform
