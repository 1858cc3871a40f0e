// Tunnel tests that need Linux: counting the process's threads and
// descriptors, a target that never answers a connection attempt, and iperf3.
#ifdef __linux__

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "loopback.h"
#include "platform/system.h"
#include "platform/posix/unique_fd.h"
#include "test_support.h"
#include "tunnel/manager.h"

namespace wendaro::tunnel {
namespace {

namespace fs = std::filesystem;
using platform::TcpSocket;
using testing::LoopbackServer;

std::size_t countEntries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

struct Usage {
    std::size_t threads, fds;
    bool operator==(const Usage&) const = default;
};
Usage usage() { return {countEntries("/proc/self/task"), countEntries("/proc/self/fd")}; }
std::ostream& operator<<(std::ostream& os, const Usage& u) { return os << u.threads << " threads, " << u.fds << " fds"; }

// Forwarding ends on the tunnel's threads a moment after the client sees it.
template <class F>
bool waitFor(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Threads and descriptors end a moment after the connections that held them.
bool settlesAt(const Usage& want, Usage& got) {
    for (int i = 0; i < 300; ++i) {
        got = usage();
        if (got == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A port whose accept queue is full, so a new connection attempt gets no
// answer and stays pending: a target that never replies.
class SilentPort {
public:
    SilentPort() : ln_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(ln_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(ln_.get(), 0), 0);
        EXPECT_EQ(::getsockname(ln_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        filler_ = testing::dialLocal(port_);  // fills the queue of one
    }
    int port() const { return port_; }

private:
    platform::posix::UniqueFd ln_;
    int port_ = 0;
    TcpSocket filler_;
};

class TunnelLinuxTest : public ::testing::Test {
protected:
    std::unique_ptr<TunnelManager> openEmpty() {
        std::ofstream(fsPath(dir.file("tunnels.json"))) << "[]";
        return TunnelManager::NewTunnelManager(dir.str(), "", logger);
    }
    static TunnelView viewOf(const TunnelManager& m, const std::string& id) {
        for (const auto& v : m.List())
            if (v.rule.id == id) return v;
        ADD_FAILURE() << "no rule " << id;
        return {};
    }

    testing::TempDir dir;
    LoggerPtr logger = std::make_shared<Logger>();
};

TEST_F(TunnelLinuxTest, ManyShortConnectionsLeaveNoThreadsOrDescriptorsBehind) {
    LoopbackServer target(LoopbackServer::echo);
    auto m = openEmpty();
    const Usage before = usage();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save({"s", "short", port, "127.0.0.1", target.port(), true}).second);
    for (int i = 0; i < 200; ++i) {
        TcpSocket c = testing::dialLocal(port);
        ASSERT_TRUE(c.writeAll("hi"));
        ASSERT_EQ(testing::readExactly(c, 2), "hi") << "connection " << i;
    }
    Usage got{};
    // While it listens: the accept thread and the listener, nothing else.
    EXPECT_TRUE(settlesAt({before.threads + 1, before.fds + 1}, got)) << got << " against " << before;
    EXPECT_EQ(viewOf(*m, "s").bytesTx, 400);
    EXPECT_EQ(viewOf(*m, "s").activeConns, 0);
    ASSERT_TRUE(m->Toggle("s", false));
    EXPECT_TRUE(settlesAt(before, got)) << got << " against " << before;
}

TEST_F(TunnelLinuxTest, StoppingWithOpenConnectionsJoinsEveryThread) {
    LoopbackServer target(LoopbackServer::echo);
    auto m = openEmpty();
    const Usage before = usage();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save({"o", "open", port, "127.0.0.1", target.port(), true}).second);
    // Open connections, idle in both directions: the target serves one of
    // them, the others wait in its queue, all with their copy threads.
    std::vector<TcpSocket> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(testing::dialLocal(port));
    ASSERT_TRUE(waitFor([&] { return viewOf(*m, "o").activeConns == 5; }));
    EXPECT_EQ(usage().threads, before.threads + 1 + 2 * 5);
    m->CloseAll();
    // CloseAll returned: every thread it started is gone at once.
    EXPECT_EQ(usage().threads, before.threads);
    for (auto& c : clients) EXPECT_EQ(testing::readToEnd(c), "");
}

TEST_F(TunnelLinuxTest, AClientThatClosedTowardsATargetThatNeverReadsIsReleased) {
    // The target takes the connection and neither reads nor writes. A little
    // data ends the client's direction at once. Writing on until the tunnel
    // stops reading leaves its write to the target stalled, with the client's
    // end of data waiting unread behind it (unless the kernel trickles the
    // rest into the target's window meanwhile and the direction ends after
    // all).
    struct Case {
        std::string name;
        bool stall;
    } cases[] = {{"the data fits the target's buffers", false}, {"the write to the target stalls", true}};
    const auto limit = std::chrono::milliseconds(400);
    const std::string piece(64 << 10, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::condition_variable cv;
        bool readNow = false;
        std::size_t targetRead = 0;
        LoopbackServer target([&](TcpSocket& s) {
            std::unique_lock lock(mu);
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return readNow; });
            targetRead = testing::readToEnd(s).size();
        });
        std::ofstream(fsPath(dir.file("tunnels.json"))) << "[]";
        auto m = TunnelManager::NewTunnelManager(dir.str(), "", logger, TunnelOptions{limit});
        const int port = testing::freePort();
        ASSERT_TRUE(m->Save({"c", "close", port, "127.0.0.1", target.port(), true}).second);
        const Usage listening = usage();
        std::size_t written = 0;
        {
            TcpSocket client = testing::dialLocal(port);
            const timeval deadline{5, 0};
            ::setsockopt(static_cast<int>(client.native()), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
            // A piece the tunnel does not read within a second: it has
            // stopped. The last piece still fits its receive buffer, so the
            // client's end of data reaches it.
            auto tunnelRead = [&] {
                for (int i = 0; i < 100; ++i) {
                    if (viewOf(*m, "c").bytesTx == static_cast<std::int64_t>(written)) return true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return false;
            };
            do {
                ASSERT_TRUE(client.writeAll(piece));
                written += piece.size();
            } while (c.stall && written < (64u << 20) && tunnelRead());
            ASSERT_LT(written, 64u << 20) << "the tunnel never stopped reading";
        }
        const auto closed = Clock::now();
        ASSERT_TRUE(waitFor([&] { return viewOf(*m, "c").activeConns == 1; }));
        ASSERT_TRUE(waitFor([&] { return viewOf(*m, "c").activeConns == 0; }));
        EXPECT_GE(Clock::now() - closed, limit);
        // Released: the tunnel's threads and both its sockets are gone; only
        // the target's own end of the connection is left.
        Usage got{};
        EXPECT_TRUE(settlesAt({listening.threads, listening.fds + 1}, got)) << got << " against " << listening;
        {
            std::lock_guard lock(mu);
            readNow = true;
        }
        cv.notify_all();
        target.stop();
        // What had not reached the target when the tunnel gave up is dropped.
        const auto tx = static_cast<std::size_t>(viewOf(*m, "c").bytesTx);
        if (c.stall) {
            EXPECT_LT(targetRead, written);
            EXPECT_LE(targetRead, tx);
        } else {
            EXPECT_EQ(targetRead, written);
            EXPECT_EQ(tx, written);
        }
    }
}

TEST_F(TunnelLinuxTest, PeerClosedSendingSeesTheEndBehindUnreadData) {
    auto ln = platform::TcpListener::listenLoopback(0);
    ASSERT_TRUE(ln);
    TcpSocket near = testing::dialLocal(ln->port());
    auto far = ln->accept();
    ASSERT_TRUE(far);
    ASSERT_TRUE(far->writeAll("unread"));
    EXPECT_FALSE(near.peerClosedSending());
    far->shutdownSend();
    EXPECT_TRUE(waitFor([&] { return near.peerClosedSending(); }));
    EXPECT_EQ(testing::readToEnd(near), "unread");
}

// The dial ends at its own time-out, at its Context's deadline, or when its
// Context is cancelled from another thread, whichever comes first.
TEST_F(TunnelLinuxTest, DialEndsAtItsTimeOutOrWithItsContext) {
    using namespace std::chrono_literals;
    SilentPort silent;
    const std::string address = "127.0.0.1:" + std::to_string(silent.port());
    struct Case {
        const char* name;
        Clock::duration timeout;
        Clock::duration ctxTimeout;  // zero: no deadline
        Clock::duration cancelAfter;  // zero: never cancelled
        ErrorKind kind;
        std::string message;
        Clock::duration atLeast;
    } cases[] = {
        {"own time-out", 300ms, {}, {}, ErrorKind::deadline, "dial tcp " + address + ": i/o timeout", 300ms},
        {"context deadline", 30s, 300ms, {}, ErrorKind::deadline, "context deadline exceeded", 300ms},
        {"cancelled", 30s, {}, 100ms, ErrorKind::cancelled, "context canceled", 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = c.ctxTimeout != Clock::duration{} ? Context::withTimeout(Context::background(), c.ctxTimeout)
                                                     : Context::withCancel(nullptr);
        std::thread canceller([&] {
            if (c.cancelAfter == Clock::duration{}) return;
            std::this_thread::sleep_for(c.cancelAfter);
            ctx->cancel();
        });
        auto start = Clock::now();
        auto s = platform::dialTcp(ctx, "127.0.0.1", silent.port(), c.timeout);
        auto took = Clock::now() - start;
        canceller.join();
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().is(c.kind)) << s.error().message();
        EXPECT_EQ(s.error().message(), c.message);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, 5s);
    }
}

TEST_F(TunnelLinuxTest, StoppingDuringAConnectionAttemptDoesNotWaitForIt) {
    SilentPort silent;
    auto m = openEmpty();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save({"d", "dial", port, "127.0.0.1", silent.port(), true}).second);
    TcpSocket c = testing::dialLocal(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the tunnel is dialling now
    EXPECT_EQ(viewOf(*m, "d").activeConns, 0);
    auto start = Clock::now();
    ASSERT_TRUE(m->Toggle("d", false));
    // Far less than the 8 s the connection attempt would be given.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(testing::readToEnd(c), "");
}

// iperf3 through a tunnel: the counters agree with the bytes iperf3 reports.
// Its control connection goes through the tunnel too and adds a few hundred
// bytes each way.
TEST_F(TunnelLinuxTest, Iperf3ThroughATunnelMatchesTheCounters) {
    const platform::SystemPtr system = platform::NewSystem();
    const std::string iperf = system->LookPath("iperf3");
    ASSERT_FALSE(iperf.empty()) << "iperf3 is needed (scripts/deps installs it)";
    const int serverPort = testing::freePort();
    auto ctx = Context::withCancel(Context::background());
    std::mutex mu;
    std::condition_variable cv;
    std::string serverOut;
    std::thread server([&] {
        auto sink = [&](std::string_view s) {
            std::lock_guard lock(mu);
            serverOut.append(s);
            cv.notify_all();
        };
        (void)system->RunCommand(ctx, {iperf, {"-s", "-p", std::to_string(serverPort), "--forceflush"}}, sink, sink);
    });
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return serverOut.find("Server listening") != std::string::npos; }))
            << serverOut;
    }
    auto m = openEmpty();
    const int port = testing::freePort();
    ASSERT_TRUE(m->Save({"i", "iperf", port, "127.0.0.1", serverPort, true}).second);

