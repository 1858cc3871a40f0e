#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>

#include "net/net_test_util.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using testing::bodyOf;
using testing::TestServer;

// The Python fixture server (tests/fixtures/http_test_server.py) as a real
// server that is not ours.
class PythonServer {
public:
    PythonServer() {
#ifndef _WIN32
        std::string script = std::string(WENDARO_SOURCE_DIR) + "/tests/fixtures/http_test_server.py";
        proc_ = popen(("exec python3 '" + script + "'").c_str(), "r");
        char line[64] = {};
        if (proc_ && fgets(line, sizeof line, proc_)) std::sscanf(line, "%d %d", &port_, &pid_);
#endif
    }
    ~PythonServer() {
#ifndef _WIN32
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (proc_) pclose(proc_);
#endif
    }
    bool ok() const { return port_ > 0; }
    std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }

private:
    FILE* proc_ = nullptr;
    int port_ = 0;
    int pid_ = 0;
};

TEST(HttpClient, AgainstPythonServer) {
    SKIP_WITHOUT_TOOLS();
    PythonServer py;
    ASSERT_TRUE(py.ok());
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 10s);

    // Keep-alive: the second request arrives from the same client port.
    std::string firstPort;
    for (int i = 0; i < 3; ++i) {
        auto r = client.send(ctx, testing::makeRequest("GET", py.url("/hello")));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->reason, "OK");
        EXPECT_EQ(r->contentLength, 6);
        EXPECT_EQ(bodyOf(*r), "hello\n");
        if (i == 0) firstPort = r->headers.get("X-Peer-Port");
        EXPECT_EQ(r->headers.get("X-Peer-Port"), firstPort);
    }

    auto chunked = client.send(ctx, testing::makeRequest("GET", py.url("/chunked?n=123457")));
    ASSERT_TRUE(chunked.has_value());
    EXPECT_EQ(chunked->contentLength, -1);
    auto body = bodyOf(*chunked);
    ASSERT_EQ(body.size(), 123457u);
    EXPECT_EQ(body.substr(123450), "0123456");

    auto closing = client.send(ctx, testing::makeRequest("GET", py.url("/close")));
    ASSERT_TRUE(closing.has_value());
    EXPECT_EQ(bodyOf(*closing), "until the end");

    // Request bodies: from memory, streamed chunked, streamed with a length.
    std::string data(700000, 'z');
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        ClientRequest req = testing::makeRequest("POST", py.url("/echo"));
        std::size_t pos = 0;
        if (mode == 0) {
            req.body = data;
        } else {
            req.stream = [&](char* p, std::size_t n) -> Result<std::size_t> {
                n = std::min(n, data.size() - pos);
                std::memcpy(p, data.data() + pos, n);
                pos += n;
                return n;
            };
            if (mode == 2) req.streamLength = static_cast<std::int64_t>(data.size());
        }
        auto r = client.send(ctx, std::move(req));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->headers.get("X-Body-Mode"), mode == 1 ? "chunked" : "length");
        EXPECT_EQ(r->headers.get("X-Accept-Encoding"), "");  // never asks for compression
        EXPECT_TRUE(bodyOf(*r) == data);
    }

    // The server stalls mid-body: the deadline ends the read.
    auto shortCtx = Context::withTimeout(Context::background(), 300ms);
    auto stall = client.send(shortCtx, testing::makeRequest("GET", py.url("/stall")));
    ASSERT_TRUE(stall.has_value());
    auto start = Clock::now();
    auto rest = stall->body->readAll(1000);
    ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(HttpClient, TransportErrors) {
    Client client;
    auto ctx = Context::background();
    struct Case {
        ClientRequest req;
        const char* want;
    } cases[] = {
        {testing::makeRequest("GET", "http://127.0.0.1:1/api/health"),
         "Get \"http://127.0.0.1:1/api/health\": dial tcp 127.0.0.1:1: connect: connection refused"},
        {testing::makeRequest("POST", "https://127.0.0.1:1/x"),
         "Post \"https://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused"},
        {testing::makeRequest("GET", "ftp://h/x"), "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
        {testing::makeRequest("GET", "http:///x"), "Get \"http:///x\": http: no Host in request URL"},
        {testing::makeRequest("GET", "http://h:99999/"), "Get \"http://h:99999/\": invalid port \":99999\" after host"},
    };
    for (auto& c : cases) {
        auto r = client.send(ctx, c.req);
        ASSERT_FALSE(r.has_value()) << c.want;
        EXPECT_EQ(r.error().message(), c.want);
    }
    auto canceled = Context::withCancel(ctx);
    canceled->cancel();
    auto r = client.send(canceled, testing::makeRequest("GET", "http://127.0.0.1:1/"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/\": context canceled");
}

TEST(HttpClient, DeadlineBoundsTheExchange) {
    TestServer srv([](Request& req, ResponseWriter& w) {
        if (req.path == "/late-body") {
            w.writeHeader(200);
            (void)w.write("first");
            (void)w.flush();
        }
        req.ctx->sleepFor(5s);
        writeText(w, 200, "late\n");
    });
    Client client;
    for (const char* path : {"/late-header", "/late-body"}) {
        SCOPED_TRACE(path);
        auto ctx = Context::withTimeout(Context::background(), 200ms);
        auto start = Clock::now();
        auto r = client.send(ctx, testing::makeRequest("GET", srv.url(path)));
        Error err;
        if (r) {
            auto b = r->body->readAll(1000);
            ASSERT_FALSE(b.has_value());
            err = b.error();
        } else {
            err = r.error();
            EXPECT_EQ(err.message(), "Get \"" + srv.url(path) + "\": context deadline exceeded");
        }
        EXPECT_NE(err.message().find("context deadline exceeded"), std::string::npos);
        EXPECT_GE(Clock::now() - start, 150ms);
        EXPECT_LT(Clock::now() - start, 2s);
    }
}

TEST(HttpClient, StaleConnectionIsReplaced) {
    ServerOptions opt;
    opt.idleTimeout = 200ms;  // the server drops idle connections quickly
    std::atomic<int> served{0};
    TestServer srv([&](Request& req, ResponseWriter& w) {
        ++served;
        writeText(w, 200, req.body->readAll(100).value_or("?"));
    }, opt);
    Client client;
    auto first = client.send(Context::background(), testing::makeRequest("POST", srv.url("/"), "one"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(bodyOf(*first), "one");
    std::this_thread::sleep_for(500ms);
    auto second = client.send(Context::background(), testing::makeRequest("POST", srv.url("/"), "two"));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(bodyOf(*second), "two");
    EXPECT_EQ(served.load(), 2);
}

TEST(HttpClient, IdleConnectionsExpire) {
    std::mutex mu;
    std::set<std::string> remotes;
    TestServer srv([&](Request& req, ResponseWriter& w) {
        std::lock_guard lk(mu);
        remotes.insert(req.remoteAddr);
        writeText(w, 200, "ok");
    });
    ClientOptions opt;
    opt.idleTimeout = std::chrono::seconds(1);
    opt.maxIdlePerHost = 1;
    Client client(opt);
    // Two at once need two connections; only one may stay idle.
    auto a = client.send(Context::background(), testing::makeRequest("GET", srv.url("/")));
    auto b = client.send(Context::background(), testing::makeRequest("GET", srv.url("/")));
    ASSERT_TRUE(a && b);
    bodyOf(*a);
    bodyOf(*b);
    auto c = client.send(Context::background(), testing::makeRequest("GET", srv.url("/")));
    ASSERT_TRUE(c.has_value());
    bodyOf(*c);
    EXPECT_EQ(remotes.size(), 2u);
    std::this_thread::sleep_for(1200ms);
    auto d = client.send(Context::background(), testing::makeRequest("GET", srv.url("/")));
    ASSERT_TRUE(d.has_value());
    bodyOf(*d);
    EXPECT_EQ(remotes.size(), 3u);
}

}  // namespace
}  // namespace wendaro::net
