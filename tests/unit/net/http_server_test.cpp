#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "net/net_test_util.h"
#include "test_support.h"

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using testing::bodyOf;
using testing::RawConn;
using testing::TestServer;

// Echoes the request body, as Content-Length or chunked per ?mode=.
void echo(Request& req, ResponseWriter& w) {
    auto body = req.body->readAll(64 << 20);
    if (!body) {
        writeText(w, 400, body.error().message());
        return;
    }
    if (req.query("mode") == "length") w.header().set("Content-Length", std::to_string(body->size()));
    w.header().set("X-Method", req.method);
    w.header().set("X-Request-Length", std::to_string(req.contentLength));
    w.writeHeader(200);
    // Uneven pieces exercise both the small-write buffer and direct writes.
    std::size_t pos = 0, step = 1000;
    while (pos < body->size()) {
        auto n = std::min(step, body->size() - pos);
        ASSERT_TRUE(w.write(std::string_view(*body).substr(pos, n)).has_value());
        pos += n;
        step = step * 3 + 7;
    }
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(HttpServer, BodiesBothWays) {
    TestServer srv(echo);
    Client client;
    struct Case {
        std::size_t size;
        bool stream;
        bool streamLength;
        const char* mode;
    } cases[] = {
        {0, false, false, "length"},     {0, true, false, "chunked"},     {1, false, false, "chunked"},
        {100000, false, false, "length"}, {100000, true, false, "chunked"}, {3 << 20, true, true, "length"},
        {3 << 20, true, false, "chunked"}, {5000, true, true, "chunked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.stream ? " stream" : " memory") + " " + c.mode);
        std::string data = pattern(c.size);
        ClientRequest req;
        req.method = "POST";
        req.url = srv.url(std::string("/echo?mode=") + c.mode);
        if (c.stream) {
            auto pos = std::make_shared<std::size_t>(0);
            req.stream = [pos, &data](char* p, std::size_t n) -> Result<std::size_t> {
                n = std::min({n, data.size() - *pos, std::size_t(70000)});
                std::memcpy(p, data.data() + *pos, n);
                *pos += n;
                return n;
            };
            if (c.streamLength) req.streamLength = static_cast<std::int64_t>(data.size());
        } else {
            req.body = data;
        }
        auto resp = client.send(Context::background(), std::move(req));
        ASSERT_TRUE(resp.has_value()) << resp.error().message();
        EXPECT_EQ(resp->status, 200);
        bool chunkedOut = std::string(c.mode) == "chunked" && c.size > 4096;
        EXPECT_EQ(resp->headers.get("Transfer-Encoding"), chunkedOut ? "chunked" : "");
        EXPECT_EQ(resp->contentLength, chunkedOut ? -1 : static_cast<std::int64_t>(c.size));
        bool chunkedIn = c.stream && !c.streamLength;
        EXPECT_EQ(resp->headers.get("X-Request-Length"), chunkedIn ? "-1" : std::to_string(c.size));
        EXPECT_TRUE(bodyOf(*resp) == data);
    }
}

TEST(HttpServer, KeepAliveReusesConnection) {
    std::mutex mu;
    std::vector<std::string> remotes;
    TestServer srv([&](Request& req, ResponseWriter& w) {
        {
            std::lock_guard lk(mu);
            remotes.push_back(req.remoteAddr);
        }
        writeText(w, 200, "{\"ok\":true}\n");
    });
    Client client;
    for (int i = 0; i < 5; ++i) {
        auto r = client.send(Context::background(), testing::makeRequest("GET", srv.url("/x")));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(bodyOf(*r), "{\"ok\":true}\n");
        EXPECT_EQ(r->headers.get("Content-Length"), "12");
    }
    ASSERT_EQ(remotes.size(), 5u);
    for (const auto& r : remotes) EXPECT_EQ(r, remotes[0]);
    // A body abandoned half-way takes its connection with it.
    auto big = client.send(Context::background(), testing::makeRequest("POST", srv.url("/x"), "x"));
    ASSERT_TRUE(big.has_value());
    big->body.reset();
    auto next = client.send(Context::background(), testing::makeRequest("GET", srv.url("/x")));
    ASSERT_TRUE(next.has_value());
    bodyOf(*next);
    EXPECT_NE(remotes.back(), remotes[0]);
}

TEST(HttpServer, ExpectContinue) {
    TestServer srv(echo);
    RawConn c(srv.port());
    c.send("POST /e?mode=length HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.readUntil("\r\n\r\n");
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    auto resp = c.readUntil("hello");
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << resp;
    EXPECT_NE(resp.find("Content-Length: 5\r\n"), std::string::npos);

    // A handler that answers without reading gets no 100 and the connection closes.
    TestServer deny([](Request&, ResponseWriter& w) { writeText(w, 401, "no\n"); });
    RawConn d(deny.port());
    d.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    bool closed = false;
    auto out = d.readToClose(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
}

TEST(HttpServer, HeadMatchesGet) {
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "some text\n"); });
    RawConn c(srv.port());
    c.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto out = c.readToClose();
    auto get = out.find("HTTP/1.1 200 OK", 1);
    ASSERT_NE(get, std::string::npos) << out;
    std::string head = out.substr(0, get);
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "HEAD reply carried a body";
    EXPECT_EQ(out.substr(out.size() - 10), "some text\n");
}

TEST(HttpServer, RouterRedirectsAndNotFound) {
    Router router;
    router.handle("/api/health", [](Request&, ResponseWriter& w) { writeText(w, 200, "ok\n"); });
    router.handle("/api/health/", [](Request&, ResponseWriter& w) { writeText(w, 200, "slash\n"); });
    TestServer srv(router.handler());
    Client client;
    struct Case {
        const char* target;
        int status;
        const char* location;
        const char* body;
    } cases[] = {
        {"/api/health", 200, "", "ok\n"},
        {"/api/health/", 200, "", "slash\n"},
        {"//api//health", 301, "/api/health", nullptr},
        {"/api/./health?x=1&y=%20", 301, "/api/health?x=1&y=%20", nullptr},
        {"/api/x/../health/", 301, "/api/health/", nullptr},
        {"/nope", 404, "", "404 page not found\n"},
        {"/API/health", 404, "", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = client.send(Context::background(), testing::makeRequest("GET", srv.url(c.target)));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->headers.get("Location"), c.location);
        auto body = bodyOf(*r);
        if (c.body) {
            EXPECT_EQ(body, c.body);
        }
        if (c.status == 404) {
            EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

// A route takes one method or all; every other method (HEAD on a GET route
// too) gets the router's refusal, after the path has been found.
TEST(HttpServer, RouterChecksMethods) {
    auto text = [](const char* reply) { return [reply](Request&, ResponseWriter& w) { writeText(w, 200, reply); }; };
    Router own([](ResponseWriter& w, std::string_view allowed) { writeText(w, 405, "only " + std::string(allowed)); });
    Router plain;
    for (Router* r : {&own, &plain}) {
        r->handle("/post", "POST", text("posted"));
        r->handle("/get", "GET", text("got"));
        r->handle("/any", text("any"));
    }
    struct Case {
        const Router& router;
        const char* method;
        const char* path;
        int status;
        const char* body;
        const char* allow;
    } cases[] = {
        {own, "POST", "/post", 200, "posted", ""},
        {own, "GET", "/post", 405, "only POST", ""},
        {own, "GET", "/get", 200, "got", ""},
        {own, "HEAD", "/get", 405, "only GET", ""},
        {own, "DELETE", "/any", 200, "any", ""},
        {own, "PUT", "/none", 404, "404 page not found\n", ""},
        {plain, "PUT", "/post", 405, "405 method not allowed\n", "POST"},
        {plain, "GET", "/get", 200, "got", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Request req;
        req.method = c.method;
        req.path = c.path;
        wendaro::testing::RecordingWriter w;
        c.router.serve(req, w);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.body);
        EXPECT_EQ(w.headers.get("Allow"), c.allow);
    }
    EXPECT_EQ(own.routes(), (std::vector<std::pair<std::string, std::string>>{
                                {"/any", ""}, {"/get", "GET"}, {"/post", "POST"}}));
}

TEST(HttpServer, MalformedRequestsGet400AndClose) {
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); });
    const char* cases[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
        "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
    };
    for (const char* req : cases) {
        SCOPED_TRACE(req);
        RawConn c(srv.port());
        c.send(req);
        bool closed = false;
        auto out = c.readToClose(3s, &closed);
        EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
        EXPECT_TRUE(closed);
    }
    // The server still serves after all that.
    Client client;
    auto r = client.send(Context::background(), testing::makeRequest("GET", srv.url("/")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(bodyOf(*r), "ok");
}

TEST(HttpServer, MalformedChunkedBodyFailsTheRead) {
    std::promise<std::string> seen;
    TestServer srv([&](Request& req, ResponseWriter& w) {
        auto b = req.body->readAll(1 << 20);
        seen.set_value(b ? "ok" : b.error().message());
        writeText(w, 400, "bad body");
    });
    RawConn c(srv.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n");
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(f.get(), "malformed chunked encoding");
    bool closed = false;
    auto out = c.readToClose(3s, &closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
    EXPECT_TRUE(closed);
}

TEST(HttpServer, OversizedHeaderGets431) {
    ServerOptions opt;
    opt.maxHeaderBytes = 4096;
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); }, opt);
    RawConn c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
    bool closed = false;
    auto out = c.readToClose(3s, &closed);
    EXPECT_EQ(out.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << out.substr(0, 100);
    EXPECT_TRUE(closed);
}

TEST(HttpServer, HeaderAndIdleTimeouts) {
    ServerOptions opt;
    opt.headerTimeout = 300ms;
    opt.idleTimeout = 300ms;
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); }, opt);
    {
        // A header that never completes.
        RawConn c(srv.port());
        auto start = Clock::now();
        c.send("GET / HTTP/1.1\r\nHost: x\r\n");
        bool closed = false;
        auto out = c.readToClose(3s, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(out, "");
        EXPECT_GE(Clock::now() - start, 250ms);
        EXPECT_LT(Clock::now() - start, 2s);
    }
    {
        // An idle keep-alive connection waiting for its next request.
        RawConn c(srv.port());
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto start = Clock::now();
        bool closed = false;
        auto out = c.readToClose(3s, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u);
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

// The wait for the next request on a keep-alive connection counts from the
// latest request, however many came before, and still ends.
TEST(HttpServer, IdleWaitCountsFromTheLatestRequest) {
    ServerOptions opt;
    opt.idleTimeout = 500ms;
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); }, opt);
    RawConn c(srv.port());
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);  // within the time-out, past most of it
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto out = c.readUntil("ok");
        ASSERT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << "request " << i << ": " << out;
    }
    auto start = Clock::now();
    bool closed = false;
    EXPECT_EQ(c.readToClose(3s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, 350ms);
    EXPECT_LT(Clock::now() - start, 2s);
}

