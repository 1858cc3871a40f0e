// The HTTP server's door: listeners, the acceptor loop, and admission
// against the caps on connections in all and per remote address.
#include <boost/asio/ip/v6_only.hpp>
#include <algorithm>

#include "net/server_internal.h"

namespace wendaro::net {

using namespace detail;

namespace {

// How long a connection keeps its place against newcomers that have sent
// nothing yet; see makeRoomLocked.
constexpr auto kEvictionGrace = std::chrono::milliseconds(100);

Status openAcceptor(tcp::acceptor& acc, const tcp::endpoint& ep, std::string& failedOp, error_code& ec) {
    failedOp = "socket";
    acc.open(ep.protocol(), ec);
    if (ec) return fail("");
    if (ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    platform::setListenerAddressOptions(static_cast<platform::SocketHandle>(acc.native_handle()));
    failedOp = "bind";
    acc.bind(ep, ec);
    if (ec) return fail("");
    failedOp = "listen";
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("");
    return {};
}

}  // namespace

// ---------------------------------------------------------------- Listener

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;
std::string Listener::address() const { return impl_ ? impl_->addr : std::string(); }
std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }


Result<Listener> Listener::listen(const std::string& hostPort) {
    auto failure = [&](std::string_view what) { return fail("listen tcp " + hostPort + ": " + std::string(what)); };
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return failure("missing port in address");
    std::string host = hostPort.substr(0, colon);
    std::string portText = hostPort.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(portText)) > 65535)
        return failure("invalid port");

    auto impl = std::make_unique<Impl>();
    std::vector<tcp::endpoint> candidates;
    error_code ec;
    if (host.empty()) {
        // Dual-stack when the system has IPv6, IPv4 otherwise.
        candidates.emplace_back(asio::ip::address_v6::any(), static_cast<std::uint16_t>(port));
        candidates.emplace_back(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
    } else if (auto addr = asio::ip::make_address(host, ec); !ec) {
        candidates.emplace_back(addr, static_cast<std::uint16_t>(port));
    } else {
        tcp::resolver resolver(impl->io);
        auto results = resolver.resolve(host, portText, ec);
        if (ec) return failure("lookup " + host + ": " + errorText(ec));
        for (const auto& r : results)
            if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
        for (const auto& r : results)
            if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
        if (candidates.empty()) return failure("lookup " + host + ": no such host");
    }
    std::string op;
    for (const auto& ep : candidates) {
        error_code e;
        if (openAcceptor(impl->acc, ep, op, e)) {
            auto local = impl->acc.local_endpoint(e);
            impl->addr = endpointText(local);
            impl->port = local.port();
            return Listener(std::move(impl));
        }
        ec = e;
        impl->acc.close(e);
    }
    return failure(op + ": " + errorText(ec));
}

// ---------------------------------------------------------------- admission

bool Server::Impl::anyActiveLocked() const {
    for (const auto& c : conns)
        if (c->activeLocked()) return true;
    return false;
}

bool Server::Impl::admitLocked(const std::string& addr, bool hasRequest) {
    auto it = perAddr.find(addr);
    if (it != perAddr.end() && it->second >= opt.maxConnsPerAddr && !makeRoomLocked(&addr, hasRequest)) return false;
    if (counted >= opt.maxConns && !makeRoomLocked(nullptr, hasRequest)) return false;
    ++perAddr[addr];
    ++counted;
    return true;
}

// Closes the connection (from addr, when given) that is cheapest to lose:
// idle ones before those receiving a header, the longest in that state
// first. Busy ones are never chosen, nor an idle one whose next request has
// already arrived (its thread has yet to read it). A newcomer that has sent
// nothing yet takes no place younger than kEvictionGrace, so that a flood of
// connections cannot close each other's (and the owner's) before they had a
// moment to send their request; a newcomer with its request does.
bool Server::Impl::makeRoomLocked(const std::string* addr, bool hasRequest) {
    auto youngest = Clock::now() - kEvictionGrace;
    std::vector<Conn*> candidates;
    for (const auto& c : conns) {
        if (!c->countedLocked() || c->phaseLocked() == ConnPhase::busy) continue;
        if (addr && c->addr() != *addr) continue;
        candidates.push_back(c.get());
    }
    std::sort(candidates.begin(), candidates.end(), [](const Conn* a, const Conn* b) {
        if (a->phaseLocked() != b->phaseLocked()) return a->phaseLocked() < b->phaseLocked();
        return a->phaseSinceLocked() < b->phaseSinceLocked();
    });
    for (Conn* victim : candidates) {
        if (!hasRequest && victim->phaseSinceLocked() > youngest) continue;
        if (victim->phaseLocked() == ConnPhase::idle && victim->requestWaiting()) continue;
        victim->releaseLocked();
        victim->shutdownSocket();
        return true;
    }
    return false;
}

void Server::Impl::accept(const std::shared_ptr<Impl>& self, const std::shared_ptr<Listener::Impl>& l,
                          const std::shared_ptr<asio::steady_timer>& retry) {
    l->acc.async_accept(quietIo, [self, l, retry](error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !l->acc.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly.
            retry->expires_after(std::chrono::milliseconds(50));
            retry->async_wait([self, l, retry](error_code e) {
                if (!e) self->accept(self, l, retry);
            });
            return;
        }
        error_code e;
        auto remote = sock.remote_endpoint(e);
        std::string addr = e ? std::string() : remote.address().to_string();
        bool hasRequest = sock.available(e) > 0 && !e;
        auto conn = std::make_shared<Conn>(self, std::move(sock), addr);
        bool admitted = false;
        {
            std::lock_guard lk(self->mu);
            if (self->shuttingDown) return;
            admitted = self->admitLocked(addr, hasRequest);
            if (admitted) self->conns.insert(conn);
        }
        if (admitted) {
            try {
                conn->start();
            } catch (const std::exception&) {
                std::lock_guard lk(self->mu);
                conn->releaseLocked();
                self->conns.erase(conn);
            }
        }
        // A connection not admitted is closed as conn goes out of scope.
        self->accept(self, l, retry);
    });
}

}  // namespace wendaro::net
