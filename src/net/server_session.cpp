// One connection's session on its own thread: each request reads as
// read -> dispatch -> finish, and the connection ends with a linger that
// lets the client read the last reply.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/strings.h"
#include "net/http_lex.h"
#include "net/server_body.h"
#include "net/server_internal.h"
#include "net/server_writer.h"

namespace wendaro::net::detail {

namespace http = beast::http;

namespace {

constexpr std::size_t kMaxDrain = 256 * 1024;  // unread bytes discarded while closing
constexpr auto kLinger = std::chrono::milliseconds(500);

// Splits the request target into path and query; false when malformed.
bool parseTarget(Request& req) {
    std::string_view t = req.target;
    if (t == "*") {
        req.path = "*";
        return true;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() >= scheme.size() && equalFoldASCII(t.substr(0, scheme.size()), scheme)) {
            t.remove_prefix(scheme.size());
            auto slash = t.find_first_of("/?");
            t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
            if (t.front() == '?') return false;
            break;
        }
    }
    if (t.empty() || t.front() != '/') return false;
    auto q = t.find('?');
    auto path = percentDecode(t.substr(0, q));
    if (!path) return false;
    req.path = std::move(*path);
    req.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
    return true;
}

}  // namespace

// Parses a request header straight into a Request. Beast hands over each
// field once the whole header (bounded by header_limit) is buffered; fields
// past the limit are refused before they are stored, and each is stored
// once.
class HeadParser final : public http::basic_parser<true> {
public:
    HeadParser(Request& req, std::size_t maxFields) : req_(req), maxFields_(maxFields) {}
    int version() const { return version_; }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        version_ = version;
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
        if (++fields_ > maxFields_) {
            ec = http::error::header_limit;
            return;
        }
        req_.headers.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Request& req_;
    std::size_t maxFields_;
    std::size_t fields_ = 0;
    int version_ = 11;
};

void Conn::start() {
    if (!srv_->parking->park(shared_from_this(), ParkingLot::Wait::firstRequest, Clock::now())) close();
}

bool Conn::open() {
    error_code ec;
    wire_.socket().set_option(tcp::no_delay(true), ec);
    out_.reserve(kOutMax + 1024);
    auto ep = wire_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    // HTTPS: the handshake comes first, bounded like a request header. A
    // client that fails it is closed without a word.
    return !srv_->opt.tls || wire_.startTls(*srv_->opt.tls, Clock::now() + srv_->opt.headerTimeout);
}

void Conn::resume() {
    try {
        if (!opened_) {
            opened_ = true;
            if (!open()) {
                close();
                return;
            }
        } else {
            prompt_ = Clock::now() - parkedAt_ < kParkGrace;
            // What woke a TLS connection may be a record that carries no
            // request.
            switch (wire_.isTls() ? wire_.settleIdle() : PeerProbe::readable) {
                case PeerProbe::readable: break;
                case PeerProbe::quiet:
                    if (park(Clock::now())) return;
                    close();
                    return;
                case PeerProbe::gone:
                    close();
                    return;
            }
        }
        while (serveOne(!served_)) {
            served_ = true;
            auto idleSince = Clock::now();
            auto next = awaitNext();
            if (next == PeerProbe::gone) break;
            if (next == PeerProbe::quiet) {
                if (park(idleSince)) return;
                break;
            }
        }
    } catch (const std::exception&) {
        // Out of memory or a thread that could not start: drop the connection.
        linger_ = false;
    }
    close();
}

// A plain connection that turned readable goes on to read its header, which
// tells a client that left by the end of data.
// On a plain socket with a receive time-out of kParkGrace the wait is the
// receive itself, as cheap as a blocking one; otherwise a poll comes first,
// and its timer costs a few microseconds per request.
PeerProbe Conn::awaitNext() {
    if (wire_.hasPending()) return PeerProbe::readable;
    if (!prompt_) return PeerProbe::quiet;
    if (!wire_.isTls() && !triedTimeout_) {
        triedTimeout_ = true;
        graceTimeout_ = platform::setReceiveTimeout(wire_.native(), kParkGrace);
    }
    PeerProbe next;
    if (graceTimeout_)
        next = wire_.fillWithinTimeout();
    else if (!platform::awaitReadable(wire_.native(), kParkGrace))
        next = PeerProbe::quiet;
    else
        next = wire_.isTls() ? wire_.settleIdle() : PeerProbe::readable;
    if (next == PeerProbe::quiet) prompt_ = false;
    return next;
}

