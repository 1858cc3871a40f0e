// One listening tunnel rule: the loopback listener, its accept thread, one
// handler thread per forwarded connection (which copies client -> target
// itself and target -> client on one more thread), and the live counters.
//
// A connection ends when both directions have ended, or when one has and
// the connection then moves no byte for the idle limit (see IdleWatch): the
// thread whose direction ended first watches the other, and a write that
// waits on a side that takes nothing asks the same watch, so that a client
// that closed towards a target that neither reads nor answers is released
// too. Releasing shuts both sockets down; the copies end and the handler
// closes them as for any other end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/tcp.h"
#include "tunnel/options.h"
#include "tunnel/records.h"

namespace wendaro::tunnel {

// Connecting to a target gives up after this long.
inline constexpr auto kDialTimeout = std::chrono::seconds(8);
// Pause after a failed accept before the next one.
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

class TunnelRuntime {
public:
    // Takes the bound listener; start() runs the accept loop.
    TunnelRuntime(TunnelRule rule, platform::TcpListener ln, LoggerPtr logger, TunnelOptions options = {});
    // Shuts down if start() ran and shutdown() did not.
    ~TunnelRuntime();
    TunnelRuntime(const TunnelRuntime&) = delete;
    TunnelRuntime& operator=(const TunnelRuntime&) = delete;

    // Starts the accept thread; fails when no thread can be made.
    Status start();
    // Closes the listener and every forwarded connection and joins every
    // thread of this runtime. Once; later calls do nothing.
    void shutdown();

    const TunnelRule& rule() const { return rule_; }
    int bound() const { return bound_; }
    std::int64_t active() const { return active_.load(std::memory_order_relaxed); }
    std::int64_t tx() const { return tx_.load(std::memory_order_relaxed); }
    std::int64_t rx() const { return rx_.load(std::memory_order_relaxed); }
    std::string lastErr() const;

private:
    // Both sockets of one forwarded connection, and the Context that the
    // shut-down cancels to end its dial in progress.
    struct Conn {
        platform::TcpSocket client;
        platform::TcpSocket target;
        ContextPtr dial = Context::withCancel(nullptr);
    };

    struct Link;

    void serve();
    void handle(std::uint64_t slot, platform::TcpSocket client);
    void forward(Conn& conn);
    // Joins the handler threads that ended before this one and leaves this
    // one for the next to join (or for shutdown).
    void retireHandler(std::uint64_t slot);
    // Stores err's text as the last error.
    void setErr(const Error& err);
    void dropConn(Conn* conn);

    const TunnelRule rule_;
    platform::TcpListener ln_;
    const int bound_;
    const LoggerPtr logger_;
    const TunnelOptions options_;
    std::atomic<std::int64_t> active_{0};
    std::atomic<std::int64_t> tx_{0};
    std::atomic<std::int64_t> rx_{0};

    mutable std::mutex mu_;  // guards what follows
    std::condition_variable closedCv_;
    std::string lastErr_;
    bool closed_ = false;
    std::set<Conn*> conns_;
    std::map<std::uint64_t, std::thread> handlers_;  // running handler threads by slot
    std::vector<std::thread> finished_;              // handler threads that have ended, not yet joined
    std::uint64_t nextSlot_ = 0;

    std::thread acceptThread_;  // set by start(), joined by shutdown()
};

}  // namespace wendaro::tunnel
