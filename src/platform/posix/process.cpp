// Commands run to completion on Linux: posix_spawn into a process group of
// the child's own, both output pipes drained by poll on the calling thread,
// and the whole group killed when the context ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/strings.h"
#include "platform/posix/posix_system.h"
#include "platform/posix/spawn_setup.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace wendaro::platform::posix {

namespace {

// Once the tree is killed, a process that left the group (setsid) may still
// hold the pipes; reading stops this long after the kill.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
    Pipe p;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return p;
}


// Kills the child's process group once, and only while the leader has not
// been reaped, so that a recycled id is never hit.
struct Killer {
    std::mutex mu;
    pid_t pgid = 0;
    bool reaped = false;
    bool killed = false;
    int wake = -1;

    void kill() {
        std::lock_guard lock(mu);
        if (reaped || killed) return;
        ::kill(-pgid, SIGKILL);
        killed = true;
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

}  // namespace

Result<RunOutcome> PosixSystem::RunCommand(const ContextPtr& ctx, const Command& cmd, const OutputSink& out,
                                           const OutputSink& err) {
    auto outPipe = makePipe();
    if (!outPipe) return fail(outPipe.error());
    auto errPipe = makePipe();
    if (!errPipe) return fail(errPipe.error());
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return fail(errnoError("eventfd", errno));

    auto argv = spawnArgv(cmd.program, cmd.args);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, outPipe->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errPipe->write.get(), 2);
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
    setup.closeInherited();

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    outPipe->write.reset();
    errPipe->write.reset();
    if (rc != 0) {
        if (!cmd.dir.empty() && ::access(cmd.dir.c_str(), F_OK) != 0)
            return fail(errnoError("chdir " + cmd.dir, errno));
        return fail(errnoError("exec: " + quoteGo(cmd.program), rc));
    }

    Killer killer;
    killer.pgid = pid;
    killer.wake = wake.get();
    auto registration = ctx->onDone([&killer] { killer.kill(); });

    // Both pipes on this thread: poll tells which one has data.
    struct Stream {
        int fd;
        const OutputSink* sink;
        bool open = true;
    } streams[2] = {{outPipe->read.get(), &out}, {errPipe->read.get(), &err}};
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    char buf[65536];
    while (streams[0].open || streams[1].open) {
        pollfd fds[3];
        nfds_t n = 0;
        Stream* which[2] = {};
        for (auto& s : streams) {
            if (!s.open) continue;
            which[n] = &s;
            fds[n++] = {s.fd, POLLIN, 0};
        }
        const nfds_t wakeIndex = n;
        fds[n++] = {wake.get(), POLLIN, 0};
        int timeoutMs = -1;
        if (giveUpAt) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*giveUpAt -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeoutMs = static_cast<int>(left.count());
        }
        int ready = ::poll(fds, n, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[wakeIndex].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake.get(), &count, sizeof count);
            if (!giveUpAt) giveUpAt = std::chrono::steady_clock::now() + kDrainAfterKill;
        }
        for (nfds_t i = 0; i < wakeIndex; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(which[i]->fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                which[i]->open = false;
                continue;
            }
            (*which[i]->sink)(std::string_view(buf, static_cast<std::size_t>(got)));
        }
    }

    // Wait without reaping first, so that the kill above can never hit a
    // recycled process id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(killer.mu);
        killer.reaped = true;
    }
    registration.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunOutcome outcome;
    outcome.killed = killer.killed;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace wendaro::platform::posix
