// HTTP/1.1 server: an acceptor per listener, a thread per connection,
// blocking I/O. Beast parses request headers; bodies are read from the socket
// directly so that large transfers are not split into small reads.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/strings.h"
#include "net/http.h"
#include "net/http_date.h"
#include "net/http_lex.h"
#include "net/http_wire.h"
#include "net/peer_watcher.h"
#include "net/seekable_file.h"
#include "core/timer.h"

namespace wendaro::net {

using namespace detail;
namespace http = beast::http;

// ---------------------------------------------------------------- Listener

struct Listener::Impl {
    asio::io_context io{1};
    tcp::acceptor acc{io};
    std::string addr;
    std::uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;
std::string Listener::address() const { return impl_ ? impl_->addr : std::string(); }
std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

namespace {

Status openAcceptor(tcp::acceptor& acc, const tcp::endpoint& ep, std::string& failedOp, error_code& ec) {
    failedOp = "socket";
    acc.open(ep.protocol(), ec);
    if (ec) return fail("");
    if (ep.address().is_v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
#ifdef _WIN32
    // SO_REUSEADDR on Windows lets a second process bind the same port.
    using exclusive = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acc.set_option(exclusive(true), ec);
#else
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    failedOp = "bind";
    acc.bind(ep, ec);
    if (ec) return fail("");
    failedOp = "listen";
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("");
    return {};
}

}  // namespace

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

// ---------------------------------------------------------------- connections

namespace {

constexpr std::size_t kPreCommit = 4096;         // body bytes held back to compute Content-Length
constexpr std::size_t kOutMax = 16 * 1024;        // coalesced small writes
constexpr std::size_t kDirect = 16 * 1024;        // larger writes go out from the caller's memory
// Proxied bodies at least this large are moved in the kernel: below it, a
// pipe and the calls around it cost more than copying.
constexpr std::uint64_t kSpliceFrom = 256 * 1024;
constexpr std::size_t kMaxDrain = 256 * 1024;     // unread bytes discarded while closing
constexpr auto kLinger = std::chrono::milliseconds(500);
// The most of a shut-down's time kept for connection threads to end once
// their requests are cancelled and their sockets shut down.
constexpr auto kShutdownDrain = std::chrono::milliseconds(500);
// How long a connection keeps its place against newcomers that have sent
// nothing yet; see makeRoomLocked.
constexpr auto kEvictionGrace = std::chrono::milliseconds(100);
// How long a handler runs before the watcher looks at its socket: most
// finish sooner, and then watching them would cost the watcher a wake-up.
constexpr auto kWatchGrace = std::chrono::milliseconds(5);

// The Date header changes once a second: each connection thread formats it
// that often at most. Kept in plain characters: MinGW destroys a thread's
// thread_local objects after it has freed their storage, so one with a
// destructor (a std::string) would free memory that is no longer its own.
std::string_view currentDate() {
    thread_local std::int64_t second = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    auto now = std::chrono::system_clock::now();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (s != second) {
        auto date = httpDate(now);  // always 29 characters
        length = std::min(date.size(), sizeof text);
        std::memcpy(text, date.data(), length);
        second = s;
    }
    return {text, length};
}

bool bodyAllowedFor(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string_view reasonPhrase(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r == "<unknown-status>" ? std::string_view() : std::string_view(r.data(), r.size());
}

// Appends a header value; it must not smuggle line breaks into the response.
void appendHeaderValue(std::string& out, std::string_view v) {
    auto from = out.size();
    out += v;
    for (auto i = from; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

bool validHeaderName(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (c <= ' ' || c == ':' || c == 127) return false;
    return true;
}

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

}  // namespace

class Conn;

// Where a connection is in its life, for choosing which to close when the
// connection caps are reached.
enum class ConnPhase {
    idle,    // between requests, or accepted with nothing received yet
    header,  // receiving a request header
    busy,    // a request is being served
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
    std::set<std::shared_ptr<Conn>> conns;
    // Connections counted against the caps: those in conns that are neither
    // closing nor chosen to make room. By remote address, and in all.
    std::map<std::string, std::size_t, std::less<>> perAddr;
    std::size_t counted = 0;
    bool abandoned = false;  // shutdown() left stuck connection threads behind
    PeerWatcher watcher{kWatchGrace};  // destroyed once every connection has ended
    // Owns the sockets of connections once their threads start; never run.
    asio::io_context quietIo{1};

    bool anyActiveLocked() const;
    // Counts a new connection from addr, first closing one that can make
    // room when a cap is reached; false when none can.
    bool admitLocked(const std::string& addr, bool hasRequest);
    bool makeRoomLocked(const std::string* addr, bool hasRequest);
    void accept(const std::shared_ptr<Impl>& self, const std::shared_ptr<Listener::Impl>& l,
                const std::shared_ptr<asio::steady_timer>& retry);
};

namespace {

class Writer;

class ServerBody final : public BodyReader {
public:
    ServerBody(Conn& c, ContextPtr ctx, bool chunked, std::uint64_t length, bool expectContinue, std::size_t maxTrailer)
        : c_(c), ctx_(std::move(ctx)), chunked_(chunked), left_(length), expect_(expectContinue), dec_(maxTrailer) {
        eof_ = !chunked && length == 0;
    }
    Result<std::size_t> read(char* p, std::size_t n) override;

    Writer* writer = nullptr;
    bool watchAtEnd = true;  // false once the handler has returned
    bool eof() const { return eof_; }
    bool failed() const { return failed_; }
    // The body's framing was broken (not the connection).
    bool malformed() const { return failed_ && err_.is(ErrorKind::invalidInput); }
    // Consumes the rest of a Content-Length body when it has already arrived
    // with the header; true when the body has then been read to its end.
    bool discardBuffered();

private:
    std::unexpected<Error> failWith(Error e);
    void reachedEnd();

    Conn& c_;
    ContextPtr ctx_;
    bool chunked_;
    std::uint64_t left_;
    bool expect_;
    bool sent100_ = false;
    bool eof_ = false;
    bool failed_ = false;
    Error err_;
    ChunkedDecoder dec_;
};

}  // namespace

// One accepted connection and the thread that serves it. Its state is
// private; each part has one owner:
//  - the connection thread runs run() and everything it calls, including
//    the handler with the request's Writer and ServerBody, which reach the
//    socket through wire(). It alone reads and writes the Wire and owns
//    remote_, linger_ and watchId_.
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
    Conn(std::shared_ptr<Server::Impl> s, std::shared_ptr<Listener::Impl> l, tcp::socket sock, std::string addr)
        : srv_(std::move(s)), lis_(std::move(l)), wire_(std::move(sock)), addr_(std::move(addr)) {}

    // Acceptor thread: waits for the first request bytes on the listener's
    // io_context, without a thread of its own, then starts the connection
    // thread. A connection that ends before (closed by the client, closed to
    // make room, the header time-out, the shut-down) is closed right there,
    // so that a flood of idle sockets never costs a thread each.
    void start();

    // Connection thread: serves requests until the connection ends, closes
    // it and removes it from srv->conns.
    void run();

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
    // first: the connection's first request, whose wait is bounded like its
    // header; later ones wait up to the idle time-out.
    bool serveOne(bool first);
    // False when the server is shutting down.
    bool setPhase(ConnPhase phase);
    // Makes ctx the request the shut-down cancels (null: none).
    void setRequest(ContextPtr ctx);
    void reply(int status, std::string_view body);
    // Stops watching; true when the client was seen leaving.
    bool unwatch();
    // Connection thread, first: frees the acceptor thread of the socket;
    // false when the connection must be dropped.
    bool leaveAcceptor();
    void close();  // connection thread, or acceptor thread before start

    const std::shared_ptr<Server::Impl> srv_;
    const std::shared_ptr<Listener::Impl> lis_;  // owns the io_context of the socket until leaveAcceptor()
    Wire wire_;
    const std::string addr_;  // the remote IP address

    // Acceptor thread until the connection thread starts.
    std::uint64_t firstByteTimer_ = 0;

    // Connection thread only.
    // Bounds the wait for a request header, and for the next request of a
    // keep-alive connection.
    timer::Deadline headerDeadline_{[this] { shutdownSocket(); }};
    std::string remote_;
    bool linger_ = false;        // the client may still be sending when we close
    std::uint64_t watchId_ = 0;  // of the request the watcher looks at, if any
    std::string out_;            // the Writer's buffer for coalesced writes
#ifndef _WIN32
    int orphanFd_ = -1;  // a descriptor no socket object owns, closed last
#endif

    std::atomic<ConnPhase> phase_{ConnPhase::idle};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};  // when phase_ last changed

    // Under srv->mu.
    bool counted_ = true;

    std::mutex reqMu_;
    ContextPtr reqCtx_;
};

namespace {

class Writer final : public ResponseWriter {
public:
    Writer(Conn& c, ContextPtr ctx, bool head, bool http10, bool clientClose)
        : c_(c), ctx_(std::move(ctx)), head_(head), http10_(http10), close_(clientClose), out_(c.outBuffer()) {
        out_.clear();
    }

