// Helpers for the net tests: a server on a loopback port, raw socket
// exchanges and running curl.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "net/http.h"
#include "core/timer.h"

namespace wendaro::net::testing {

class TestServer {
public:
    explicit TestServer(Handler h, ServerOptions opt = {}) : server_(std::move(h), opt) {
        auto l = Listener::listen("127.0.0.1:0");
        EXPECT_TRUE(l.has_value());
        port_ = l->port();
        thread_ = std::thread([this, l = std::move(*l)]() mutable { served_ = server_.serve(std::move(l)); });
    }
    ~TestServer() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        (void)server_.shutdown(Clock::now() + std::chrono::seconds(2));
        thread_.join();
        EXPECT_TRUE(served_.has_value());
    }
    Server& server() { return server_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    Server server_;
    std::uint16_t port_ = 0;
    Status served_;
    std::thread thread_;
};

// A blocking loopback socket whose reads give up after `limit`.
class RawConn {
public:
    // Connects to 127.0.0.1:port, from the local address `from` when given.
    explicit RawConn(std::uint16_t port, const char* from = nullptr) : sock_(io_) {
        namespace ip = boost::asio::ip;
        if (from) {
            sock_.open(ip::tcp::v4());
            sock_.bind({ip::make_address(from), 0});
        }
        sock_.connect({ip::make_address("127.0.0.1"), port});
    }
    void send(std::string_view s) {
        boost::system::error_code ec;
        boost::asio::write(sock_, boost::asio::buffer(s.data(), s.size()), ec);
    }
    // Reads until the peer closes (or the limit passes); returns what came.
    std::string readToClose(std::chrono::milliseconds limit = std::chrono::seconds(3), bool* closed = nullptr) {
        timer::Guard g(Clock::now() + limit, [this] {
            boost::system::error_code ec;
            sock_.shutdown(boost::asio::socket_base::shutdown_both, ec);
        });
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        for (;;) {
            auto n = sock_.read_some(boost::asio::buffer(buf), ec);
            if (ec) break;
            out.append(buf, n);
        }
        bool fired = g.reset();
        if (closed) *closed = !fired;
        return out;
    }
    // Reads until `marker` has arrived.
    std::string readUntil(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        timer::Guard g(Clock::now() + limit, [this] {
            boost::system::error_code ec;
            sock_.shutdown(boost::asio::socket_base::shutdown_both, ec);
        });
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        while (out.find(marker) == std::string::npos) {
            auto n = sock_.read_some(boost::asio::buffer(buf), ec);
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }
    boost::asio::ip::tcp::socket& socket() { return sock_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket sock_;
};

// Runs a shell command and returns its standard output. The tools the tests
// drive (curl, python3) exist on the Linux lane only.
#ifdef _WIN32
#define SKIP_WITHOUT_TOOLS() GTEST_SKIP() << "curl and python3 are not available here"
inline std::string run(const std::string&) { return {}; }
#else
#define SKIP_WITHOUT_TOOLS() (void)0
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}
#endif

inline ClientRequest makeRequest(std::string method, std::string url, std::string body = {}) {
    ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

inline std::string bodyOf(ClientResponse& r) {
    auto b = r.body->readAll(1 << 30);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? *b : std::string();
}

}  // namespace wendaro::net::testing
