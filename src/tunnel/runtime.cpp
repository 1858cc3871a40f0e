#include "tunnel/runtime.h"

#include <fmt/format.h>

#include <system_error>

#include "core/strings.h"
#include "platform/kernel_copy.h"
#include "tunnel/idle_watch.h"

namespace wendaro::tunnel {

// The two copy directions of one forwarded connection and the watch that
// releases it once a side has closed and nothing moves any more.
struct TunnelRuntime::Link {
    Link(Conn& c, Clock::duration idleLimit) : conn(c), idle(idleLimit) {
        for (platform::CopyWatch* w : {&up, &down}) w->stallAfter = idle.step();
        up.onStall = [this] { return stalled(conn.client); };
        down.onStall = [this] { return stalled(conn.target); };
    }

    std::int64_t delivered() const {
        return up.delivered.load(std::memory_order_relaxed) + down.delivered.load(std::memory_order_relaxed);
    }
    // Wakes both copies; the handler closes the sockets once they have ended.
    void release() {
        conn.client.abort();
        conn.target.abort();
    }
    // A write has moved nothing for a step. Its source having closed counts
    // as a closed side even while its last bytes wait unread behind the
    // stalled write.
    bool stalled(const platform::TcpSocket& source) {
        const auto now = Clock::now();
        if (source.peerClosedSending()) idle.sideClosed(now);
        if (!idle.quiet(delivered(), now)) return true;
        release();
        return false;
    }
    // A copy direction has ended. The first to end watches the other until
    // it ends too, or releases the connection once it is quiet; the wait
    // wakes once a step, and only while the connection is half closed.
    void ended() {
        std::unique_lock lock(mu);
        if (--running == 0) {
            cv.notify_all();
            return;
        }
        idle.sideClosed(Clock::now());
        while (!cv.wait_for(lock, idle.step(), [this] { return running == 0; }))
            if (idle.quiet(delivered(), Clock::now())) release();
    }

    Conn& conn;
    IdleWatch idle;
    platform::CopyWatch up;    // client -> target
    platform::CopyWatch down;  // target -> client
    std::mutex mu;             // guards running
    std::condition_variable cv;
    int running = 2;  // copy directions not ended yet
};

TunnelRuntime::TunnelRuntime(TunnelRule rule, platform::TcpListener ln, LoggerPtr logger, TunnelOptions options)
    : rule_(std::move(rule)),
      ln_(std::move(ln)),
      bound_(ln_.port()),
      logger_(std::move(logger)),
      options_(options) {}

TunnelRuntime::~TunnelRuntime() { shutdown(); }

Status TunnelRuntime::start() {
    try {
        acceptThread_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        return fail(ErrorKind::io, std::string("start accept thread: ") + e.what());
    }
    return {};
}

std::string TunnelRuntime::lastErr() const {
    std::lock_guard lock(mu_);
    return lastErr_;
}

void TunnelRuntime::setErr(const Error& err) {
    std::lock_guard lock(mu_);
    lastErr_ = err.message();
}

void TunnelRuntime::shutdown() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        // Under the lock, so that no handler frees a connection meanwhile;
        // abort only shuts the sockets down, it does not block.
        for (Conn* c : conns_) {
            c->dial->cancel();
            c->client.abort();
            c->target.abort();
        }
    }
    closedCv_.notify_all();
    ln_.interrupt();
    if (acceptThread_.joinable()) acceptThread_.join();
    // The accept loop has ended, so no handler starts any more.
    std::map<std::uint64_t, std::thread> running;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mu_);
        running.swap(handlers_);
        finished.swap(finished_);
    }
    for (auto& [slot, t] : running) t.join();
    for (auto& t : finished) t.join();
}

void TunnelRuntime::serve() {
    for (;;) {
        auto client = ln_.accept();
        std::unique_lock lock(mu_);
        if (closed_) return;
        if (!client) {
            lastErr_ = client.error().message();
            if (closedCv_.wait_for(lock, kAcceptBackoff, [this] { return closed_; })) return;
            continue;
        }
        // Created under the lock: the handler's last step takes it, so its
        // slot is filled before it can retire.
        const std::uint64_t slot = nextSlot_++;
        try {
            handlers_.emplace(slot, std::thread([this, slot, c = std::move(*client)]() mutable {
                handle(slot, std::move(c));
            }));
        } catch (const std::system_error& e) {
            lastErr_ = std::string("start connection thread: ") + e.what();
        }
    }
}

void TunnelRuntime::handle(std::uint64_t slot, platform::TcpSocket client) {
    Conn conn;
    conn.client = std::move(client);
    bool registered = false;
    {
        std::lock_guard lock(mu_);
        if (!closed_) registered = conns_.insert(&conn).second;
    }
    if (registered) {
        forward(conn);
        dropConn(&conn);
    }
    retireHandler(slot);
}

void TunnelRuntime::forward(Conn& conn) {
    auto target = platform::dialTcp(conn.dial, rule_.remoteHost, rule_.remotePort, kDialTimeout);
    if (!target) {
        if (!target.error().is(ErrorKind::cancelled))
            setErr(Error(target.error().kind(), fmt::format("连接远端 {}:{} 失败: {}", rule_.remoteHost,
                                                            rule_.remotePort, target.error().message())));
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        conn.target = std::move(*target);
        active_.fetch_add(1, std::memory_order_relaxed);
    }
    // Small writes go out at once on both legs, so forwarding adds no delay
    // to request-reply traffic.
    conn.client.setNoDelay();
    conn.target.setNoDelay();
    Link link(conn, options_.idleLimit);
    try {
        std::thread back([this, &conn, &link] {
            platform::copyStream(conn.target, conn.client, rx_, link.down);
            link.ended();
        });
        platform::copyStream(conn.client, conn.target, tx_, link.up);
        link.ended();
        back.join();
    } catch (const std::system_error& e) {
        setErr(Error(ErrorKind::io, std::string("start copy thread: ") + e.what()));
    }
    logger_->logf("tunnel {} 连接结束", quoteGo(rule_.name));
    active_.fetch_sub(1, std::memory_order_relaxed);
}

void TunnelRuntime::dropConn(Conn* conn) {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
}

void TunnelRuntime::retireHandler(std::uint64_t slot) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mu_);
        auto it = handlers_.find(slot);
        if (it == handlers_.end()) return;  // shutdown has taken it and joins it
        ended.swap(finished_);
        finished_.push_back(std::move(it->second));
        handlers_.erase(it);
    }
    // They have passed this point already and are about to return.
    for (auto& t : ended) t.join();
}

}  // namespace wendaro::tunnel
