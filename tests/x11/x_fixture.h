// What the X11 tests share: an Xvfb of their own on a free display (reached
// through its Unix socket only: -nolisten tcp), and real clients (xclip, xdotool, the Tk window of
// x_client.py) started with that display and nothing else of ours. The
// environment's DISPLAY is never read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace wendaro::x11test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A started program with its standard input and output on pipes; killed and
// reaped when the owner goes away.
class Child {
public:
    // Starts argv with the environment given (and nothing else); standard
    // error goes to the null device, or to standard output with mergeStderr.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool mergeStderr = false) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (mergeStderr)
            posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        else
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }

    // Writes all of data to the child's standard input and closes it.
    void feed(std::string_view data) {
        while (!data.empty() && in_ >= 0) {
            const ssize_t n = ::write(in_, data.data(), data.size());
            if (n <= 0) break;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        closeInput();
    }
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Reads output until the child closes it or the deadline passes.
    std::string readAll(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        std::string data;
        while (auto chunk = readSome(deadline)) data += *chunk;
        return data;
    }

    // The next line of output (without its line end), or nullopt at the
    // deadline or the end of the output.
    std::optional<std::string> line(Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return l;
            }
            auto chunk = readSome(deadline);
            if (!chunk) return std::nullopt;
            buffer_ += *chunk;
        }
    }

    // Lines until one satisfies want (returned), or nullopt.
    std::optional<std::string> lineWhere(const std::function<bool(const std::string&)>& want,
                                         Clock::duration timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto l = line(deadline - Clock::now());
            if (!l) return std::nullopt;
            if (want(*l)) return l;
        }
        return std::nullopt;
    }

    // Waits for the exit status (-1 at the deadline or on a signal).
    int wait(Clock::duration timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

private:
    std::optional<std::string> readSome(Clock::time_point deadline) {
        if (out_ < 0) return std::nullopt;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            return std::string(buf, static_cast<std::size_t>(n));
        }
    }

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// An Xvfb of the test's own, 24-bit, on a free display number. Tests run in
// network namespaces of their own, where another server's abstract socket
// is out of sight, so a number counts as free when no lock file holds it;
// numbers start at a random place, and a server that still loses the race
// for its number (it exits) makes way for the next one.
class XServer {
public:
    explicit XServer(std::string size = "1920x1080x24", std::vector<std::string> extra = {}) {
        std::random_device seed;
        int number = 100 + static_cast<int>(seed() % 800);
        for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt, ++number)
            if (!std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) start(number, size, extra);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer() { stop(); }

    // ":N", or "" when the server did not come up.
    const std::string& display() const { return display_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // The environment of a client of this server.
    std::vector<std::string> clientEnvironment() const {
        auto env = baseEnvironment();
        env.push_back("DISPLAY=" + display_);
        return env;
    }

    // Runs a client to its end, feeding it input; its output, or nullopt when
    // it failed or ran past the deadline.
    std::optional<std::string> run(const std::vector<std::string>& argv, std::string_view input = {},
                                   Clock::duration timeout = 20s) const {
        Child child(argv, clientEnvironment());
        if (!child.started()) return std::nullopt;
        child.feed(input);
        std::string out = child.readAll(timeout);
        if (child.wait(timeout) != 0) return std::nullopt;
        return out;
    }

private:
    // Starts Xvfb on :number; display_ is set once it accepts connections.
    void start(int number, const std::string& size, const std::vector<std::string>& extra) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-screen", "0", size,
                                      "-nolisten", "tcp"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const auto env = baseEnvironment();
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        // The number arrives once the server accepts connections; the pipe
        // closes without it when the server gives up.
        std::string reported;
        const auto deadline = Clock::now() + 20s;
        while (pid_ > 0 && Clock::now() < deadline && reported.find('\n') == std::string::npos) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(ready[0], buf, sizeof buf);
            if (n <= 0) break;
            reported.append(buf, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        if (reported.find('\n') != std::string::npos) {
            display_ = ":" + reported.substr(0, reported.find('\n'));
            return;
        }
        stop();
    }

    // PATH, HOME and a UTF-8 locale: what the clients need, and no display.
    static std::vector<std::string> baseEnvironment() {
        std::vector<std::string> env{"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
        for (const char* name : {"PATH", "HOME", "TMPDIR"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        return env;
    }

    int pid_ = -1;
    std::string display_;
};

// Polls cond every few milliseconds until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, Clock::duration timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

}  // namespace wendaro::x11test
