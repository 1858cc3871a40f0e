// HTTP/1.1 client with a keep-alive pool. Exchanges run on the caller's
// thread with blocking sockets, dialled by platform::dialTcp; one io thread
// per Client serves the idle sweep.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/strings.h"
#include "net/http.h"
#include "net/http_wire.h"
#include "net/tls_detail.h"
#include "platform/tcp.h"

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

// Probe a quiet connection after this long, as browsers and Go do.
constexpr auto kKeepAliveIdle = std::chrono::seconds(30);

}  // namespace

struct Client::Impl {
    ClientOptions opt;
    asio::io_context io{1};
    // Owns the sockets of connections; never run, so that bytes arriving on
    // them wake no thread but the one reading.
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
    const int port = std::stoi(u.port);
    auto conn = platform::dialTcp(ctx, u.host, port, opt.connectTimeout);
    if (!conn) return fail(conn.error());
    conn->setNoDelay();
    platform::setKeepAlive(conn->native(), kKeepAliveIdle);
    tcp::socket sock(quietIo);
    error_code ec;
    sock.assign(conn->isIPv6() ? tcp::v6() : tcp::v4(), static_cast<tcp::socket::native_handle_type>(conn->native()),
                ec);
    if (ec) return fail(ErrorKind::io, "dial tcp " + platform::joinHostPort(u.host, port) + ": " + errorText(ec));
    conn->release();  // the Asio socket owns it now
    auto wire = std::make_unique<Wire>(std::move(sock));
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

namespace {

using ResponseParser = http::response_parser<http::empty_body>;

// The URL of a request this client can send: http or https, with a host.
Result<Url> requestUrl(std::string_view text) {
    auto url = parseUrl(text);
    if (!url) return url;
    if (url->scheme != "http" && url->scheme != "https")
        return fail("unsupported protocol scheme \"" + url->scheme + "\"");
    if (url->host.empty()) return fail("http: no Host in request URL");
    return url;
}

// A streamed body of unknown length goes out chunked.
bool sentChunked(const ClientRequest& req) { return req.stream && req.streamLength < 0; }

// The request line and header: Host and a default User-Agent unless the
// caller set them, the caller's fields with line breaks blanked out (Host,
// Content-Length and Transfer-Encoding are the client's to write), and the
// body's framing.
std::string requestHead(const ClientRequest& req, const Url& url) {
    std::string h = req.method + " " + url.target + " HTTP/1.1\r\n";
    h += "Host: " + (req.headers.has("Host") ? req.headers.get("Host") : url.hostHeader) + "\r\n";
    if (!req.headers.has("User-Agent")) h += "User-Agent: wendaro\r\n";
    for (const auto& [k, v] : req.headers.all()) {
        if (equalFoldASCII(k, "host") || equalFoldASCII(k, "content-length") || equalFoldASCII(k, "transfer-encoding"))
            continue;
        std::string value = v;
        for (char& c : value)
            if (c == '\r' || c == '\n') c = ' ';
        h += k + ": " + value + "\r\n";
    }
    if (sentChunked(req)) {
        h += "Transfer-Encoding: chunked\r\n";
    } else if (req.stream) {
        h += "Content-Length: " + std::to_string(req.streamLength) + "\r\n";
    } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        h += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    h += "\r\n";
    return h;
}

// Sends head and the body: from memory in one write, or pulled from
// req.stream piece by piece (chunked when its length is unknown). Fails only
// when the stream does, or ends before the length it promised; a failing
// socket leaves its error in ec. pulled tells whether the stream has been
// read, after which the request cannot be sent again.
Status writeRequest(Wire& wire, ClientRequest& req, const std::string& head, bool& pulled, error_code& ec) {
    if (!req.stream) {
        wire.write(std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(req.body)}, ec);
        return {};
    }
    const bool chunked = sentChunked(req);
    std::vector<char> buf(kStreamBuf);
    std::int64_t sent = 0;
    bool first = true;
    for (;;) {
        std::size_t want = buf.size();
        if (req.streamLength >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(want, req.streamLength - sent));
        std::size_t n = 0;
        if (want > 0) {
            pulled = true;
            auto r = req.stream(buf.data(), want);
            if (!r) return fail(r.error());
            n = *r;
        }
        if (n == 0 && req.streamLength >= 0 && sent < req.streamLength)
            return fail("http: ContentLength=" + std::to_string(req.streamLength) + " with Body length " +
                        std::to_string(sent));
        char ch[24];
        std::size_t chn = chunked && n > 0 ? chunkHeader(ch, n) : 0;
        std::vector<asio::const_buffer> bufs;
        if (first) bufs.push_back(asio::buffer(head));
        if (chn) bufs.push_back(asio::buffer(ch, chn));
        if (n > 0) bufs.push_back(asio::buffer(buf.data(), n));
        if (chunked && n > 0) bufs.push_back(asio::buffer("\r\n", 2));
        if (chunked && n == 0) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
        first = false;
        if (!bufs.empty()) wire.write(bufs, ec);
        if (ec || n == 0) return {};
        sent += static_cast<std::int64_t>(n);
    }
}

// Reads the response header into parser, past interim responses (1xx but
// 101, at most eight of them).
void readResponseHeader(Wire& wire, std::optional<ResponseParser>& parser, bool head, error_code& ec) {
    for (int interim = 0;; ++interim) {
        parser.emplace();
        parser->header_limit(kMaxResponseHeader);
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head) parser->skip(true);
        http::read_header(wire, wire.buffer(), *parser, ec);
        if (ec) return;
        int st = parser->get().result_int();
        if (st < 100 || st >= 200 || st == 101 || interim > 8) return;
    }
}