    Headers& header() override { return hdr_; }
    bool headerWritten() const override { return wroteHeader_; }
    bool committed() const { return committed_; }
    bool complete() const { return complete_; }
    bool closeAfter() const { return close_; }

    void writeHeader(int status) override {
        if (wroteHeader_) return;
        if (status < 100 || status > 999) status = 500;
        wroteHeader_ = true;
        status_ = status;
        sent_ = hdr_;
        sent_.remove("Transfer-Encoding");
        auto cl = sent_.get("Content-Length");
        if (!cl.empty()) {
            if (cl.size() <= 18 && cl.find_first_not_of("0123456789") == std::string::npos)
                declared_ = std::stoll(cl);
            else
                sent_.remove("Content-Length");
        }
    }

    Status write(std::string_view data) override {
        if (!wroteHeader_) writeHeader(200);
        if (failed_) return fail(err_);
        if (data.empty()) return {};
        if (!bodyAllowedFor(status_)) return fail("http: request method or response status code does not allow body");
        if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_)
            return fail("http: wrote more than the declared Content-Length");
        written_ += static_cast<std::int64_t>(data.size());
        if (!committed_) {
            if (pre_.size() + data.size() <= kPreCommit) {
                pre_.append(data);
                return {};
            }
            commit(false);
        }
        sendBody(data);
        if (failed_) return fail(err_);
        return {};
    }