// A keep-alive connection may wait far longer for its next request than a
// request header may take to arrive.
TEST(HttpServer, IdleWaitIsBoundedOnItsOwn) {
    ServerOptions opt;
    opt.headerTimeout = 200ms;
    opt.idleTimeout = 1500ms;
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); }, opt);
    RawConn c(srv.port());
    for (int i = 0; i < 2; ++i) {
        if (i > 0) std::this_thread::sleep_for(600ms);  // past the header time-out
        c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto out = c.readUntil("ok");
        ASSERT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << "request " << i << ": " << out;
    }
    auto start = Clock::now();
    bool closed = false;
    EXPECT_EQ(c.readToClose(4s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, 1300ms);
    EXPECT_LT(Clock::now() - start, 3500ms);
}

// The I/O time-out bounds each write, not the response: a reply written in
// many pieces over several time-outs reaches a client that keeps reading.
TEST(HttpServer, IoTimeoutBoundsEachWriteNotTheResponse) {
    ServerOptions opt;
    opt.ioTimeout = 100ms;
    TestServer srv(
        [](Request&, ResponseWriter& w) {
            for (int i = 0; i < 40; ++i) {
                ASSERT_TRUE(w.write(std::string(1000, static_cast<char>('a' + i % 26))));
                ASSERT_TRUE(w.flush());
                std::this_thread::sleep_for(10ms);
            }
        },
        opt);
    Client client;
    auto r = client.send(Context::background(), testing::makeRequest("GET", srv.url("/")));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto body = bodyOf(*r);
    ASSERT_EQ(body.size(), 40000u);
    EXPECT_EQ(body.substr(39000), std::string(1000, 'n'));
}