    struct Case {
        bool reverse;
    } cases[] = {{false}, {true}};
    std::int64_t tx0 = 0, rx0 = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reverse ? "reverse" : "forward");
        std::string out;
        std::vector<std::string> args = {"-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1", "-J"};
        if (c.reverse) args.push_back("-R");
        auto ran = system->RunCommand(
            Context::withTimeout(ctx, std::chrono::seconds(30)), {iperf, args},
            [&](std::string_view s) { out.append(s); }, [&](std::string_view s) { out.append(s); });
        ASSERT_TRUE(ran);
        ASSERT_EQ(ran->exitCode, 0) << out;
        auto report = json::parse(out);
        ASSERT_TRUE(report) << out;
        const std::int64_t sent = (*report)["end"]["sum_sent"]["bytes"].get<std::int64_t>();
        const std::int64_t received = (*report)["end"]["sum_received"]["bytes"].get<std::int64_t>();
        ASSERT_GT(sent, 1 << 20);
        ASSERT_TRUE(waitFor([&] { return viewOf(*m, "i").activeConns == 0; }));
        auto v = viewOf(*m, "i");
        const std::int64_t tx = v.bytesTx - tx0, rx = v.bytesRx - rx0;
        // Each direction carries the data stream's bytes plus the control
        // connection's. The counters lie between what the receiver took and
        // what the sender wrote: at the end the receiver closes, and bytes
        // still on their way are dropped on either side of the tunnel.
        const std::int64_t data = c.reverse ? rx : tx;
        const std::int64_t control = c.reverse ? tx : rx;
        EXPECT_GE(data, received);
        EXPECT_LE(data, sent + (16 << 10)) << "iperf3 sent " << sent;
        EXPECT_GT(control, 0);
        EXPECT_LT(control, 16 << 10);
        tx0 = v.bytesTx;
        rx0 = v.bytesRx;
    }
    ctx->cancel();
    server.join();
}

}  // namespace
}  // namespace wendaro::tunnel

#endif  // __linux__
