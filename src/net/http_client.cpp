// HTTP/1.1 client with a keep-alive pool. Exchanges run on the caller's
// thread with blocking sockets; one io thread per Client serves connects,
// name look-ups and the idle sweep, which need time-outs or timers.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "net/http.h"
#include "net/http_wire.h"
#include "net/tls_detail.h"

namespace wendaro::net {

using namespace detail;
namespace http = beast::http;

namespace {

constexpr std::size_t kStreamBuf = 256 * 1024;
constexpr std::size_t kMaxResponseHeader = 1 << 20;

struct Url {
    std::string scheme;
    std::string host;      // without brackets
    std::string port;
    std::string hostHeader;
    std::string target;    // path and query
};

Result<Url> parseUrl(std::string_view url) {
    Url u;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail("unsupported protocol scheme \"\"");
    u.scheme = toLowerASCII(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    tail = tail.substr(0, tail.find('#'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid port after host");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                          std::stoul(std::string(port)) > 65535))
        return fail("invalid port \":" + std::string(port) + "\" after host");
    u.host = std::string(host);
    u.port = port.empty() ? (u.scheme == "https" ? "443" : "80") : std::string(port);
    bool v6 = u.host.find(':') != std::string::npos;
    u.hostHeader = v6 ? "[" + u.host + "]" : u.host;
    if (!port.empty() && port != (u.scheme == "https" ? "443" : "80")) u.hostHeader += ":" + std::string(port);
    if (tail.empty() || tail.front() == '?') u.target = "/" + std::string(tail);
    else u.target = std::string(tail);
    return u;
}

// "Get", "Post": how Go names the operation in a client error.
std::string opName(std::string_view method) {
    std::string m = toLowerASCII(method);
    if (!m.empty() && m[0] >= 'a' && m[0] <= 'z') m[0] = static_cast<char>(m[0] - 32);
    return m;
}

bool hasToken(std::string_view value, std::string_view token) {
    return toLowerASCII(value).find(token) != std::string::npos;
}

// An operation running on the io thread, awaited by the caller.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool stop = false;  // the Context ended
    error_code ec;
    void complete(error_code e) {
        std::lock_guard lk(m);
        ec = e;
        done = true;
        cv.notify_all();
    }
};

enum class Outcome { completed, timedOut, canceled };

}  // namespace

struct Client::Impl {
    ClientOptions opt;
    asio::io_context io{1};
    // Where connected sockets live: see leaveReactor.
    asio::io_context quietIo{1};
    std::once_flag started;
    std::thread runner;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    struct Idle {
        std::unique_ptr<Wire> wire;
        Clock::time_point since;
    };
    std::mutex mu;
    // Per "scheme://host:port", so that plain and TLS connections never mix.
    std::map<std::string, std::vector<Idle>> idle;  // oldest first
    std::size_t idleCount = 0;
    bool sweepArmed = false;
    asio::steady_timer sweep{io};  // used on the io thread only

    // The trust settings, made on the first HTTPS request.
    std::mutex tlsMu;
    std::shared_ptr<const TlsClientContext> tls;

    ~Impl() {
        stopRunner();
        idle.clear();  // sockets go before the io_context they belong to
    }

    // Stops the io thread. Called by ~Client on the owner's thread: the io
    // thread itself may briefly hold the last reference (a sweep in progress),
    // and joining it from there would be joining itself.
    void stopRunner() {
        if (runner.joinable() && runner.get_id() != std::this_thread::get_id()) {
            work.reset();
            io.stop();
            runner.join();
        }
    }

    void start() {
        std::call_once(started, [this] {
            work.emplace(io.get_executor());
            runner = std::thread([this] { io.run(); });
        });
    }

    Outcome await(const ContextPtr& ctx, Clock::time_point deadline, const std::shared_ptr<Waiter>& w,
                  std::function<void()> abort) {
        auto reg = ctx->onDone([w] {
            std::lock_guard lk(w->m);
            w->stop = true;
            w->cv.notify_all();
        });
        std::unique_lock lk(w->m);
        w->cv.wait_until(lk, deadline, [&] { return w->done || w->stop; });
        if (w->done) return Outcome::completed;
        Outcome why = w->stop ? Outcome::canceled : Outcome::timedOut;
        lk.unlock();
        asio::post(io, std::move(abort));
        lk.lock();
        w->cv.wait(lk, [&] { return w->done; });
        return why;
    }

    Result<std::unique_ptr<Wire>> dial(const ContextPtr& ctx, const Url& u);
    Result<std::shared_ptr<const TlsClientContext>> tlsContext();
    std::unique_ptr<Wire> takeIdle(const std::string& key);
    void putIdle(const std::string& key, std::unique_ptr<Wire> wire);
    void armSweepLocked(const std::shared_ptr<Impl>& self);
    void sweepNow(const std::shared_ptr<Impl>& self);
};

Result<std::unique_ptr<Wire>> Client::Impl::dial(const ContextPtr& ctx, const Url& u) {
    start();
    auto deadline = Clock::now() + opt.connectTimeout;
    if (auto d = ctx->deadline(); d && *d < deadline) deadline = *d;
    std::vector<tcp::endpoint> eps;
    error_code ec;
    auto portNum = static_cast<std::uint16_t>(std::stoul(u.port));
    if (auto addr = asio::ip::make_address(u.host, ec); !ec) {
        eps.emplace_back(addr, portNum);
    } else {
        tcp::resolver resolver(io);
        auto w = std::make_shared<Waiter>();
        tcp::resolver::results_type results;
        resolver.async_resolve(u.host, u.port, [w, &results](error_code e, tcp::resolver::results_type r) {
            results = std::move(r);
            w->complete(e);
        });
        auto out = await(ctx, deadline, w, [&resolver] { resolver.cancel(); });
        if (out == Outcome::canceled) return fail(ctx->err());
        if (out == Outcome::timedOut) return fail("dial tcp: lookup " + u.host + ": i/o timeout");
        if (w->ec) return fail("dial tcp: lookup " + u.host + ": " + errorText(w->ec));
        for (const auto& r : results) eps.push_back(r.endpoint());
        if (eps.empty()) return fail("dial tcp: lookup " + u.host + ": no such host");
    }
    Error last;
    for (const auto& ep : eps) {
        auto sock = std::make_unique<tcp::socket>(io);
        auto w = std::make_shared<Waiter>();
        auto* s = sock.get();
        asio::post(io, [s, ep, w] { s->async_connect(ep, [w](error_code e) { w->complete(e); }); });
        auto out = await(ctx, deadline, w, [s] {
            error_code ignored;
            s->close(ignored);
        });
        std::string where = "dial tcp " + endpointText(ep) + ": ";
        if (out == Outcome::canceled) return fail(ctx->err());
        if (out == Outcome::timedOut) {
            if (ctx->done()) return fail(ctx->err());
            return fail(where + "i/o timeout");
        }
        if (w->ec) {
            last = Error(where + "connect: " + errorText(w->ec));
            continue;
        }
        leaveReactor(*sock, quietIo);
        error_code ignored;
        sock->set_option(tcp::no_delay(true), ignored);
        sock->set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
        // Probe after 30 s of silence, as browsers and Go do.
        sock->set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ignored);
        sock->set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(30), ignored);
#endif
        auto wire = std::make_unique<Wire>(std::move(*sock));
        wire->setIoTimeout(opt.ioTimeout);
        if (u.scheme == "https") {
            // The handshake shares the connect time-out; the Context may end it earlier.
            auto tls = tlsContext();
            if (!tls) return fail(tls.error());
            Wire* raw = wire.get();
            auto reg = ctx->onDone([raw] { raw->shutdownBoth(); });
            auto st = wire->startTls(**tls, u.host, u.port, deadline);
            reg.reset();
            // A deadline that was the Context's is reported as the Context's,
            // whose own timer may be a moment behind.
            if (!st && st.error().is(ErrorKind::deadline) && deadline == ctx->deadline()) ctx->wait();
            if (ctx->done()) return fail(ctx->err());
            if (!st) return fail(st.error());
        }
        return wire;
    }
    return fail(last);
}

Result<std::shared_ptr<const TlsClientContext>> Client::Impl::tlsContext() {
    std::lock_guard lk(tlsMu);
    if (!tls) {
        auto made = TlsClientContext::create();
        if (!made) return fail(made.error());
        tls = std::move(*made);
    }
    return tls;
}

std::unique_ptr<Wire> Client::Impl::takeIdle(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    std::unique_ptr<Wire> wire;
    while (!list.empty() && !wire) {
        Idle entry = std::move(list.back());
        list.pop_back();
        --idleCount;
        if (Clock::now() - entry.since >= opt.idleTimeout) continue;
        // A connection the server has closed reads EOF at once; one with
        // unexpected bytes waiting is out of step. Either is dropped.
        if (entry.wire->idleUsable()) wire = std::move(entry.wire);
    }
    if (list.empty()) idle.erase(it);
    return wire;
}

void Client::Impl::putIdle(const std::string& key, std::unique_ptr<Wire> wire) {
    std::lock_guard lk(mu);
    auto& list = idle[key];
    if (list.size() >= opt.maxIdlePerHost) return;  // wire closes as it goes
    if (idleCount >= opt.maxIdle) {
        // Evict the longest-idle connection of any host.
        auto oldest = idle.end();
        for (auto it = idle.begin(); it != idle.end(); ++it)
            if (!it->second.empty() && (oldest == idle.end() || it->second.front().since < oldest->second.front().since))
                oldest = it;
        if (oldest == idle.end()) return;
        oldest->second.erase(oldest->second.begin());
        --idleCount;
        if (oldest->second.empty() && oldest->first != key) idle.erase(oldest);
    }
    idle[key].push_back(Idle{std::move(wire), Clock::now()});
    ++idleCount;
}

void Client::Impl::sweepNow(const std::shared_ptr<Impl>& self) {
    std::lock_guard lk(mu);
    sweepArmed = false;
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        auto keep = std::find_if(list.begin(), list.end(), [&](const Idle& e) { return now - e.since < opt.idleTimeout; });
        idleCount -= static_cast<std::size_t>(keep - list.begin());
        list.erase(list.begin(), keep);
        it = list.empty() ? idle.erase(it) : std::next(it);
    }
    armSweepLocked(self);
}