// The response from its parsed header, with a body that reads the rest
// from wire. keep: the connection may serve another request afterwards.
ClientResponse makeResponse(const std::shared_ptr<Client::Impl>& impl, const std::string& key, ResponseParser& parser,
                            std::unique_ptr<Wire> wire, ContextPtr ctx, Context::Registration reg, bool head,
                            bool keep) {
    auto& msg = parser.get();
    ClientResponse resp;
    resp.status = msg.result_int();
    resp.reason = std::string(msg.reason());
    for (const auto& f : msg) resp.headers.add(std::string(f.name_string()), std::string(f.value()));
    const bool isChunked = parser.chunked();
    const auto length = parser.content_length();
    const bool noBody = head || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    ClientBody::Mode mode = ClientBody::Mode::untilClose;
    if (noBody) mode = ClientBody::Mode::none;
    else if (isChunked) mode = ClientBody::Mode::chunked;
    else if (length) mode = ClientBody::Mode::length;
    if (!isChunked && length && !noBody) resp.contentLength = static_cast<std::int64_t>(*length);
    if (head && length) resp.contentLength = static_cast<std::int64_t>(*length);
    resp.body = std::make_unique<ClientBody>(impl, key, std::move(wire), std::move(ctx), std::move(reg), mode,
                                             length.value_or(0), keep && parser.keep_alive());
    return resp;
}

// One exchange on one connection: the response, its failure, or none when
// a reused connection turned out closed by the server before it answered,
// for the request to go again on a new one.
std::optional<Result<ClientResponse>> exchange(const std::shared_ptr<Client::Impl>& impl, const ContextPtr& ctx,
                                               ClientRequest& req, const std::string& head, const std::string& key,
                                               std::unique_ptr<Wire> wire, bool reused) {
    Wire* raw = wire.get();
    auto reg = ctx->onDone([raw] { raw->shutdownBoth(); });
    bool pulled = false;  // a stream cannot be replayed once read
    auto transportError = [&](const error_code& ec) { return ctx->done() ? ctx->err() : Error(errorText(ec)); };
    auto retryable = [&] { return reused && !pulled && !ctx->done(); };

    error_code sendEc;
    if (auto st = writeRequest(*wire, req, head, pulled, sendEc); !st) return fail(st.error());
    // A server may answer before it has read the whole body (a refusal)
    // and close: its answer then waits in the receive buffer, and it is
    // what the caller needs, not the broken pipe.
    if (sendEc && retryable()) return std::nullopt;
    if (sendEc && ctx->done()) return fail(transportError(sendEc));

    const bool isHead = req.method == "HEAD";
    std::optional<ResponseParser> parser;
    error_code ec;
    readResponseHeader(*wire, parser, isHead, ec);
    if (ec && sendEc) return fail(transportError(sendEc));
    if (ec) {
        if (retryable() && !parser->got_some() &&
            (ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::eof))
            return std::nullopt;
        if (ec == http::error::end_of_stream || ec == http::error::partial_message)
            return fail(ctx->done() ? ctx->err() : Error("EOF"));
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
            return fail("malformed HTTP response: " + ec.message());
        return fail(transportError(ec));
    }
    const bool keep = !hasToken(req.headers.get("Connection"), "close") && !sendEc;
    return makeResponse(impl, key, *parser, std::move(wire), ctx, std::move(reg), isHead, keep);
}

}  // namespace

Result<ClientResponse> Client::send(const ContextPtr& ctxIn, ClientRequest req) {
    ContextPtr ctx = ctxIn ? ctxIn : Context::background();
    const std::string prefix = opName(req.method) + " \"" + req.url + "\"";
    auto failure = [&](const Error& e) { return fail(e.wrap(prefix)); };
    auto url = requestUrl(req.url);
    if (!url) return failure(url.error());
    if (ctx->done()) return failure(ctx->err());
    const std::string head = requestHead(req, *url);
    const std::string key = url->scheme + "://" + url->host + ":" + url->port;
    for (int attempt = 0;; ++attempt) {
        auto wire = attempt == 0 ? impl_->takeIdle(key) : nullptr;
        const bool reused = wire != nullptr;
        if (!wire) {
            auto d = impl_->dial(ctx, *url);
            if (!d) return failure(d.error());
            wire = std::move(*d);
        }
        auto done = exchange(impl_, ctx, req, head, key, std::move(wire), reused);
        if (!done) continue;
        if (!*done) return failure(done->error());
        return std::move(**done);
    }
}

}  // namespace wendaro::net