    Status flush() override {
        if (!wroteHeader_) writeHeader(200);
        if (!committed_) commit(false);
        sendOut();
        if (failed_) return fail(err_);
        return {};
    }

    // ---- file bodies
    // A plain TCP connection gets large file bodies straight from the file:
    // from the kernel on Linux (sendfile), without passing through user
    // memory; on Windows in large overlapped sends beside the file reads.
    // Small ones, HEAD and TLS connections take the buffered copy through
    // write().
    Status sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length) override {
        if (length < kDirect || head_ || c_.wire().isTls()) return ResponseWriter::sendFile(file, offset, length);
        if (!wroteHeader_) writeHeader(200);
        if (failed_) return fail(err_);
        if (!bodyAllowedFor(status_)) return fail("http: request method or response status code does not allow body");
        const auto n = static_cast<std::int64_t>(length);
        if (declared_ >= 0 && written_ + n > declared_) return fail("http: wrote more than the declared Content-Length");
        written_ += n;
        if (!committed_) commit(false);
        if (chunked_) {
            char h[24];
            out_.append(h, chunkHeader(h, length));
        }
        sendOut();
        if (failed_) return fail(err_);
        error_code ec;
        c_.wire().sendFile(file, offset, length, ec);
        if (ec == asio::error::eof) {
            // The file shrank under us: the promised length cannot be kept,
            // so the connection ends with the response.
            failed_ = true;
            err_ = Error("unexpected EOF");
        } else if (ec) {
            writeFailed(ec);
        }
        if (failed_) return fail(err_);
        if (chunked_) out_ += "\r\n";
        return {};
    }