void Client::Impl::armSweepLocked(const std::shared_ptr<Impl>& self) {
    if (sweepArmed || idleCount == 0) return;
    auto earliest = Clock::time_point::max();
    for (const auto& [k, list] : idle)
        if (!list.empty()) earliest = std::min(earliest, list.front().since);
    sweepArmed = true;
    std::weak_ptr<Impl> weak = self;
    auto when = earliest + opt.idleTimeout;
    asio::post(io, [weak, when] {
        auto s = weak.lock();
        if (!s) return;
        s->sweep.expires_at(when);
        s->sweep.async_wait([weak](error_code ec) {
            if (ec) return;
            if (auto s2 = weak.lock()) s2->sweepNow(s2);
        });
    });
}

namespace {

// The response body. Reading it to the end returns the connection to the
// pool; destroying it earlier closes the connection.
class ClientBody final : public BodyReader, public SpliceSource {
public:
    enum class Mode { none, length, chunked, untilClose };

    ClientBody(std::shared_ptr<Client::Impl> impl, std::string key, std::unique_ptr<Wire> wire, ContextPtr ctx,
               Context::Registration reg, Mode mode, std::uint64_t length, bool keepAlive)
        : impl_(std::move(impl)), key_(std::move(key)), wire_(std::move(wire)), ctx_(std::move(ctx)),
          reg_(std::move(reg)), mode_(mode), left_(length), keep_(keepAlive && mode != Mode::untilClose),
          dec_(kMaxResponseHeader) {
        if (mode_ == Mode::none || (mode_ == Mode::length && left_ == 0)) release();
    }
    ~ClientBody() override {
        reg_.reset();
        wire_.reset();
    }

