// What a connection costs the server: a thread while a request is served and
// none while it waits for one, with clients that leave mid-request noticed
// by the server's one watcher thread; and the shut-down keeping its
// deadline with many connections open.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "net/http_wire.h"
#include "net/net_test_util.h"
#include "net/peer_watcher.h"
#include "net/server_park.h"

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;

// Threads of this process; -1 where the system does not list them.
int threadCount() {
#ifdef _WIN32
    return -1;
#else
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return ec ? -1 : n;
#endif
}

// The thread count once threads of earlier tests have finished ending.
int settledThreadCount() {
    int last = threadCount();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(25ms);
        int now = threadCount();
        if (now == last) return now;
        last = now;
    }
    return last;
}

template <class Pred>
bool eventually(Pred pred, Clock::duration limit = 3s) {
    auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Handlers that wait on their context and record how their requests ended,
// by path.
class Waiters {
public:
    // Waits until the request's context ends, release() is called or `wait`
    // has passed, then answers whether it was cancelled. A body, when sent, is
    // read first. Requests are told apart by their targets.
    Handler handler(Clock::duration wait) {
        return [this, wait](Request& req, ResponseWriter& w) {
            (void)req.body->readAll(1 << 20);
            {
                std::lock_guard lk(mu_);
                ++entered_;
            }
            cv_.notify_all();
            // Declared before the lock below: the registration's destructor
            // waits for a running callback, which takes the lock.
            auto woken = req.ctx->onDone([this] {
                std::lock_guard lk(mu_);
                cv_.notify_all();
            });
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, wait, [&] { return released_ || req.ctx->done(); });
            std::string how = req.ctx->done() ? req.ctx->err().message() : "served";
            ended_[req.target] = how;
            lk.unlock();
            cv_.notify_all();
            writeText(w, 200, how + "\n");
        };
    }
    // Lets every waiting handler answer.
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    bool waitEntered(int n, Clock::duration limit = 3s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return entered_ >= n; });
    }
    bool waitEnded(std::size_t n, Clock::duration limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return ended_.size() >= n; });
    }
    std::map<std::string, std::string> ended() {
        std::lock_guard lk(mu_);
        return ended_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool released_ = false;
    std::map<std::string, std::string> ended_;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

std::string post(const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'p');
}

// Many clients leave while their handlers run, some before the watcher has
// started looking at their sockets, some while it looks; each request is
// cancelled promptly, and those whose clients stay are served once released.
TEST(HttpConnections, ManyClientsLeavingMidHandlerCancelTheirRequests) {
    Waiters waiters;
    TestServer srv(waiters.handler(10s));
    constexpr int kLeaving = 24, kStaying = 8;
    std::vector<std::unique_ptr<RawConn>> leaving, staying;
    for (int i = 0; i < kLeaving; ++i) {
        auto target = "/leave" + std::to_string(i);
        leaving.push_back(std::make_unique<RawConn>(srv.port()));
        leaving.back()->send(i % 2 ? post(target) : get(target));
        if (i % 2) leaving.back().reset();  // gone before its handler starts
    }
    for (int i = 0; i < kStaying; ++i) {
        staying.push_back(std::make_unique<RawConn>(srv.port()));
        staying.back()->send(get("/stay" + std::to_string(i)));
    }
    ASSERT_TRUE(waiters.waitEntered(kLeaving + kStaying));
    std::this_thread::sleep_for(50ms);  // the watcher looks at every socket now
    auto start = Clock::now();
    leaving.clear();
    ASSERT_TRUE(waiters.waitEnded(kLeaving, 2s));
    EXPECT_LT(Clock::now() - start, 400ms);
    auto ended = waiters.ended();
    for (int i = 0; i < kLeaving; ++i) EXPECT_EQ(ended["/leave" + std::to_string(i)], "context canceled") << i;
    waiters.release();
    for (int i = 0; i < kStaying; ++i) {
        auto reply = staying[i]->readUntil("served\n");
        EXPECT_NE(reply.find("\r\n\r\nserved\n"), std::string::npos) << i << ": " << reply;
    }
}

// Connections running a handler cost one thread each; idle keep-alive
// connections cost none, whatever their number. The server adds one
// acceptor, one watcher and one thread waiting for the idle ones in all,
// and spare threads for a moment.
TEST(HttpConnections, ThreadsServeRequestsNotIdleConnections) {
    if (threadCount() < 0) GTEST_SKIP() << "no /proc/self/task here";
    timer::cancel(timer::schedule(Clock::now() + 1h, [] {}));  // the process-wide timer thread is running
    int base = settledThreadCount();
    Waiters waiters;
    Router router;
    router.handle("/idle", [](Request&, ResponseWriter& w) { writeText(w, 200, "ok\n"); });
    router.handle("/busy", waiters.handler(10s));
    auto srv = std::make_unique<TestServer>(router.handler());
    constexpr int kEach = 16;
    const auto spareLife = detail::ParkingLot::kSpareLife + 3s;
    std::vector<std::unique_ptr<RawConn>> idle, busy;
    for (int i = 0; i < kEach; ++i) {
        idle.push_back(std::make_unique<RawConn>(srv->port()));
        idle.back()->send(get("/idle"));
        ASSERT_NE(idle.back()->readUntil("ok\n").find("ok\n"), std::string::npos);
    }
    // Threads that served them leave once they have been spares for a while,
    // but one, which waits for them.
    EXPECT_TRUE(eventually([&] { return threadCount() - base <= 3; }, spareLife)) << threadCount() - base;
    for (int i = 0; i < kEach; ++i) {
        busy.push_back(std::make_unique<RawConn>(srv->port()));
        busy.back()->send(get("/busy?i=" + std::to_string(i)));
    }
    ASSERT_TRUE(waiters.waitEntered(kEach));
    std::this_thread::sleep_for(100ms);  // the watcher is looking at every busy one now
    int extra = threadCount() - base;
    EXPECT_GE(extra, kEach);
    EXPECT_LE(extra, kEach + 4) << "threads beside the acceptor, the watcher and those waiting";

    // A parked connection is served again.
    idle.front()->send(get("/idle"));
    EXPECT_NE(idle.front()->readUntil("ok\n").find("ok\n"), std::string::npos);

    busy.clear();
    ASSERT_TRUE(waiters.waitEnded(kEach, 2s));
    idle.clear();
    EXPECT_TRUE(eventually([&] { return threadCount() - base <= 3; }, spareLife)) << threadCount() - base;
    srv.reset();
    EXPECT_TRUE(eventually([&] { return threadCount() <= base; })) << threadCount() - base;
}

