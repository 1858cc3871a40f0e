// The X clipboard between two agents on two Xvfb displays of the
// benchmark's own, each the other's peer over loopback: the time from a
// text copy made on display A (our client takes the CLIPBOARD selection)
// to the moment the agent on B has taken B's selection with it, as XFixes
// reports it to a watcher on B. Beside it the reference: the same copy made
// by a client on B itself, timed to the same notice, the floor any agent
// works above. Runs itself in a network namespace with only loopback up.
//   x11_clip_bench [copies]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/x11/clipboard.h"
#include "platform/x11/connection.h"
#include "x_fixture.h"

namespace {

using namespace wendaro;
using namespace std::chrono_literals;

// Re-runs this program through scripts/offline unless loopback is the only
// interface already.
void isolate(char** argv) {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    std::vector<std::string> interfaces;
    for (int n = 0; std::getline(dev, line); ++n)
        if (n >= 2) {
            const auto name = line.substr(0, line.find(':'));
            interfaces.push_back(name.substr(name.find_first_not_of(' ')));
        }
    if (interfaces == std::vector<std::string>{"lo"}) return;
    std::fflush(stdout);
    const std::string offline = std::string(WENDARO_SOURCE_DIR) + "/scripts/offline";
    std::vector<char*> args{const_cast<char*>(offline.c_str())};
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    args.push_back(const_cast<char*>(self.c_str()));
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execv(offline.c_str(), args.data());
    std::perror("execv scripts/offline");
    std::exit(1);
}

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// An agent on one display, in a home folder of its own.
struct AgentOn {
    std::filesystem::path home;
    int port = freePort();
    std::unique_ptr<x11test::Child> proc;

    explicit AgentOn(const std::string& name) {
        home = std::filesystem::temp_directory_path() / fmt::format("wendaro-clip-bench-{}-{}", ::getpid(), name);
        std::filesystem::create_directories(home);
    }
    void start(const x11test::XServer& x, int peerPort) {
        auto env = x.clientEnvironment();
        std::erase_if(env, [](const std::string& e) { return e.starts_with("HOME="); });
        env.push_back("HOME=" + home.string());
        proc = std::make_unique<x11test::Child>(
            std::vector<std::string>{WENDARO_BIN, "-config", (home / "cfg" / "config.json").string(), "-listen",
                                     fmt::format("127.0.0.1:{}", port), "-ui", fmt::format("127.0.0.1:{}", freePort()),
                                     "-no-tray", "-token", "tok", "-peer", fmt::format("127.0.0.1:{}", peerPort)},
            env, true);
    }
    bool ready() {
        return proc->lineWhere([](const std::string& l) { return l.find("web ui listening on") != std::string::npos; },
                               15s)
            .has_value();
    }
    ~AgentOn() {
        proc.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
};

// Sees every change of the CLIPBOARD selection's owner on one display.
class OwnerWatch {
public:
    explicit OwnerWatch(const std::string& display) : c_(*platform::x11::Connect(display)) {
        xcb_connection_t* c = c_.get();
        free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        event_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_SELECTION_NOTIFY;
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, 0, w, c_.root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                          nullptr);
        xcb_xfixes_select_selection_input(c, w, platform::x11::internAtoms(c, {"CLIPBOARD"}).front(),
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        xcb_flush(c);
    }
    // Forgets the notices so far.
    void drain() {
        while (auto* e = xcb_poll_for_event(c_.get())) free(e);
    }
    // When the next change came, or nullopt after the timeout.
    std::optional<x11test::Clock::time_point> next(x11test::Clock::duration timeout) {
        const auto deadline = x11test::Clock::now() + timeout;
        for (;;) {
            while (auto* e = xcb_poll_for_event(c_.get())) {
                const bool owner = (e->response_type & 0x7F) == event_;
                free(e);
                if (owner) return x11test::Clock::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - x11test::Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{xcb_get_file_descriptor(c_.get()), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

private:
    platform::x11::Connection c_;
    std::uint8_t event_ = 0;
};

void report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-38s p50 %6.2f ms   p99 %6.2f ms   min %6.2f ms   max %6.2f ms   (%zu copies)\n", name, at(0.5),
                at(0.99), ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    isolate(argv);
    const int copies = argc > 1 ? std::atoi(argv[1]) : 200;
    x11test::XServer xa("640x480x24"), xb("640x480x24");
    if (xa.display().empty() || xb.display().empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    AgentOn a("a"), b("b");
    a.start(xa, b.port);
    b.start(xb, a.port);
    if (!a.ready() || !b.ready()) {
        std::fprintf(stderr, "the agents did not start\n");
        return 1;
    }
    auto onA = platform::x11::Clipboard::Open(xa.display());
    auto onB = platform::x11::Clipboard::Open(xb.display());
    if (!onA || !onB) {
        std::fprintf(stderr, "clipboard: %s\n", (onA ? onB.error() : onA.error()).message().c_str());
        return 1;
    }
    OwnerWatch watchB(xb.display());

    // Each copy: a new text, so that the echo guard lets every one through,
    // and time for B's own notice of its write to settle before the next.
    auto timed = [&](platform::x11::Clipboard& writer, int i) -> std::optional<double> {
        std::this_thread::sleep_for(30ms);
        watchB.drain();
        const auto start = x11test::Clock::now();
        if (!writer.WriteText(fmt::format("copy {} of the benchmark", i))) return std::nullopt;
        auto seen = watchB.next(5s);
        if (!seen) return std::nullopt;
        return std::chrono::duration<double, std::milli>(*seen - start).count();
    };
    std::vector<double> agents, reference;
    for (int i = 0; i < copies; ++i) {
        auto viaAgents = timed(**onA, i);
        auto local = timed(**onB, i);
        if (!viaAgents || !local) {
            std::fprintf(stderr, "copy %d never arrived\n", i);
            return 1;
        }
        agents.push_back(*viaAgents);
        reference.push_back(*local);
    }
    report("A's copy on B's clipboard (agents)", agents);
    report("B's own copy seen on B (reference)", reference);
    return 0;
}