    // ---- proxied bodies
    // On Linux a large client response body on plain TCP goes to a plain TCP
    // connection inside the kernel (splice); what the client had already
    // read into its buffer with the header goes first, the ordinary way.
    BodyCopy copyBody(BodyReader& body) override {
#ifdef __linux__
        auto* source = dynamic_cast<SpliceSource*>(&body);
        std::uint64_t left = 0;
        Wire* from = source ? source->spliceWire(left) : nullptr;
        if (!wroteHeader_) writeHeader(200);
        if (!from || left < kSpliceFrom || head_ || c_.wire().isTls() || !bodyAllowedFor(status_))
            return ResponseWriter::copyBody(body);
        BodyCopy out;
        std::vector<char> buf(Wire::kBufSize);
        // Asked again each time: the body hands its wire back to the pool when it ends.
        while ((from = source->spliceWire(left)) && from->hasPending()) {
            auto n = body.read(buf.data(), buf.size());
            if (!n) {
                out.source = fail(n.error());
                return out;
            }
            if (auto st = write(std::string_view(buf.data(), *n)); !st) {
                out.sink = st;
                return out;
            }
            out.bytes += *n;
        }
        SplicePipe pipe;
        if (!pipe || !from) {
            BodyCopy rest = ResponseWriter::copyBody(body);
            rest.bytes += out.bytes;
            return rest;
        }
        const auto n = static_cast<std::int64_t>(left);
        if (declared_ >= 0 && written_ + n > declared_) {
            out.sink = fail("http: wrote more than the declared Content-Length");
            return out;
        }
        if (!committed_) commit(false);
        if (chunked_) {
            char h[24];
            out_.append(h, chunkHeader(h, left));
        }
        sendOut();
        if (failed_) {
            out.sink = fail(err_);
            return out;
        }
        Spliced moved = from->spliceTo(c_.wire(), left, pipe);
        written_ += static_cast<std::int64_t>(moved.out);
        out.bytes += moved.out;
        out.source = source->spliced(moved.in, moved.inError);
        if (moved.outError) {
            writeFailed(moved.outError);
            out.sink = fail(err_);
        } else if (!out.source) {
            // The promised length cannot be kept: the connection ends with the response.
            failed_ = true;
            err_ = out.source.error();
        } else if (chunked_) {
            out_ += "\r\n";
            sendOut();
        }
        return out;
#else
        return ResponseWriter::copyBody(body);
#endif
    }

    // Completes the response once the handler has returned.
    void finish(bool close) {
        if (!wroteHeader_) writeHeader(200);
        if (close) close_ = true;
        if (!committed_) commit(true);
        if (chunked_ && !failed_) out_ += "0\r\n\r\n";
        sendOut();
        complete_ = !failed_ && (declared_ < 0 || head_ || !bodyAllowedFor(status_) || written_ == declared_);
    }

    // The interim response for Expect: 100-continue; only before the real one.
    Status sendContinue() {
        if (committed_) return {};
        error_code ec;
        c_.wire().write("HTTP/1.1 100 Continue\r\n\r\n", ec);
        if (ec) {
            writeFailed(ec);
            return fail(err_);
        }
        return {};
    }

private:
    void commit(bool final) {
        committed_ = true;
        bool allowed = bodyAllowedFor(status_);
        if (!allowed || declared_ >= 0) {
            // The length is the handler's to give.
        } else if (final) {
            if (!(head_ && written_ == 0)) sent_.set("Content-Length", std::to_string(written_));
        } else if (head_) {
            // No body follows; the length is unknown.
        } else if (http10_) {
            close_ = true;  // the body ends when the connection does
        } else {
            chunked_ = true;
            sent_.set("Transfer-Encoding", "chunked");
        }
        if (c_.serverClosing()) close_ = true;
        if (close_)
            sent_.set("Connection", "close");
        else if (http10_)
            sent_.set("Connection", "keep-alive");

        out_ += "HTTP/1.1 ";
        out_ += std::to_string(status_);
        out_ += ' ';
        out_ += reasonPhrase(status_);
        out_ += "\r\n";
        for (const auto& [k, v] : sent_.all()) {
            if (!validHeaderName(k)) continue;
            out_ += k;
            out_ += ": ";
            appendHeaderValue(out_, v);
            out_ += "\r\n";
        }
        // Last, where setting it would have put it.
        if (!sent_.has("Date")) {
            out_ += "Date: ";
            out_ += currentDate();
            out_ += "\r\n";
        }
        out_ += "\r\n";
        if (!pre_.empty()) {
            std::string pre = std::move(pre_);
            sendBody(pre);
        }
    }

    void sendBody(std::string_view data) {
        if (failed_ || head_ || !bodyAllowedFor(status_) || data.empty()) return;
        char h[24];
        std::size_t hn = chunked_ ? chunkHeader(h, data.size()) : 0;
        if (data.size() >= kDirect) {
            std::vector<asio::const_buffer> bufs;
            if (!out_.empty()) bufs.emplace_back(out_.data(), out_.size());
            if (hn) bufs.emplace_back(h, hn);
            bufs.emplace_back(data.data(), data.size());
            if (chunked_) bufs.emplace_back("\r\n", 2);
            error_code ec;
            c_.wire().write(bufs, ec);
            out_.clear();
            if (ec) writeFailed(ec);
            return;
        }
        out_.append(h, hn);
        out_.append(data);
        if (chunked_) out_ += "\r\n";
        if (out_.size() >= kOutMax) sendOut();
    }

    void sendOut() {
        if (failed_ || out_.empty()) return;
        error_code ec;
        c_.wire().write(out_, ec);
        out_.clear();
        if (ec) writeFailed(ec);
    }

