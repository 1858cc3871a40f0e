// The names, folders, environment and detached starts of Linux, and the
// process-wide services of platform.h.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "core/strings.h"
#include "platform/apollo.h"
#include "platform/platform.h"
#include "platform/posix/posix_system.h"
#include "platform/posix/spawn_setup.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace wendaro::platform {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

namespace posix {

std::string PosixSystem::Getenv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
}

std::string PosixSystem::HostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::string PosixSystem::HomeDir() {
    std::string home = Getenv("HOME");
    return home.empty() ? "/" : home;
}

KnownDirs PosixSystem::KnownFolders() {
    std::string home = HomeDir();
    return {joinPath(home, "Desktop"), joinPath(home, "Downloads"), joinPath(home, "Documents")};
}

std::string PosixSystem::DefaultConfigPath() {
    std::string base = Getenv("XDG_CONFIG_HOME");
    if (base.empty()) base = joinPath(HomeDir(), ".config");
    return joinPath(joinPath(base, "Velkaro"), "config.json");
}

std::string PosixSystem::DefaultDataDir() {
    return joinPath(joinPath(joinPath(HomeDir(), ".local"), "share"), "Velkaro");
}

std::string PosixSystem::ExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string PosixSystem::ArchName() {
    struct utsname u {};
    if (uname(&u) != 0) return "";
    std::string m = u.machine;
    if (m == "x86_64") return "amd64";
    if (m == "aarch64") return "arm64";
    if (m == "i386" || m == "i686") return "386";
    if (m.rfind("armv", 0) == 0) return "arm";
    return m;
}

std::string PosixSystem::LookPath(const std::string& program) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) return executable(program) ? program : "";
    for (const auto& dir : split(Getenv("PATH"), ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (executable(candidate)) return candidate;
    }
    return "";
}

bool PosixSystem::ApolloInstalled() {
    return ApolloInstalledWith(
        "sunshine", [this](const std::string& p) { return LookPath(p); },
        [this](const std::string& n) { return Getenv(n); });
}

Result<int> startDetached(const std::string& program, const std::vector<std::string>& args) {
    auto argv = spawnArgv(program, args);
    SpawnSetup setup;
    // A session of its own: the child outlives us and gets none of our
    // signals, nor our terminal's hang-up.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    setup.closeInherited();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return fail(errnoError("exec: " + quoteGo(program), rc));
    // Reap it in the background so no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return static_cast<int>(pid);
}

// Linux has no console windows to show or hide.
Result<int> PosixSystem::StartDetached(const std::string& program, const std::vector<std::string>& args, Console) {
    return startDetached(program, args);
}

void PosixSystem::OpenBrowser(const std::string& url) {
    for (const char* browser : {"chromium", "google-chrome", "chromium-browser"}) {
        if (LookPath(browser).empty()) continue;
        if (startDetached(browser, {"--app=" + url, "--window-size=1180,760"})) return;
    }
    (void)startDetached("xdg-open", {url});
}

Status PosixSystem::OpenFolder(const std::string& path) {
    if (auto pid = startDetached("xdg-open", {path}); !pid) return fail(pid.error());
    return {};
}

}  // namespace posix

SystemPtr NewSystem() { return std::make_shared<posix::PosixSystem>(); }

namespace {

// Holds the bound socket, and with it the name, until destruction.
class SocketGuard : public InstanceGuard {
public:
    explicit SocketGuard(posix::UniqueFd fd) : fd_(std::move(fd)) {}

private:
    posix::UniqueFd fd_;
};

}  // namespace

Result<InstanceResult> AcquireSingleInstance(const std::string& name) {
    // An abstract Unix socket: the kernel releases the name when the process
    // ends, however it ends.
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errnoError("single instance", errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = std::min(name.size(), sizeof addr.sun_path - 2);
    std::memcpy(addr.sun_path + 1, name.data(), len);
    socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        if (errno == EADDRINUSE) return InstanceResult{nullptr, true};
        return fail(errnoError("single instance", errno));
    }
    return InstanceResult{std::make_unique<SocketGuard>(std::move(fd)), false};
}

void WatchTerminationSignals(std::function<void()> onSignal) {
    // Block the signals in every thread (threads inherit the mask) and take
    // them synchronously on a watcher thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onSignal = std::move(onSignal)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) onSignal();
        }
    }).detach();
}

}  // namespace wendaro::platform
