// HTTP/1.1 server: an acceptor per listener, connections waiting for their
// requests in one parking lot and served by its threads, blocking I/O. Beast parses request headers; bodies are read from the socket
// directly so that large transfers are not split into small reads. This
// file holds the server's start and shut-down; server_internal.h says where
// the rest is.
#include <boost/asio/post.hpp>
#include <algorithm>

#include "net/server_internal.h"

namespace wendaro::net {

using namespace detail;

namespace {

// The most of a shut-down's time kept for connection threads to end once
// their requests are cancelled and their sockets shut down.
constexpr auto kShutdownDrain = std::chrono::milliseconds(500);

}  // namespace

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->opt = options;
    impl_->parking = std::make_unique<ParkingLot>(options.headerTimeout, options.idleTimeout, options.maxThreads);
}

Server::~Server() {
    bool gaveUp = false;
    {
        std::lock_guard lk(impl_->mu);
        gaveUp = impl_->abandoned;
    }
    (void)shutdown(Clock::now());
    // Handlers run with pointers into what our owner is about to destroy:
    // wait for them, unless an earlier shutdown() gave up on a stuck one.
    std::unique_lock lk(impl_->mu);
    if (gaveUp)
        impl_->cv.wait_for(lk, kShutdownDrain, [&] { return impl_->conns.empty(); });
    else
        impl_->cv.wait(lk, [&] { return impl_->conns.empty(); });
}

Status Server::serve(Listener listener) {
    if (!listener.impl_) return fail("http: serve on a moved-from listener");
    std::shared_ptr<Listener::Impl> l(std::move(listener.impl_));
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->shuttingDown) return {};
        impl_->listeners.push_back(l);
    }
    auto retry = std::make_shared<asio::steady_timer>(l->io);
    try {
        impl_->accept(impl_, l, retry);
        l->io.run();
    } catch (const std::exception& e) {
        std::lock_guard lk(impl_->mu);
        std::erase(impl_->listeners, l);
        return fail(std::string("http: serve: ") + e.what());
    }
    std::lock_guard lk(impl_->mu);
    std::erase(impl_->listeners, l);
    return {};
}

Status Server::shutdown(Clock::time_point deadline) {
    auto& s = *impl_;
    std::vector<std::shared_ptr<Listener::Impl>> listeners;
    std::unique_lock lk(s.mu);
    s.shuttingDown = true;
    s.closing = true;
    listeners = s.listeners;
    for (const auto& c : s.conns)
        if (!c->activeLocked()) c->shutdownSocket();
    lk.unlock();
    s.parking->endAll();
    for (const auto& l : listeners) {
        asio::post(l->io, [l] {
            error_code ec;
            l->acc.close(ec);
        });
    }
    lk.lock();
    // The last tenth of the time (at most kShutdownDrain) is kept for the
    // connection threads to end once their requests are cancelled.
    auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    auto soft = deadline - std::min<Clock::duration>(kShutdownDrain, left / 10);
    bool finished = s.cv.wait_until(lk, soft, [&] { return !s.anyActiveLocked(); });
    if (!finished) {
        s.cancelling = true;
        std::vector<ContextPtr> running;
        for (const auto& c : s.conns)
            if (auto ctx = c->request()) running.push_back(std::move(ctx));
        lk.unlock();
        for (const auto& ctx : running) ctx->cancel();  // wakes handlers and their blocked socket calls
        running.clear();
        lk.lock();
        for (const auto& c : s.conns) c->shutdownSocket();
    }
    // Connection threads end promptly now that their sockets are shut down;
    // one that does not is stuck outside them and is not waited for.
    bool ended = s.cv.wait_until(lk, std::max(deadline, Clock::now() + std::chrono::milliseconds(50)),
                                 [&] { return s.conns.empty(); });
    if (!ended && !finished) s.abandoned = true;
    if (!finished) return fail(ErrorKind::deadline, "context deadline exceeded");
    return {};
}

}  // namespace wendaro::net