    Result<std::size_t> read(char* p, std::size_t n) override {
        if (eof_ || n == 0) return 0;
        if (!wire_) return fail(err_);
        if (ctx_->done()) return broken(ctx_->err());
        error_code ec;
        switch (mode_) {
            case Mode::chunked: {
                auto r = dec_.read(*wire_, p, n);
                if (!r) return broken(r.error());
                if (*r == 0) release();
                return r;
            }
            case Mode::length: {
                std::size_t got = wire_->readSome(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)), ec);
                if (got == 0) return broken(bodyError(ec));
                left_ -= got;
                if (left_ == 0) release();
                return got;
            }
            case Mode::untilClose: {
                std::size_t got = wire_->readSome(p, n, ec);
                if (got > 0) return got;
                if (ec == asio::error::eof && !ctx_->done()) {
                    release();
                    return 0;
                }
                return broken(Error(errorText(ec)));
            }
            case Mode::none: break;
        }
        return 0;
    }

    Wire* spliceWire(std::uint64_t& left) override {
        if (mode_ != Mode::length || eof_ || !wire_ || wire_->isTls() || ctx_->done()) return nullptr;
        left = left_;
        return wire_.get();
    }

    Status spliced(std::uint64_t n, const error_code& error) override {
        left_ -= std::min(n, left_);
        if (error) return broken(bodyError(error));
        if (left_ == 0) release();
        return {};
    }