// A request already here when it is parked is reported at once.
bool Conn::park(Clock::time_point since) {
    parkedAt_ = Clock::now();
    return srv_->parking->park(shared_from_this(), ParkingLot::Wait::nextRequest, since);
}

void Conn::reply(int status, std::string_view body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    r += body;
    error_code ec;
    wire_.write(r, ec);
    linger_ = true;
}

// What a request's header says that the rest of its exchange needs.
struct Conn::RequestHead {
    bool http10 = false;
    bool keepAlive = true;
    bool chunked = false;
    std::optional<std::uint64_t> length;
};

// One request being served: its Context, which the shut-down, the client
// leaving and the end of the exchange cancel, and which is published for
// the shut-down while the exchange lasts; its body and its writer.
struct Conn::Exchange {
    Exchange(Conn& c, Request& req, const RequestHead& head)
        : conn(c),
          // Not derived from a server-wide Context: registering with one
          // would take its lock for every request. The shut-down cancels it
          // instead.
          ctx(Context::withCancel(nullptr)),
          wakeSocket(ctx->onDone([&c] { c.shutdownSocket(); })),
          body(c, ctx, head.chunked, head.chunked ? 0 : head.length.value_or(0),
               !head.http10 && equalFoldASCII(req.headers.get("Expect"), "100-continue"), c.srv_->opt.maxHeaderBytes),
          writer(c, ctx, req.method == "HEAD", head.http10, !head.keepAlive) {
        c.setRequest(ctx);
        body.writer = &writer;
        req.ctx = ctx;
        req.body = &body;
        if (body.eof()) c.watch(ctx);
    }
    ~Exchange() { conn.setRequest(nullptr); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Conn& conn;
    ContextPtr ctx;
    Context::Registration wakeSocket;  // shuts the socket down once ctx ends
    ServerBody body;
    Writer writer;
    bool handlerFailed = false;
    bool clientGone = false;
};

bool Conn::serveOne(bool first) {
    Request req;
    auto head = readRequest(req, first);
    if (!head) return false;
    Exchange x(*this, req, *head);
    dispatch(req, x);
    return finish(x, *head);
}

std::optional<Conn::RequestHead> Conn::readRequest(Request& req, bool first) {
    const auto& opt = srv_->opt;
    HeadParser parser(req, opt.maxHeaderFields);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!readHeader(parser, first)) return std::nullopt;
    setPhase(ConnPhase::busy);
    wire_.setIoTimeout(opt.ioTimeout);

    req.remoteAddr = remote_;
    if (!parseTarget(req)) {
        reply(400, "400 Bad Request");
        return std::nullopt;
    }
    RequestHead head{parser.version() < 11, parser.keep_alive(), parser.chunked()};
    if (auto length = parser.content_length()) head.length = *length;
    if (!head.http10 && !req.headers.has("Host")) {
        reply(400, "400 Bad Request: missing required Host header");
        return std::nullopt;
    }
    if (!head.chunked && head.length) req.contentLength = static_cast<std::int64_t>(*head.length);
    return head;
}

// The wait for the request to begin is bounded by the header time-out for
// the first one and by the idle time-out later, the wait for the rest of
// the header by the header time-out; each shuts the socket down when it
// passes.
bool Conn::readHeader(HeadParser& parser, bool first) {
    const auto& opt = srv_->opt;
    wire_.setIoTimeout(std::chrono::milliseconds(0));
    auto& buf = wire_.buffer();
    error_code ec;
    if (buf.size() == 0) {
        timer::Armed idleTimer(headerDeadline_, Clock::now() + (first ? opt.headerTimeout : opt.idleTimeout));
        if (wire_.fill(ec) == 0 || idleTimer.reset()) return false;
    }
    timer::Armed headerTimer(headerDeadline_, Clock::now() + opt.headerTimeout);
    if (!setPhase(ConnPhase::header)) return false;
    http::read_header(wire_, buf, parser, ec);
    if (headerTimer.reset()) return false;  // the socket has been shut down
    if (ec == http::error::header_limit) {
        reply(431, "431 Request Header Fields Too Large");
        return false;
    }
    if (ec) {
        // Malformed requests get an answer; a client that left or timed out does not.
        bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (malformed) reply(400, "400 Bad Request");
        return false;
    }
    return true;
}

