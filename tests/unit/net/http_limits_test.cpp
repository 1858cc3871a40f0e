// The server against clients that try to exhaust it: header size and field
// limits, bodies nobody reads, broken chunking, connection caps and a
// shut-down with a request that never ends.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "core/files.h"
#include "net/net_test_util.h"
#include "net/seekable_file.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestServer;

void ok(Request&, ResponseWriter& w) { writeText(w, 200, "ok"); }

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(HttpLimits, HeaderSizeAndFieldCount) {
    TestServer srv(ok);
    ServerOptions defaults;
    auto fields = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
        return s;
    };
    struct Case {
        const char* what;
        std::string extra;  // fields after Host and Connection
        const char* status;
    };
    const Case cases[] = {
        {"fields up to the limit", fields(defaults.maxHeaderFields - 2), "HTTP/1.1 200 OK"},
        {"one field too many", fields(defaults.maxHeaderFields - 1), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"many tiny fields", fields(20000), "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a large field within the size", "X-Big: " + std::string(defaults.maxHeaderBytes - 200, 'a') + "\r\n",
         "HTTP/1.1 200 OK"},
        // A field over 64 KiB used to drop the connection without a word.
        {"a field over 64 KiB", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConn conn(srv.port());
        conn.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.extra + "\r\n");
        auto out = conn.readToClose();
        EXPECT_EQ(statusLine(out), c.status);
    }
}