    void writeFailed(const error_code& ec) {
        failed_ = true;
        err_ = ctx_->done() ? ctx_->err() : Error("write: " + errorText(ec));
        ctx_->cancel();  // the client is gone; stop the handler's other waits too
    }

    Conn& c_;
    ContextPtr ctx_;
    bool head_;
    bool http10_;
    bool close_;
    Headers hdr_;
    Headers sent_;  // the header as it was when writeHeader ran
    int status_ = 200;
    bool wroteHeader_ = false;
    bool committed_ = false;
    bool chunked_ = false;
    bool failed_ = false;
    bool complete_ = false;
    Error err_;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    std::string pre_;
    std::string& out_;  // the connection's, kept from one response to the next
};

Result<std::size_t> ServerBody::read(char* p, std::size_t n) {
    if (eof_ || n == 0) return 0;
    if (failed_) return fail(err_);
    if (ctx_->done()) return fail(ctx_->err());
    if (expect_ && !sent100_) {
        sent100_ = true;
        if (auto st = writer->sendContinue(); !st) return failWith(st.error());
    }
    if (chunked_) {
        auto r = dec_.read(c_.wire(), p, n);
        if (!r) return failWith(r.error());
        if (*r == 0) reachedEnd();
        return r;
    }
    error_code ec;
    std::size_t got = c_.wire().readSome(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)), ec);
    if (got == 0) return failWith(bodyError(ec));
    left_ -= got;
    if (left_ == 0) reachedEnd();
    return got;
}

std::unexpected<Error> ServerBody::failWith(Error e) {
    failed_ = true;
    err_ = ctx_->done() ? ctx_->err() : std::move(e);
    // Broken framing leaves the socket fit for a 400; any other failure
    // means the client is gone or stalled.
    if (!err_.is(ErrorKind::invalidInput)) ctx_->cancel();
    return fail(err_);
}

bool ServerBody::discardBuffered() {
    if (eof_) return true;
    if (failed_ || chunked_ || (expect_ && !sent100_)) return false;
    auto& buf = c_.wire().buffer();
    if (buf.size() < left_) return false;
    buf.consume(static_cast<std::size_t>(left_));
    left_ = 0;
    eof_ = true;
    return true;
}

void ServerBody::reachedEnd() {
    eof_ = true;
    if (watchAtEnd) c_.watch(ctx_);
}

}  // namespace

void Conn::start() {
    auto self = shared_from_this();
    firstByteTimer_ = timer::schedule(Clock::now() + srv_->opt.headerTimeout, [this] { shutdownSocket(); });
    // The timer points at this connection: it must not outlive a failed start.
    struct CancelOnThrow {
        std::uint64_t id;
        bool armed = true;
        ~CancelOnThrow() {
            if (armed) timer::cancel(id);
        }
    } guard{firstByteTimer_};
    wire_.socket().async_wait(tcp::socket::wait_read, [self](error_code) {
        bool expired = !timer::cancel(self->firstByteTimer_);
        bool counted = false;
        {
            std::lock_guard lk(self->srv_->mu);
            counted = self->counted_;
        }
        if (expired || !counted || !self->requestWaiting()) {
            self->close();
            return;
        }
        try {
            std::thread([self] { self->run(); }).detach();
        } catch (const std::system_error&) {
            self->close();
        }
    });
    guard.armed = false;
}

void Conn::run() {
    if (!leaveAcceptor()) {
        close();
        return;
    }
    error_code ec;
    wire_.socket().set_option(tcp::no_delay(true), ec);
    out_.reserve(kOutMax + 1024);
    auto ep = wire_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
    // HTTPS: the handshake comes first, bounded like a request header. A
    // client that fails it is closed without a word.
    if (srv_->opt.tls && !wire_.startTls(*srv_->opt.tls, Clock::now() + srv_->opt.headerTimeout)) {
        close();
        return;
    }
    try {
        for (bool first = true; serveOne(first); first = false) {
        }
    } catch (const std::exception&) {
        // Out of memory or a thread that could not start: drop the connection.
        linger_ = false;
    }
    close();
}

