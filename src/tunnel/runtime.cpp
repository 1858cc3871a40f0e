#include "tunnel/runtime.h"

#include <fmt/format.h>

#include <system_error>

#include "core/strings.h"

namespace wendaro::tunnel {

TunnelRuntime::TunnelRuntime(TunnelRule rule, platform::TcpListener ln, LoggerPtr logger)
    : rule_(std::move(rule)), ln_(std::move(ln)), bound_(ln_.port()), logger_(std::move(logger)) {}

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
            c->dial.cancel();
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
    auto target = platform::dialTCP(rule_.remoteHost, rule_.remotePort, kDialTimeout, conn.dial);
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
    try {
        std::thread back([this, &conn] { platform::copyStream(conn.target, conn.client, rx_); });
        platform::copyStream(conn.client, conn.target, tx_);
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