void Conn::dispatch(Request& req, Exchange& x) {
    try {
        srv_->handler(req, x.writer);
    } catch (...) {
        x.handlerFailed = true;
    }
    x.clientGone = unwatch();
    x.body.watchAtEnd = false;
}

bool Conn::finish(Exchange& x, const RequestHead& head) {
    auto& w = x.writer;
    if (x.handlerFailed || (x.body.malformed() && !w.committed())) {
        // Say so when nothing was sent yet; otherwise the cut connection
        // tells. A body with broken framing is the client's fault, whatever
        // the handler made of it.
        if (!w.committed()) {
            if (x.handlerFailed)
                reply(500, "500 Internal Server Error");
            else
                reply(400, "400 Bad Request");
        }
        x.wakeSocket.reset();
        x.ctx->cancel();
        return false;
    }
    if (x.ctx->done() && !w.committed()) {
        // The request was called off (forced shutdown, client gone) before
        // the handler said anything: no reply is made up for it.
        x.wakeSocket.reset();
        return false;
    }
    bool keep = head.keepAlive;
    // The rest of a body the handler left unread is not waited for: the
    // reply goes out at once and asks the client to close, and close()
    // discards what still arrives for a moment. Only a body that is already
    // here is skipped to keep the connection.
    if (!x.body.discardBuffered()) keep = false;
    w.finish(!keep);
    if (!w.complete() || w.closeAfter() || x.clientGone) keep = false;
    if (x.ctx->done()) keep = false;
    x.wakeSocket.reset();
    if (x.ctx->done()) keep = false;  // it may have shut the socket down
    x.ctx->cancel();
    if (!x.body.eof()) linger_ = true;
    if (!setPhase(ConnPhase::idle)) keep = false;
    return keep;
}

// Without the server's lock. The phase is stored before shuttingDown is
// read, and shutdown() sets shuttingDown before it reads the phases, so at
// least one of them sees the other: a request either starts before the
// shut-down saw this connection idle (and is waited for), or is not read.
bool Conn::setPhase(ConnPhase phase) {
    phase_.store(phase);
    since_.store(Clock::now().time_since_epoch().count());
    if (!srv_->shuttingDown.load()) return true;
    if (phase == ConnPhase::idle) {
        std::lock_guard lk(srv_->mu);
        srv_->cv.notify_all();
    }
    return false;
}

void Conn::setRequest(ContextPtr ctx) {
    {
        std::lock_guard lk(reqMu_);
        reqCtx_ = ctx;
    }
    // Checked after publishing, as shutdown() sets it before it looks: a
    // request is cancelled by one or the other.
    if (ctx && srv_->cancelling.load()) ctx->cancel();
}

void Conn::releaseLocked() {
    if (!counted_) return;
    counted_ = false;
    --srv_->counted;
    auto it = srv_->perAddr.find(addr_);
    if (it != srv_->perAddr.end() && --it->second == 0) srv_->perAddr.erase(it);
}

void Conn::watch(const ContextPtr& ctx) {
    if (watchId_ == 0) watchId_ = srv_->watcher.add(wire_, ctx);
}

bool Conn::unwatch() { return srv_->watcher.remove(std::exchange(watchId_, 0)); }

void Conn::close() {
    {
        std::lock_guard lk(srv_->mu);
        releaseLocked();
    }
    if (linger_) {
        // Let the client read our reply before its unread bytes would make
        // the close a reset.
        wire_.shutdownSend();
        timer::Guard stop(Clock::now() + kLinger, [this] { shutdownSocket(); });
        std::vector<char> scratch(16 * 1024);
        std::size_t total = 0;
        error_code ec;
        wire_.setIoTimeout(std::chrono::milliseconds(0));
        while (total < kMaxDrain) {
            auto n = wire_.readSome(scratch.data(), scratch.size(), ec);
            if (n == 0) break;
            total += n;
        }
    }
    wire_.shutdownBoth();
    {
        // Removed before closing, so that shutdown() never touches a closed socket.
        std::lock_guard lk(srv_->mu);
        srv_->conns.erase(shared_from_this());
        srv_->cv.notify_all();
    }
    wire_.close();
}

}  // namespace wendaro::net::detail
