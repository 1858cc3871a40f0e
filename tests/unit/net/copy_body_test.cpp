// Proxied bodies: ResponseWriter::copyBody between a real upstream server, the
// client and a real proxying server, through the kernel copy (plain TCP with
// a known length) and the buffered one, and when either side fails.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "net/net_test_util.h"

namespace wendaro::net {
namespace {

using testing::bodyOf;
using testing::makeRequest;
using testing::TestServer;

std::string pattern(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Upstream: "/len?n=N" sends N bytes with a Content-Length, "/chunked?n=N"
// without one, "/short?n=N" declares N and breaks off after half, and
// "/paced?n=N" sends half, then 1000 bytes, then the rest, each step only
// once open() has been called once more.
class Upstream {
public:
    Upstream()
        : srv_([this](Request& req, ResponseWriter& w) {
              std::size_t n = std::stoul(req.query("n"));
              if (req.path != "/chunked") w.header().set("Content-Length", std::to_string(n));
              std::size_t send = req.path == "/short" ? n / 2 : n;
              std::vector<std::size_t> stops = {send};
              if (req.path == "/paced") stops = {n / 2, n / 2 + 1000, n};
              // pattern(n, n), made piece by piece.
              std::mt19937 rng(static_cast<unsigned>(n));
              std::string piece;
              std::size_t at = 0;
              for (std::size_t step = 0; step < stops.size(); ++step) {
                  if (step > 0 && (!w.flush() || !waitOpened(step))) return;
                  for (; at < stops[step]; at += piece.size()) {
                      piece.resize(std::min<std::size_t>(100000, stops[step] - at));
                      for (auto& c : piece) c = static_cast<char>(rng());
                      if (!w.write(piece)) return;
                  }
              }
          }) {}
    std::string url(const std::string& path) const { return srv_.url(path); }
    // Lets a paced body take its next step.
    void open() {
        std::lock_guard lk(mu_);
        ++opened_;
        cv_.notify_all();
    }
    // Whether a paced body waited for open() in vain.
    bool waitedInVain() {
        std::lock_guard lk(mu_);
        return inVain_;
    }

private:
    bool waitOpened(std::size_t times) {
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, std::chrono::seconds(5), [&] { return opened_ >= times; })) return true;
        inVain_ = true;
        return false;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t opened_ = 0;
    bool inVain_ = false;
    TestServer srv_;
};

// The proxy forwards every request to the upstream and keeps what copyBody said.
class Proxy {
public:
    explicit Proxy(const Upstream& up)
        : up_(up), srv_([this](Request& req, ResponseWriter& w) {
              auto resp = client_.send(req.ctx, makeRequest("GET", up_.url(req.target)));
              if (!resp) return writeText(w, 502, resp.error().message());
              if (resp->headers.has("Content-Length")) w.header().set("Content-Length", resp->headers.get("Content-Length"));
              w.writeHeader(resp->status);
              BodyCopy copied = w.copyBody(*resp->body);
              if (!copied.source) req.ctx->cancel();  // as a relay must: the reply is short
              std::lock_guard lk(mu_);
              last_.set_value(std::move(copied));
          }) {}
    std::string url(const std::string& path) const { return srv_.url(path); }
    // The outcome of the next copy to finish.
    std::future<BodyCopy> next() {
        std::lock_guard lk(mu_);
        last_ = {};
        return last_.get_future();
    }

private:
    const Upstream& up_;
    Client client_;
    std::mutex mu_;
    std::promise<BodyCopy> last_;
    TestServer srv_;
};

TEST(CopyBody, ProxiedBodiesArriveWholeAndConnectionsStayUsable) {
    Upstream up;
    Proxy proxy(up);
    Client client;
    struct Case {
        const char* path;
        std::size_t size;
    } cases[] = {
        {"/len", 0},           {"/len", 1000},        {"/len", 256 * 1024},  {"/len", (5 << 20) + 7},
        {"/chunked", 3 << 20}, {"/len", (5 << 20) + 7}, {"/len", 70000},
    };
    // One client and one proxy client in turn: every body must leave both
    // connections fit for the next request.
    for (const auto& c : cases) {
        std::string path = std::string(c.path) + "?n=" + std::to_string(c.size);
        SCOPED_TRACE(path);
        auto start = std::chrono::steady_clock::now();
        auto outcome = proxy.next();
        auto resp = client.send(Context::background(), makeRequest("GET", proxy.url(path)));
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, 200);
        std::string got = bodyOf(*resp);
        EXPECT_EQ(got.size(), c.size);
        EXPECT_TRUE(got == pattern(c.size, static_cast<unsigned>(c.size)));
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        BodyCopy copied = outcome.get();
        EXPECT_EQ(copied.bytes, c.size);
        EXPECT_TRUE(copied.source);
        EXPECT_TRUE(copied.sink);
        // A connection left waiting for more than the next reply sends
        // would stall until its time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// The bytes of a source that pauses are forwarded as they come, not held
// back until more arrive: the client gets each step of a paced body before
// the source takes the next.
TEST(CopyBody, APausingSourceIsForwardedAsItComes) {
    Upstream up;
    Proxy proxy(up);
    Client client;
    constexpr std::size_t n = 400000;
    auto outcome = proxy.next();
    auto resp = client.send(Context::background(), makeRequest("GET", proxy.url("/paced?n=" + std::to_string(n))));
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    std::vector<char> buf(1 << 16);
    for (std::size_t stop : {n / 2, n / 2 + 1000, n}) {
        while (got.size() < stop) {
            auto k = resp->body->read(buf.data(), std::min(buf.size(), stop - got.size()));
            ASSERT_TRUE(k && *k > 0) << "the body ended after " << got.size() << " bytes: " << (k ? "" : k.error().message());
            got.append(buf.data(), *k);
        }
        // A pause longer than a copy waits for more before it takes what came.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up.open();
    }
    EXPECT_FALSE(up.waitedInVain());
    EXPECT_TRUE(got == pattern(n, n));
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get().bytes, n);
}

TEST(CopyBody, AShortUpstreamBodyIsAFailureOfTheSource) {
    Upstream up;
    Proxy proxy(up);
    Client client;
    for (std::size_t n : {std::size_t(8) << 20, std::size_t(200000)}) {
        SCOPED_TRACE(n);
        auto outcome = proxy.next();
        auto resp = client.send(Context::background(), makeRequest("GET", proxy.url("/short?n=" + std::to_string(n))));
        ASSERT_TRUE(resp) << resp.error().message();
        auto body = resp->body->readAll(1 << 30);
        ASSERT_FALSE(body) << "a short body must not arrive as a whole one";
        EXPECT_EQ(body.error().message(), "unexpected EOF");
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        BodyCopy copied = outcome.get();
        ASSERT_FALSE(copied.source);
        EXPECT_EQ(copied.source.error().message(), "unexpected EOF");
        EXPECT_EQ(copied.bytes, n / 2);
    }
}

TEST(CopyBody, AClientLeavingEndsTheCopy) {
    Upstream up;
    Proxy proxy(up);
    auto outcome = proxy.next();
    {
        Client client;
        auto resp =
            client.send(Context::background(), makeRequest("GET", proxy.url("/len?n=" + std::to_string(64 << 20))));
        ASSERT_TRUE(resp) << resp.error().message();
        char buf[1 << 16];
        ASSERT_TRUE(resp->body->read(buf, sizeof buf));
    }  // the unfinished body closes the connection
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    BodyCopy copied = outcome.get();
    // Either the next write fails, or the server notices the hang-up first
    // and cancels the request, which ends the upstream read.
    if (copied.source) {
        EXPECT_FALSE(copied.sink);
    } else {
        EXPECT_TRUE(copied.source.error().is(ErrorKind::cancelled)) << copied.source.error().message();
    }
    EXPECT_LT(copied.bytes, std::uint64_t(64) << 20);
}

}  // namespace
}  // namespace wendaro::net
