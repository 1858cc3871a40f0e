// Loopback servers and clients for the tunnel tests, on the same socket seam
// the tunnels use, so they run on every platform.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tcp.h"

namespace wendaro::testing {

// A port that was free a moment ago.
inline int freePort() {
    auto ln = platform::TcpListener::listenLoopback(0);
    EXPECT_TRUE(ln) << ln.error().message();
    return ln ? ln->port() : 0;
}

inline platform::TcpSocket dialLocal(int port) {
    auto s = platform::dialTcp(Context::background(), "127.0.0.1", port, std::chrono::seconds(5));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : platform::TcpSocket();
}

// A connected pair on loopback: the end dialled and the end accepted.
struct SocketPair {
    platform::TcpSocket dialled, accepted;
};
inline SocketPair connectedPair() {
    auto ln = platform::TcpListener::listenLoopback(0);
    EXPECT_TRUE(ln) << ln.error().message();
    if (!ln) return {};
    SocketPair p;
    p.dialled = dialLocal(ln->port());
    auto a = ln->accept();
    EXPECT_TRUE(a) << a.error().message();
    if (a) p.accepted = std::move(*a);
    return p;
}

// Reads until the end of the data (at most limit bytes).
inline std::string readToEnd(platform::TcpSocket& s, std::size_t limit = 64 << 20) {
    std::string out;
    char buf[64 << 10];
    while (out.size() < limit) {
        auto n = s.read(buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// Reads exactly n bytes unless the data ends first.
inline std::string readExactly(platform::TcpSocket& s, std::size_t n) {
    std::string out;
    char buf[64 << 10];
    while (out.size() < n) {
        auto r = s.read(buf, std::min(sizeof buf, n - out.size()));
        if (!r || *r == 0) break;
        out.append(buf, *r);
    }
    return out;
}

// A server on 127.0.0.1 that runs handler for one connection at a time on
// its accept thread. stop() (or the destructor) ends the connection being
// served and joins the thread.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(platform::TcpSocket&)> handler) {
        auto ln = platform::TcpListener::listenLoopback(0);
        EXPECT_TRUE(ln) << ln.error().message();
        if (!ln) return;
        ln_ = std::move(*ln);
        thread_ = std::thread([this, handler = std::move(handler)] {
            for (;;) {
                auto c = ln_.accept();
                if (!c) return;
                {
                    std::lock_guard lock(mu_);
                    if (stopped_) return;
                    current_ = &*c;
                }
                handler(*c);
                std::lock_guard lock(mu_);
                current_ = nullptr;
            }
        });
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return ln_.port(); }
    void stop() {
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            stopped_ = true;
            if (current_) current_->abort();
        }
        ln_.interrupt();
        if (thread_.joinable()) thread_.join();
    }

    // Echoes what arrives as it arrives, until the client closes.
    static void echo(platform::TcpSocket& s) {
        char buf[64 << 10];
        for (;;) {
            auto n = s.read(buf, sizeof buf);
            if (!n || *n == 0 || !s.writeAll(std::string_view(buf, *n))) return;
        }
    }
    // Reads everything the client sends, then sends it back and closes.
    static void echoAfterEnd(platform::TcpSocket& s) { (void)s.writeAll(readToEnd(s)); }

private:
    platform::TcpListener ln_;
    std::thread thread_;
    std::mutex mu_;
    bool stopped_ = false;
    platform::TcpSocket* current_ = nullptr;  // the connection being served
};

}  // namespace wendaro::testing