private:
    std::unexpected<Error> broken(Error e) {
        err_ = ctx_->done() ? ctx_->err() : std::move(e);
        reg_.reset();
        wire_.reset();
        return fail(err_);
    }

    void release() {
        eof_ = true;
        reg_.reset();
        // A Context that ended may have shut the socket down.
        if (keep_ && !ctx_->done() && wire_) impl_->putIdle(key_, std::move(wire_));
        wire_.reset();
        std::lock_guard lk(impl_->mu);
        impl_->armSweepLocked(impl_);
    }

    std::shared_ptr<Client::Impl> impl_;
    std::string key_;
    std::unique_ptr<Wire> wire_;
    ContextPtr ctx_;
    Context::Registration reg_;
    Mode mode_;
    std::uint64_t left_;
    bool keep_;
    bool eof_ = false;
    Error err_;
    ChunkedDecoder dec_;
};

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>()) { impl_->opt = options; }

Client::~Client() { impl_->stopRunner(); }

Result<ClientResponse> Client::send(const ContextPtr& ctxIn, ClientRequest req) {
    ContextPtr ctx = ctxIn ? ctxIn : Context::background();
    std::string prefix = opName(req.method) + " \"" + req.url + "\"";
    auto failure = [&](const Error& e) { return fail(e.wrap(prefix)); };
    auto url = parseUrl(req.url);
    if (!url) return failure(url.error());
    if (url->scheme != "http" && url->scheme != "https")
        return failure(Error("unsupported protocol scheme \"" + url->scheme + "\""));
    if (url->host.empty()) return failure(Error("http: no Host in request URL"));
    if (ctx->done()) return failure(ctx->err());

    bool head = req.method == "HEAD";
    bool streaming = static_cast<bool>(req.stream);
    std::string h = req.method + " " + url->target + " HTTP/1.1\r\n";
    h += "Host: " + (req.headers.has("Host") ? req.headers.get("Host") : url->hostHeader) + "\r\n";
    if (!req.headers.has("User-Agent")) h += "User-Agent: wendaro\r\n";
    for (const auto& [k, v] : req.headers.all()) {
        if (equalFoldASCII(k, "host") || equalFoldASCII(k, "content-length") || equalFoldASCII(k, "transfer-encoding"))
            continue;
        std::string value = v;
        for (char& c : value)
            if (c == '\r' || c == '\n') c = ' ';
        h += k + ": " + value + "\r\n";
    }
    bool chunked = false;
    if (streaming && req.streamLength < 0) {
        chunked = true;
        h += "Transfer-Encoding: chunked\r\n";
    } else if (streaming) {
        h += "Content-Length: " + std::to_string(req.streamLength) + "\r\n";
    } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        h += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    h += "\r\n";
    bool closeAfter = hasToken(req.headers.get("Connection"), "close");
    std::string key = url->scheme + "://" + url->host + ":" + url->port;

    for (int attempt = 0;; ++attempt) {
        auto wire = attempt == 0 ? impl_->takeIdle(key) : nullptr;
        bool reused = wire != nullptr;
        if (!wire) {
            auto d = impl_->dial(ctx, *url);
            if (!d) return failure(d.error());
            wire = std::move(*d);
        }
        Wire* raw = wire.get();
        auto reg = ctx->onDone([raw] { raw->shutdownBoth(); });
        bool pulled = false;  // a stream cannot be replayed once read
        auto transportError = [&](const error_code& ec) { return ctx->done() ? ctx->err() : Error(errorText(ec)); };
        // A reused connection the server closed meanwhile fails before any
        // response byte; the request is sent again on a new one.
        auto retryable = [&] { return reused && !pulled && !ctx->done(); };

        error_code ec;
        if (!streaming) {
            wire->write(std::vector<asio::const_buffer>{asio::buffer(h), asio::buffer(req.body)}, ec);
        } else {
            std::vector<char> buf(kStreamBuf);
            std::int64_t sent = 0;
            bool first = true;
            for (;;) {
                std::size_t want = buf.size();
                if (req.streamLength >= 0)
                    want = static_cast<std::size_t>(std::min<std::int64_t>(want, req.streamLength - sent));
                std::size_t n = 0;
                if (want > 0) {
                    pulled = true;
                    auto r = req.stream(buf.data(), want);
                    if (!r) return failure(r.error());
                    n = *r;
                }
                if (n == 0 && req.streamLength >= 0 && sent < req.streamLength)
                    return failure(Error("http: ContentLength=" + std::to_string(req.streamLength) +
                                         " with Body length " + std::to_string(sent)));
                char ch[24];
                std::size_t chn = chunked && n > 0 ? chunkHeader(ch, n) : 0;
                std::vector<asio::const_buffer> bufs;
                if (first) bufs.push_back(asio::buffer(h));
                if (chn) bufs.push_back(asio::buffer(ch, chn));
                if (n > 0) bufs.push_back(asio::buffer(buf.data(), n));
                if (chunked && n > 0) bufs.push_back(asio::buffer("\r\n", 2));
                if (chunked && n == 0) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
                first = false;
                if (!bufs.empty()) wire->write(bufs, ec);
                if (ec || n == 0) break;
                sent += static_cast<std::int64_t>(n);
            }
        }
        // A server may answer before it has read the whole body (a refusal)
        // and close: its answer then waits in the receive buffer, and it is
        // what the caller needs, not the broken pipe.
        error_code sendEc = ec;
        if (sendEc && retryable()) continue;
        if (sendEc && ctx->done()) return failure(transportError(sendEc));

        std::optional<http::response_parser<http::empty_body>> parser;
        for (int interim = 0;; ++interim) {
            parser.emplace();
            parser->header_limit(kMaxResponseHeader);
            parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            if (head) parser->skip(true);
            http::read_header(*wire, wire->buffer(), *parser, ec);
            if (ec) break;
            int st = parser->get().result_int();
            if (st < 100 || st >= 200 || st == 101 || interim > 8) break;
        }
        if (ec && sendEc) return failure(transportError(sendEc));
        if (ec) {
            if (retryable() && !parser->got_some() &&
                (ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::eof))
                continue;
            if (ec == http::error::end_of_stream || ec == http::error::partial_message)
                return failure(ctx->done() ? ctx->err() : Error("EOF"));
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
                return failure(Error("malformed HTTP response: " + ec.message()));
            return failure(transportError(ec));
        }

        auto& msg = parser->get();
        ClientResponse resp;
        resp.status = msg.result_int();
        resp.reason = std::string(msg.reason());
        for (const auto& f : msg) resp.headers.add(std::string(f.name_string()), std::string(f.value()));
        bool isChunked = parser->chunked();
        auto length = parser->content_length();
        bool noBody = head || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
        ClientBody::Mode mode = ClientBody::Mode::untilClose;
        if (noBody) mode = ClientBody::Mode::none;
        else if (isChunked) mode = ClientBody::Mode::chunked;
        else if (length) mode = ClientBody::Mode::length;
        if (!isChunked && length && !noBody) resp.contentLength = static_cast<std::int64_t>(*length);
        if (head && length) resp.contentLength = static_cast<std::int64_t>(*length);
        bool keep = parser->keep_alive() && !closeAfter && !sendEc;
        resp.body = std::make_unique<ClientBody>(impl_, key, std::move(wire), ctx, std::move(reg), mode,
                                                 length.value_or(0), keep);
        return resp;
    }
}

}  // namespace wendaro::net