// A forced shut-down cancels the request of every connection, not only one.
TEST(HttpServer, ForcedShutdownCancelsEveryRequest) {
    constexpr int kConns = 5;
    std::atomic<int> started{0}, cancelled{0};
    TestServer srv([&](Request& req, ResponseWriter&) {
        ++started;
        req.ctx->sleepFor(10s);
        if (req.ctx->done()) ++cancelled;
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kConns; ++i)
        clients.emplace_back([&] {
            Client c;
            (void)c.send(Context::background(), testing::makeRequest("GET", srv.url("/stuck")));
        });
    for (int i = 0; i < 2000 && started.load() < kConns; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), kConns);
    auto start = Clock::now();
    auto st = srv.server().shutdown(Clock::now() + 300ms);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(ErrorKind::deadline));
    EXPECT_LT(Clock::now() - start, 2s);
    for (auto& t : clients) t.join();
    for (int i = 0; i < 2000 && cancelled.load() < kConns; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cancelled.load(), kConns);
}

TEST(HttpServer, ClientLeavingCancelsTheRequest) {
    enum class Mode { streams, writesThenWaits, waits, readsBodyThenWaits };
    struct Case {
        const char* name;
        Mode mode;
    } cases[] = {{"streaming", Mode::streams},
                 {"writing, then waiting", Mode::writesThenWaits},
                 {"waiting", Mode::waits},
                 {"reading the body, then waiting", Mode::readsBodyThenWaits}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> ended;
        TestServer srv([&](Request& req, ResponseWriter& w) {
            if (c.mode == Mode::streams) {
                std::string chunk(8192, 'x');
                auto start = Clock::now();
                while (Clock::now() - start < 5s && w.write(chunk) && w.flush()) {
                }
            } else if (c.mode == Mode::writesThenWaits) {
                // Like a paced stream: one part out, then a wait for the next.
                (void)w.write("xxxx");
                (void)w.flush();
                req.ctx->sleepFor(5s);
            } else if (c.mode == Mode::readsBodyThenWaits) {
                // The watcher starts once the body has been read.
                auto body = req.body->readAll(1 << 20);
                EXPECT_EQ(body.value_or(""), std::string(100000, 'b'));
                req.ctx->sleepFor(5s);
            } else {
                req.ctx->sleepFor(5s);
            }
            ended.set_value(req.ctx->done() ? req.ctx->err().message() : "still running");
        });
        auto start = Clock::now();
        {
            RawConn conn(srv.port());
            if (c.mode == Mode::readsBodyThenWaits)
                conn.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'));
            else
                conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            if (c.mode == Mode::streams || c.mode == Mode::writesThenWaits) conn.readUntil("xxxx");
            std::this_thread::sleep_for(50ms);
        }
        auto f = ended.get_future();
        ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
        EXPECT_EQ(f.get(), "context canceled");
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

// The watcher must tell a client that leaves from one that sends its next
// request early, or that only stops sending.
TEST(HttpServer, ClientStayingKeepsTheRequest) {
    TestServer srv([](Request& req, ResponseWriter& w) {
        (void)req.body->readAll(1 << 20);
        req.ctx->sleepFor(400ms);
        writeText(w, 200, (req.ctx->done() ? "cancelled " : "served ") + req.path + "\n");
    });
    {
        SCOPED_TRACE("pipelined");
        RawConn conn(srv.port());
        conn.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(100ms);  // the watcher is looking now
        conn.send("GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto out = conn.readToClose();
        EXPECT_NE(out.find("served /one\n"), std::string::npos) << out;
        EXPECT_NE(out.find("served /two\n"), std::string::npos) << out;
    }
    {
        SCOPED_TRACE("quiet keep-alive client");
        RawConn conn(srv.port());
        conn.send("POST /three HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
        auto out = conn.readUntil("/three\n");
        EXPECT_NE(out.find("served /three\n"), std::string::npos) << out;
        // The connection is still good for another request.
        conn.send("GET /four HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(conn.readUntil("/four\n").find("served /four\n"), std::string::npos);
    }
}

TEST(HttpServer, ShutdownWaitsThenForces) {
    std::atomic<bool> ctxCanceled{false};
    std::atomic<int> entered{0};
    // Requests reach their handlers late on a busy machine (under Wine above
    // all): the shut-downs start once they have.
    auto waitEntered = [&](int n) {
        for (int i = 0; i < 1000 && entered.load() < n; ++i) std::this_thread::sleep_for(10ms);
        return entered.load() >= n;
    };
    TestServer srv([&](Request& req, ResponseWriter& w) {
        ++entered;
        if (req.path == "/slow") {
            std::this_thread::sleep_for(300ms);
            writeText(w, 200, "done\n");
        } else {
            req.ctx->sleepFor(10s);
            ctxCanceled = req.ctx->done();
        }
    });
    Client client;
    // An idle keep-alive connection does not hold shutdown up.
    auto idle = client.send(Context::background(), testing::makeRequest("GET", srv.url("/slow")));
    ASSERT_TRUE(idle.has_value());
    bodyOf(*idle);

    std::promise<Result<std::string>> slow;
    std::thread t([&] {
        Client c2;
        auto r = c2.send(Context::background(), testing::makeRequest("GET", srv.url("/slow")));
        slow.set_value(r ? r->body->readAll(1000) : Result<std::string>(fail(r.error())));
    });
    EXPECT_TRUE(waitEntered(2));
    auto start = Clock::now();
    auto st = srv.server().shutdown(Clock::now() + 2s);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_LT(Clock::now() - start, 1500ms);
    auto r = slow.get_future().get();
    t.join();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, "done\n");
    srv.stop();

    TestServer stuck([&](Request& req, ResponseWriter&) {
        ++entered;
        req.ctx->sleepFor(10s);
        ctxCanceled = req.ctx->done();
    });
    std::thread t2([&] {
        Client c3;
        auto r2 = c3.send(Context::background(), testing::makeRequest("GET", stuck.url("/stuck")));
        EXPECT_FALSE(r2.has_value());
    });
    EXPECT_TRUE(waitEntered(3));
    start = Clock::now();
    st = stuck.server().shutdown(Clock::now() + 300ms);
    auto took = Clock::now() - start;
    t2.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(ctxCanceled);
}

TEST(HttpServer, CurlAsClient) {
    SKIP_WITHOUT_TOOLS();
    Router router;
    router.handle("/echo", echo);
    router.handle("/text", [](Request& req, ResponseWriter& w) { writeText(w, 200, "hi " + req.query("name") + "\n"); });
    TestServer srv(router.handler());
    std::string base = "curl -s -i --http1.1 --max-time 5 ";
    auto get = testing::run(base + "'" + srv.url("/text?name=a%20b") + "'");
    EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get;
    EXPECT_NE(get.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(get.substr(get.size() - 7), "hi a b\n");

    auto head = testing::run(base + "-I '" + srv.url("/text?name=zz") + "'");
    EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos) << head;

    // A body large enough to be chunked both ways, with Expect: 100-continue.
    auto posted = testing::run("head -c 3000000 /dev/zero | tr '\\0' 'q' | curl -s --http1.1 --max-time 5 "
                               "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' --data-binary @- '" +
                               srv.url("/echo") + "' | wc -c");
    EXPECT_EQ(std::stoul(posted), 3000000u);

    auto redirect = testing::run(base + "--path-as-is '" + srv.url("/x/../text?name=r") + "'");
    EXPECT_EQ(redirect.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << redirect;
    EXPECT_NE(redirect.find("Location: /text?name=r\r\n"), std::string::npos);

    auto followed = testing::run("curl -s -L --path-as-is --http1.1 --max-time 5 '" + srv.url("/x/../text?name=r") + "'");
    EXPECT_EQ(followed, "hi r\n");

    auto missing = testing::run(base + "'" + srv.url("/missing") + "'");
    EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(missing.substr(missing.size() - 19), "404 page not found\n");
}

TEST(Listener, AddressesAndErrors) {
    auto v4 = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(v4.has_value()) << v4.error().message();
    EXPECT_EQ(v4->address(), "127.0.0.1:" + std::to_string(v4->port()));
    EXPECT_NE(v4->port(), 0);

    auto again = Listener::listen(v4->address());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "listen tcp " + v4->address() + ": bind: address already in use");

    auto any = Listener::listen(":0");
    ASSERT_TRUE(any.has_value()) << any.error().message();
    EXPECT_TRUE(any->address() == "[::]:" + std::to_string(any->port()) ||
                any->address() == "0.0.0.0:" + std::to_string(any->port()))
        << any->address();

    auto v6 = Listener::listen("[::1]:0");
    if (v6) {
        EXPECT_EQ(v6->address(), "[::1]:" + std::to_string(v6->port()));
    }

    EXPECT_EQ(Listener::listen("127.0.0.1").error().message(), "listen tcp 127.0.0.1: missing port in address");
    EXPECT_EQ(Listener::listen("127.0.0.1:99999").error().message(), "listen tcp 127.0.0.1:99999: invalid port");
}

}  // namespace
}  // namespace wendaro::net