// A handler that answers without reading the body (401, say) is never held
// up by a client sending it slowly.
TEST(HttpLimits, UnreadBodyIsNotWaitedFor) {
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 401, "unauthorized"); });
    RawConn slow(srv.port());
    auto start = Clock::now();
    slow.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab");
    auto reply = slow.readUntil("unauthorized", 2s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_LT(Clock::now() - start, 1s);
    // The server lingers only briefly for what the client still sends.
    slow.send("cd");
    bool closed = false;
    slow.readToClose(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 2s);

    // A body that came with its header is skipped and the connection kept.
    RawConn quick(srv.port());
    quick.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
               "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto both = quick.readToClose();
    EXPECT_EQ(statusLine(both), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(both.find("HTTP/1.1 401", 10), std::string::npos) << both;
}

// Broken chunk framing is the client's fault: 400, whatever the handler
// made of its failed read, and the connection closes.
TEST(HttpLimits, MalformedChunkedBodyGets400) {
    const char* bodies[] = {
        "3\r\nabc\r\nzz\r\n",        // not a size
        "3\r\nabcX\r\n0\r\n\r\n",    // no CRLF after the data
        "fffffffffffffffff\r\n",     // size too long
    };
    for (const char* b : bodies) {
        SCOPED_TRACE(b);
        std::promise<bool> failedRead;
        TestServer srv([&](Request& req, ResponseWriter& w) {
            auto r = req.body->readAll(1 << 20);
            failedRead.set_value(!r && r.error().is(ErrorKind::invalidInput));
            writeText(w, 500, "read failed");
        });
        RawConn c(srv.port());
        c.send(std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") + b);
        bool closed = false;
        auto out = c.readToClose(3s, &closed);
        EXPECT_EQ(statusLine(out), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(failedRead.get_future().get());
    }
}

// A raw client socket bound to a chosen loopback address, so that tests can
// play several hosts.
// A connection from a chosen local address; reading reports "(open)" when
// the server kept it past the limit.
class From : public RawConn {
public:
    From(const char* addr, std::uint16_t port) : RawConn(port, addr) {}
    std::string readToClose(std::chrono::milliseconds limit) {
        bool closed = false;
        std::string out = RawConn::readToClose(limit, &closed);
        return closed ? out : "(open)";
    }
};

// A handler that holds every request until opened, counting them.
struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};

    Handler handler(bool reply = true) {
        return [this, reply](Request&, ResponseWriter& w) {
            ++entered;
            released.wait();
            if (reply) writeText(w, 200, "done");
        };
    }
    void waitEntered() {
        while (entered == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void open() { release.set_value(); }
};

const char* kGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST(HttpLimits, ConnectionCapsCloseIdleConnectionsFirst) {
    ServerOptions opt;
    opt.maxConns = 3;
    opt.maxConnsPerAddr = 2;
    TestServer srv(ok, opt);
    auto settle = [] { std::this_thread::sleep_for(150ms); };

    // One address at its share: its oldest idle connection makes room.
    auto a1 = std::make_unique<From>("127.0.0.1", srv.port());
    settle();
    auto a2 = std::make_unique<From>("127.0.0.1", srv.port());
    settle();
    From a3("127.0.0.1", srv.port());
    a3.send(kGet);
    EXPECT_EQ(statusLine(a3.readToClose(3s)), "HTTP/1.1 200 OK");
    EXPECT_EQ(a1->readToClose(1s), "");        // closed for a3
    EXPECT_EQ(a2->readToClose(300ms), "(open)");  // still served

    // All in all: another address takes the place of the oldest idle one.
    a1 = std::make_unique<From>("127.0.0.1", srv.port());  // closes nothing: a3 has gone
    settle();
    auto b1 = std::make_unique<From>("127.0.0.2", srv.port());
    settle();
    From b2("127.0.0.2", srv.port());
    b2.send(kGet);
    EXPECT_EQ(statusLine(b2.readToClose(3s)), "HTTP/1.1 200 OK");
    EXPECT_EQ(a2->readToClose(1s), "");  // the oldest idle one
    a1->send(kGet);
    EXPECT_EQ(statusLine(a1->readToClose(3s)), "HTTP/1.1 200 OK");
}

TEST(HttpLimits, ConnectionCapsNeverCloseBusyOnesAndPreferIdleOverHeader) {
    Gate gate;
    ServerOptions opt;
    opt.maxConns = 2;
    opt.maxConnsPerAddr = 2;
    TestServer srv(gate.handler(), opt);
    From busy("127.0.0.1", srv.port());
    busy.send(kGet);
    gate.waitEntered();
    // A newcomer that has sent nothing pushes out only a connection that has
    // been in its state for a moment. A busy machine may get there late:
    // the newcomer is then turned away, and another one tries a little later.
    auto pushOut = [&](From& victim) {
        for (int attempt = 0;; ++attempt) {
            std::this_thread::sleep_for(150ms);
            auto newcomer = std::make_unique<From>("127.0.0.1", srv.port());
            auto got = victim.readToClose(300ms);
            if (got != "(open)" || attempt == 10) return std::make_pair(got, std::move(newcomer));
        }
    };
    From partial("127.0.0.1", srv.port());
    partial.send("GET / HTTP/1.1\r\n");  // a header that has not ended
    // At the cap with one busy connection and one in its header: the header
    // one goes, the busy one stays.
    auto [partialGot, next] = pushOut(partial);
    EXPECT_EQ(partialGot, "");
    // Full again, with `next` idle: the one arriving now replaces it.
    auto [nextGot, last] = pushOut(*next);
    EXPECT_EQ(nextGot, "");
    gate.open();
    EXPECT_EQ(statusLine(busy.readToClose(3s)), "HTTP/1.1 200 OK");
    last->send(kGet);
    EXPECT_EQ(statusLine(last->readToClose(3s)), "HTTP/1.1 200 OK");
}

// Connections that have sent nothing keep their place for a moment against
// newcomers that have not either, so that a flood cannot close every
// connection before it had the time to send its request.
TEST(HttpLimits, FreshConnectionsKeepTheirPlaceForAMoment) {
    ServerOptions opt;
    opt.maxConns = 1;
    TestServer srv(ok, opt);
    From first("127.0.0.1", srv.port());
    std::this_thread::sleep_for(20ms);
    From early("127.0.0.1", srv.port());  // too soon: turned away
    EXPECT_EQ(early.readToClose(1s), "");
    first.send(kGet);
    EXPECT_EQ(statusLine(first.readToClose(3s)), "HTTP/1.1 200 OK");

    From idle("127.0.0.1", srv.port());
    std::this_thread::sleep_for(300ms);
    From later("127.0.0.1", srv.port());  // takes the place of the idle one
    EXPECT_EQ(idle.readToClose(1s), "");
    later.send(kGet);
    EXPECT_EQ(statusLine(later.readToClose(3s)), "HTTP/1.1 200 OK");
}

TEST(HttpLimits, ConnectionBeyondTheCapWithOnlyBusyOnesIsDropped) {
    Gate gate;
    ServerOptions opt;
    opt.maxConns = 1;
    TestServer srv(gate.handler(), opt);
    From busy("127.0.0.1", srv.port());
    busy.send(kGet);
    gate.waitEntered();
    From refused("127.0.0.1", srv.port());
    refused.send(kGet);
    EXPECT_EQ(refused.readToClose(2s), "");
    gate.open();
    EXPECT_EQ(statusLine(busy.readToClose(3s)), "HTTP/1.1 200 OK");
    EXPECT_EQ(gate.entered, 1);
}

// A handler stuck where no socket shutdown reaches it does not keep the
// shut-down past its deadline.
TEST(HttpLimits, ShutdownKeepsItsDeadlineWithAStuckHandler) {
    Gate gate;
    auto srv = std::make_unique<TestServer>(gate.handler(/*reply=*/false));  // ignores its context
    RawConn c(srv->port());
    c.send(kGet);
    gate.waitEntered();
    auto start = Clock::now();
    auto st = srv->server().shutdown(Clock::now() + 500ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::deadline));
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 800ms);
    // The server object itself can go at once, too; the handler is released
    // first only because it points into this test's frame.
    gate.open();
    srv.reset();
}

#ifndef _WIN32
// A named pipe with no writer would block open() and read() for good.
TEST(HttpLimits, OnlyRegularFilesAreOpened) {
    wendaro::testing::TempDir tmp;
    std::string fifo = tmp.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto start = Clock::now();
    for (const std::string& path : {fifo, tmp.str(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        auto f = SeekableFile::open(path);
        ASSERT_FALSE(f.has_value());
        EXPECT_TRUE(f.error().is(ErrorKind::invalidInput));
        EXPECT_EQ(f.error().message(), "open " + path + ": not a regular file");
    }
    EXPECT_LT(Clock::now() - start, 1s);
    std::string file = tmp.file("f.txt");
    ASSERT_TRUE(writeFileAtomic(file, file + ".tmp", "content", false).has_value());
    auto f = SeekableFile::open(file);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    char buf[16];
    auto n = f->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "content");
    auto missing = SeekableFile::open(tmp.file("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(ErrorKind::notFound));
}
#endif

}  // namespace
}  // namespace wendaro::net