#ifdef _WIN32
// Completion ports raise no event for a socket without pending operations.
bool Conn::leaveAcceptor() { return true; }
#else
// The first-byte wait left the socket in the epoll set of the listener's
// io_context and in non-blocking mode: every later request would wake the
// acceptor thread as well, and every blocking read would take a recv, a poll
// and a second recv. Registered with an io_context that nothing runs, and
// in blocking mode, it costs neither. The descriptor keeps its number, so
// other threads may go on shutting it down.
bool Conn::leaveAcceptor() {
    error_code ec;
    auto& sock = wire_.socket();
    auto protocol = sock.local_endpoint(ec).protocol();
    if (ec) return false;
    int fd = sock.release(ec);
    if (ec) return false;
    tcp::socket quiet(srv_->quietIo);
    if (quiet.assign(protocol, fd, ec); ec) {
        // Out of epoll room: keep the socket where it was, or drop it.
        if (sock.assign(protocol, fd, ec); ec) {
            orphanFd_ = fd;
            return false;
        }
    } else {
        sock = std::move(quiet);
    }
    sock.non_blocking(false, ec);
    return true;
}
#endif

void Conn::reply(int status, std::string_view body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    r += body;
    error_code ec;
    wire_.write(r, ec);
    linger_ = true;
}

bool Conn::serveOne(bool first) {
    const auto& opt = srv_->opt;
    auto& buf = wire_.buffer();
    Request req;
    HeadParser parser(req, opt.maxHeaderFields);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    {
        wire_.setIoTimeout(std::chrono::milliseconds(0));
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
    }
    setPhase(ConnPhase::busy);
    wire_.setIoTimeout(opt.ioTimeout);

    req.remoteAddr = remote_;
    if (!parseTarget(req)) {
        reply(400, "400 Bad Request");
        return false;
    }
    bool http10 = parser.version() < 11;
    if (!http10 && !req.headers.has("Host")) {
        reply(400, "400 Bad Request: missing required Host header");
        return false;
    }
    bool chunked = parser.chunked();
    auto length = parser.content_length();
    if (!chunked && length) req.contentLength = static_cast<std::int64_t>(*length);
    bool expect = !http10 && equalFoldASCII(req.headers.get("Expect"), "100-continue");
    bool head = req.method == "HEAD";

    // Not derived from a server-wide Context: registering with one would
    // take its lock for every request. The shut-down cancels it instead.
    auto ctx = Context::withCancel(nullptr);
    auto sockReg = ctx->onDone([this] { shutdownSocket(); });
    setRequest(ctx);
    struct Unpublish {
        Conn& c;
        ~Unpublish() { c.setRequest(nullptr); }
    } unpublish{*this};
    ServerBody body(*this, ctx, chunked, chunked ? 0 : length.value_or(0), expect, opt.maxHeaderBytes);
    Writer w(*this, ctx, head, http10, !parser.keep_alive());
    body.writer = &w;
    req.ctx = ctx;
    req.body = &body;
    if (body.eof()) watch(ctx);

    bool handlerFailed = false;
    try {
        srv_->handler(req, w);
    } catch (...) {
        handlerFailed = true;
    }
    bool clientGone = unwatch();
    body.watchAtEnd = false;

    if (handlerFailed || (body.malformed() && !w.committed())) {
        // Say so when nothing was sent yet; otherwise the cut connection
        // tells. A body with broken framing is the client's fault, whatever
        // the handler made of it.
        if (!w.committed()) {
            if (handlerFailed)
                reply(500, "500 Internal Server Error");
            else
                reply(400, "400 Bad Request");
        }
        sockReg.reset();
        ctx->cancel();
        return false;
    }
    if (ctx->done() && !w.committed()) {
        // The request was called off (forced shutdown, client gone) before
        // the handler said anything: no reply is made up for it.
        sockReg.reset();
        return false;
    }
    bool keep = parser.keep_alive();
    // The rest of a body the handler left unread is not waited for: the
    // reply goes out at once and asks the client to close, and close()
    // discards what still arrives for a moment. Only a body that is already
    // here is skipped to keep the connection.
    if (!body.discardBuffered()) keep = false;
    w.finish(!keep);
    if (!w.complete() || w.closeAfter() || clientGone) keep = false;
    if (ctx->done()) keep = false;
    sockReg.reset();
    if (ctx->done()) keep = false;  // it may have shut the socket down
    ctx->cancel();
    if (!body.eof()) linger_ = true;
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
#ifndef _WIN32
    if (orphanFd_ >= 0) ::close(orphanFd_);
#endif
}

// ---------------------------------------------------------------- Server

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
    l->acc.async_accept([self, l, retry](error_code ec, tcp::socket sock) {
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
        auto conn = std::make_shared<Conn>(self, l, std::move(sock), addr);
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

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->opt = options;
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