// Requests beyond the server's threads wait their turn rather than get a
// thread of their own, and are served once a thread is free.
TEST(HttpConnections, RequestsBeyondTheThreadsWaitTheirTurn) {
    Waiters waiters;
    ServerOptions opt;
    opt.maxThreads = 2;
    TestServer srv(waiters.handler(10s), opt);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 3; ++i) {
        conns.push_back(std::make_unique<RawConn>(srv.port()));
        conns.back()->send(get("/wait" + std::to_string(i)));
    }
    ASSERT_TRUE(waiters.waitEntered(2));
    EXPECT_FALSE(waiters.waitEntered(3, 300ms)) << "a third thread served a request";
    waiters.release();
    for (int i = 0; i < 3; ++i) EXPECT_NE(conns[i]->readUntil("served\n").find("served\n"), std::string::npos) << i;
    EXPECT_EQ(waiters.ended().size(), 3u);
}

// A shut-down with many connections in every state ends by its deadline:
// handlers waiting on their context, handlers blocked reading a body that
// never comes, idle keep-alive connections and headers still arriving.
TEST(HttpConnections, ShutdownWithManyConnectionsKeepsItsDeadline) {
    timer::cancel(timer::schedule(Clock::now() + 1h, [] {}));
    int base = settledThreadCount();
    Waiters waiters;
    auto srv = std::make_unique<TestServer>(waiters.handler(10s));
    constexpr int kEach = 12;
    std::vector<std::unique_ptr<RawConn>> conns;
    auto open = [&](const std::string& request) {
        conns.push_back(std::make_unique<RawConn>(srv->port()));
        conns.back()->send(request);
    };
    for (int i = 0; i < kEach; ++i) {
        open(get("/wait" + std::to_string(i)));
        open("POST /read" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nshort");
        open("GET /partial HTTP/1.1\r\n");
    }
    ASSERT_TRUE(waiters.waitEntered(kEach));
    std::this_thread::sleep_for(100ms);  // the body readers are blocked now
    auto start = Clock::now();
    auto st = srv->server().shutdown(Clock::now() + 400ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::deadline));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 800ms);
    ASSERT_TRUE(waiters.waitEnded(2 * kEach, 1s));
    for (const auto& [path, how] : waiters.ended()) EXPECT_EQ(how, "context canceled") << path;
    srv.reset();
    if (base >= 0) {
        EXPECT_TRUE(eventually([&] { return threadCount() <= base; })) << threadCount() - base;
    }
}

// The watcher on its own, on a loopback connection: what the client does,
// and whether the request's context ends for it.
TEST(PeerWatcher, TellsLeavingFromStaying) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    enum class Act { close, reset, halfClose, sendMore, sendMoreThenClose, closeAfterRemove };
    struct Case {
        const char* what;
        Act act;
        bool cancelled;
    } cases[] = {
        {"closes", Act::close, true},
        {"resets", Act::reset, true},
        {"stops sending", Act::halfClose, true},
        {"sends its next request", Act::sendMore, false},
        {"sends its next request, then closes", Act::sendMoreThenClose, false},
        {"closes once the request is no longer watched", Act::closeAfterRemove, false},
    };
    asio::io_context io;
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    detail::PeerWatcher watcher(5ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp::socket client(io);
        client.connect(acc.local_endpoint());
        detail::Wire wire(acc.accept());
        auto ctx = Context::withCancel(Context::background());
        auto id = watcher.add(wire, ctx);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(watcher.size(), 1u);
        std::this_thread::sleep_for(20ms);  // past the grace: the socket is polled
        boost::system::error_code ec;
        switch (c.act) {
            case Act::close:
                client.close();
                break;
            case Act::reset:
                client.set_option(asio::socket_base::linger(true, 0));
                client.close();
                break;
            case Act::halfClose:
                client.shutdown(tcp::socket::shutdown_send);
                break;
            case Act::sendMore:
                asio::write(client, asio::buffer("GET / HTTP/1.1\r\n", 16), ec);
                break;
            case Act::sendMoreThenClose:
                asio::write(client, asio::buffer("GET / HTTP/1.1\r\n", 16), ec);
                std::this_thread::sleep_for(20ms);
                client.close();
                break;
            case Act::closeAfterRemove:
                EXPECT_FALSE(watcher.remove(std::exchange(id, 0)));
                client.close();
                break;
        }
        if (c.cancelled) {
            EXPECT_TRUE(eventually([&] { return ctx->done(); }, 1s));
        } else {
            std::this_thread::sleep_for(150ms);
            EXPECT_FALSE(ctx->done());
        }
        if (id != 0) {
            EXPECT_EQ(watcher.remove(id), c.cancelled);
        }
        EXPECT_EQ(watcher.size(), 0u);
    }
}

}  // namespace
}  // namespace wendaro::net
