// Private to net/: what the parts of the HTTP server share. The server is
// split by job: accepting and admitting connections (server_accept.cpp), a
// connection's session (server_session.cpp), the response writer
// (server_writer.cpp), the request body (server_body.cpp), the wait for a
// request without a thread and the threads that serve (server_park.cpp),
// and the server's own start and shut-down (http_server.cpp).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/timer.h"
#include "net/http.h"
#include "net/http_wire.h"
#include "net/peer_watcher.h"
#include "net/server_park.h"
#include "platform/tcp.h"

namespace wendaro::net {

namespace detail {

// How long a handler runs before the watcher looks at its socket: most
// finish sooner, and then watching them would cost the watcher a wake-up.
inline constexpr auto kWatchGrace = std::chrono::milliseconds(5);
// How long a connection's thread waits for the next request after a
// response before the connection is parked: a client with more to ask
// (a page's assets, a transfer in steps, a benchmark) sends it within this,
// and is served on the same thread as if it had not waited at all; one that
// asks again later (a heartbeat) waits parked, and wakes a thread of the
// lot when it does. A
// connection whose client let the grace pass is parked at once after its
// next responses, until it comes back within the grace again, so that a
// client that asks every few seconds costs no waiting thread either.
inline constexpr auto kParkGrace = std::chrono::milliseconds(2);

class Conn;
class HeadParser;

// Where a connection is in its life, for choosing which to close when the
// connection caps are reached.
enum class ConnPhase {
    idle,    // between requests, or accepted with nothing received yet
    header,  // receiving a request header
    busy,    // a request is being served
};

}  // namespace detail

struct Listener::Impl {
    detail::asio::io_context io{1};
    detail::tcp::acceptor acc{io};
    std::string addr;
    std::uint16_t port = 0;
};

struct Server::Impl {
    Handler handler;
    ServerOptions opt;
    std::mutex mu;
    // A connection ended, or went idle while shuttingDown is set.
    std::condition_variable cv;
    // Set under mu; connections read it without the lock.
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> closing{false};
    // The shut-down gave up waiting: requests are cancelled, those that start
    // from now on too.
    std::atomic<bool> cancelling{false};
    std::vector<std::shared_ptr<Listener::Impl>> listeners;
    std::set<std::shared_ptr<detail::Conn>> conns;
    // Connections counted against the caps: those in conns that are neither
    // closing nor chosen to make room. By remote address, and in all.
    std::map<std::string, std::size_t, std::less<>> perAddr;
    std::size_t counted = 0;
    bool abandoned = false;  // shutdown() left stuck connection threads behind
    detail::PeerWatcher watcher{detail::kWatchGrace};  // destroyed once every connection has ended
    // Owns the sockets of connections, accepted straight into it; never run,
    // so that a socket's events wake no thread but the one that waits for
    // them. Their blocking calls need no loop.
    detail::asio::io_context quietIo{1};
    std::unique_ptr<detail::ParkingLot> parking;  // made with the server

    bool anyActiveLocked() const;
    // Counts a new connection from addr, first closing one that can make
    // room when a cap is reached; false when none can.
    bool admitLocked(const std::string& addr, bool hasRequest);
    bool makeRoomLocked(const std::string* addr, bool hasRequest);
    void accept(const std::shared_ptr<Impl>& self, const std::shared_ptr<Listener::Impl>& l,
                const std::shared_ptr<detail::asio::steady_timer>& retry);
};

namespace detail {

// One accepted connection. It waits for a request in the server's parking
// lot, without a thread, and is served by one of the lot's threads from
// the moment its socket turns readable until it waits again or ends. Its
// state is private; each part has one owner:
//  - the connection thread, whichever of the lot's threads runs resume()
//    (one at a time: a connection goes to another only by being parked),
//    runs everything it calls, including the handler with the request's
//    Writer and ServerBody, which reach the socket through wire(). It alone
//    reads and writes the Wire and owns remote_, linger_, watchId_,
//    opened_, served_, prompt_, triedTimeout_, graceTimeout_ and
//    parkedAt_.
//  - srv->mu guards counted_. phase_ and since_ are atomic: the
//    connection thread writes them without the server's lock, which
//    requests never take; the server reads them under srv->mu to tell idle
//    connections from busy ones and to choose which to close to make room.
//  - reqMu_ guards reqCtx_, the Context of the request being served, which
//    the shut-down cancels.
//  - while a request is served, the server's watcher thread looks at the
//    native socket (Wire::probePeer) between watch() and unwatch(), and
//    cancels the request's Context when the client leaves.
// Any thread may call shutdownSocket() and requestWaiting() while the
// connection is in srv->conns; they only use the native socket, to wake
// blocked calls or to peek.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(std::shared_ptr<Server::Impl> s, tcp::socket sock, std::string addr)
        : srv_(std::move(s)), wire_(std::move(sock)), addr_(std::move(addr)) {}

    // Acceptor thread: parks the new connection until its first request
    // bytes come (at once when they are here already). One that ends before
    // (closed by the client, closed to make room, the shut-down) is closed
    // as soon as it is found readable, and one whose header time-out passes
    // with the others that ended with it, so that a flood of idle sockets
    // never costs a thread each.
    void start();
    // Connection thread: serves requests until the connection waits again
    // (parked) or ends (closed and removed from srv->conns). The first time,
    // makes the connection ready to serve (TLS handshake) first.
    void resume();
    // A thread of the lot: the wait for a request ended first.
    void expire() { close(); }
    // For the lot: the socket to wait on.
    platform::SocketHandle socket() const { return wire_.native(); }

    // Connection thread, for the request's Writer and ServerBody.
    Wire& wire() { return wire_; }
    std::string& outBuffer() { return out_; }
    // Whether responses should ask the client to close (the server is
    // shutting down).
    bool serverClosing() const { return srv_->closing.load(); }
    // Starts watching for the client leaving, once the request body has
    // been read.
    void watch(const ContextPtr& ctx);

    // Any thread, with srv->mu held.
    bool activeLocked() const { return phase_.load() != ConnPhase::idle; }
    ConnPhase phaseLocked() const { return phase_.load(); }
    Clock::time_point phaseSinceLocked() const { return Clock::time_point(Clock::duration(since_.load())); }
    const std::string& addr() const { return addr_; }
    // Whether the connection counts against the caps; release stops that.
    bool countedLocked() const { return counted_; }
    void releaseLocked();
    // Any thread: wakes the connection's blocked socket calls.
    void shutdownSocket() noexcept { wire_.shutdownBoth(); }
    // Any thread: bytes of a request wait on the socket, unread.
    bool requestWaiting() const noexcept { return wire_.probePeer(std::chrono::milliseconds(0)) == PeerProbe::readable; }
    // Any thread: the Context of the request being served, if any.
    ContextPtr request() {
        std::lock_guard lk(reqMu_);
        return reqCtx_;
    }

private:
    struct RequestHead;
    struct Exchange;

    // One request from its header to its response: read -> dispatch ->
    // finish. False when the connection is to close. first: the
    // connection's first request, whose wait is bounded like its header;
    // later ones wait up to the idle time-out.
    bool serveOne(bool first);
    // Reads and checks the next request header into req; answers a broken
    // one itself. None when there is no request to serve.
    std::optional<RequestHead> readRequest(Request& req, bool first);
    bool readHeader(HeadParser& parser, bool first);
    // Runs the handler.
    void dispatch(Request& req, Exchange& x);
    // Completes the response and decides whether the connection serves
    // another request.
    bool finish(Exchange& x, const RequestHead& head);
    // False when the server is shutting down.
    bool setPhase(ConnPhase phase);
    // Makes ctx the request the shut-down cancels (null: none).
    void setRequest(ContextPtr ctx);
    void reply(int status, std::string_view body);
    // Stops watching; true when the client was seen leaving.
    bool unwatch();
    // Makes a new connection ready to serve; false when it is to close.
    bool open();
    // After a response: whether the next request is here or, for a prompt
    // client, comes within kParkGrace (readable), the connection is to wait
    // parked (quiet), or its client has left (gone).
    PeerProbe awaitNext();
    // Parks the connection for its next request; false when it is to close
    // instead. The caller lets go of the connection when it succeeds.
    bool park(Clock::time_point since);
    void close();  // connection thread, a thread of the lot, or acceptor thread before start

    const std::shared_ptr<Server::Impl> srv_;
    Wire wire_;
    const std::string addr_;  // the remote IP address

    // Connection thread only.
    // Bounds the wait for a request header, and for the next request of a
    // keep-alive connection.
    timer::Deadline headerDeadline_{[this] { shutdownSocket(); }};
    std::string remote_;
    bool linger_ = false;        // the client may still be sending when we close
    std::uint64_t watchId_ = 0;  // of the request the watcher looks at, if any
    std::string out_;            // the Writer's buffer for coalesced writes
    bool opened_ = false;        // open() has run
    bool served_ = false;        // a request has been served
    bool prompt_ = true;         // the client asked again within kParkGrace last time
    bool triedTimeout_ = false;  // to give the socket a receive time-out of kParkGrace
    bool graceTimeout_ = false;  // it has one
    Clock::time_point parkedAt_;  // when it last waited parked for a next request

    std::atomic<ConnPhase> phase_{ConnPhase::idle};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};  // when phase_ last changed

    // Under srv->mu.
    bool counted_ = true;

    std::mutex reqMu_;
    ContextPtr reqCtx_;
};

}  // namespace detail
}  // namespace wendaro::net
