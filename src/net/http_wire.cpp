#include "net/http_wire.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>
#include <optional>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/http_lex.h"
#include "core/timer.h"
#include "net/tls_detail.h"

namespace wendaro::net::detail {

namespace {

using platform::kNoSocket;

// Plaintext of one full TLS record: small pieces of a write are gathered up
// to this size, so that a chunk header does not become a record of its own.
constexpr std::size_t kRecord = 16 * 1024;
// How long a close_notify alert may take to leave.
constexpr auto kCloseNotifyWait = std::chrono::milliseconds(500);
constexpr unsigned char kAlertRecord = 21;

// What TLS reads from and writes to: the native socket, through send() and
// recv() of our own rather than OpenSSL's socket BIO, so that a write to a
// closed connection never raises SIGPIPE and the socket error is kept.
struct SocketIo {
    platform::SocketHandle fd = kNoSocket;
    int err = 0;       // the error of the last failed send or recv
    bool eof = false;  // the peer ended its side
};

int bioWrite(BIO* b, const char* p, int n) {
    auto* io = static_cast<SocketIo*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto r = platform::sendSome(io->fd, p, static_cast<std::size_t>(n), io->err);
    return static_cast<int>(r);
}

int bioRead(BIO* b, char* p, int n) {
    auto* io = static_cast<SocketIo*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto r = platform::receiveSome(io->fd, p, static_cast<std::size_t>(n), io->err);
    // Only a socket put in non-blocking mode for a moment (Wire::settleIdle)
    // has nothing to read yet: that is no error, OpenSSL is to try again.
    if (r < 0 && platform::wouldBlock(io->err)) {
        io->err = 0;
        BIO_set_retry_read(b);
    }
    if (r == 0) io->eof = true;
    return static_cast<int>(r);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    auto* io = static_cast<SocketIo*>(BIO_get_data(b));
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;  // nothing is held back
        case BIO_CTRL_EOF: return io && io->eof ? 1 : 0;
        default: return 0;
    }
}

BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wendaro socket");
        if (m && (BIO_meth_set_write(m, bioWrite) != 1 || BIO_meth_set_read(m, bioRead) != 1 ||
                  BIO_meth_set_ctrl(m, bioCtrl) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

struct Wire::Tls {
    SSL* ssl = nullptr;
    SocketIo io;
    std::string stage;    // see kRecord
    bool broken = false;  // a fatal error: no more TLS on this connection
    ~Tls() {
        // OpenSSL takes a connection freed without a close_notify alert for a
        // cut one and spoils its session for resumption; HTTP connections end
        // that way all the time, and HTTP's framing tells a cut reply. A fatal
        // error has spoilt the session already.
        if (!broken) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl);
    }
};

std::string errorText(const error_code& ec) {
    namespace e = asio::error;
    if (ec == e::eof) return "EOF";
    if (ec == e::host_not_found) return "no such host";
    if (ec.category() == asio::error::get_system_category()) return platform::socketErrorText(ec.value());
    return platform::goErrorWords(ec.message());
}

std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

Wire::Wire(tcp::socket sock)
    : sock_(std::move(sock)),
      native_(sock_.is_open() ? static_cast<platform::SocketHandle>(sock_.native_handle()) : kNoSocket) {
    buf_.reserve(kBufSize);
}

Wire::~Wire() { close(); }

std::size_t Wire::fill(error_code& ec) {
    auto n = timed([&](error_code& e) { return read_some(buf_.prepare(kBufSize), e); }, ec);
    buf_.commit(n);
    return n;
}

PeerProbe Wire::fillWithinTimeout() {
    int err = 0;
    auto n = platform::receiveSome(native_.load(), static_cast<char*>(buf_.prepare(kBufSize).data()), kBufSize, err);
    if (n > 0) {
        buf_.commit(static_cast<std::size_t>(n));
        return PeerProbe::readable;
    }
    return n < 0 && platform::wouldBlock(err) ? PeerProbe::quiet : PeerProbe::gone;
}

std::size_t Wire::readSome(char* p, std::size_t n, error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    if (buf_.size() == 0) {
        if (n >= kBufSize / 4)
            return timed([&](error_code& e) { return read_some(asio::buffer(p, n), e); }, ec);
        if (fill(ec) == 0) return 0;
    }
    std::size_t k = std::min(n, buf_.size());
    std::memcpy(p, buf_.data().data(), k);
    buf_.consume(k);
    return k;
}

bool Wire::readLine(std::string& line, std::size_t max, error_code& ec) {
    ec = {};
    std::size_t searched = 0;
    for (;;) {
        auto data = buf_.data();
        std::string_view v(static_cast<const char*>(data.data()), data.size());
        auto nl = v.find('\n', searched);
        if (nl != std::string_view::npos) {
            if (nl > max) {
                ec = asio::error::message_size;
                return false;
            }
            std::size_t len = nl > 0 && v[nl - 1] == '\r' ? nl - 1 : nl;
            line.assign(v.data(), len);
            buf_.consume(nl + 1);
            return true;
        }
        searched = v.size();
        if (v.size() > max) {
            ec = asio::error::message_size;
            return false;
        }
        if (fill(ec) == 0) return false;
    }
}

void Wire::write(const std::vector<asio::const_buffer>& bufs, error_code& ec) {
    if (tls_) {
        timed([&](error_code& e) {
            tlsWrite(bufs, e);
            return std::size_t{0};
        }, ec);
        return;
    }
    timed([&](error_code& e) { return asio::write(sock_, bufs, e); }, ec);
}

void Wire::write(std::string_view s, error_code& ec) {
    if (tls_) {
        write(std::vector<asio::const_buffer>{asio::buffer(s.data(), s.size())}, ec);
        return;
    }
    timed([&](error_code& e) { return asio::write(sock_, asio::buffer(s.data(), s.size()), e); }, ec);
}

// ---------------------------------------------------------------- TLS

Status Wire::attachTls(SSL_CTX* ctx) {
    // TLS reads and writes the native socket itself, which must block: Asio
    // leaves a socket non-blocking after an asynchronous operation on it.
    error_code nb;
    sock_.native_non_blocking(false, nb);
    if (nb) return fail(ErrorKind::io, "tls: " + errorText(nb));
    ERR_clear_error();
    BIO_METHOD* method = socketBioMethod();
    auto tls = std::make_unique<Tls>();
    tls->ssl = SSL_new(ctx);
    BIO* bio = method && tls->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        ERR_clear_error();
        return fail("tls: out of memory");
    }
    tls->io.fd = native_.load();
    BIO_set_data(bio, &tls->io);
    BIO_set_init(bio, 1);
    SSL_set_bio(tls->ssl, bio, bio);
    tls->stage.reserve(kRecord);
    tls_ = std::move(tls);
    tlsOn_ = true;
    return {};
}

namespace {

// Out of memory (or no timer to spare) fails the handshake like any other
// cause: a connection thread has nowhere to throw to.
template <class Fn>
Status noThrow(Fn fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return fail(ErrorKind::io, std::string("tls: ") + e.what());
    }
}

}  // namespace

Status Wire::startTls(const TlsServerContext& tls, Clock::time_point deadline) {
    return noThrow([&]() -> Status {
        if (auto st = attachTls(tls.impl().ctx); !st) return st;
        return handshake(false, {}, deadline);
    });
}

Status Wire::startTls(const TlsClientContext& tls, const std::string& host, const std::string& port,
                      Clock::time_point deadline) {
    return noThrow([&]() -> Status {
        if (auto st = attachTls(tls.get()); !st) return st;
        return clientHandshake(tls, host, port, deadline);
    });
}

Status Wire::clientHandshake(const TlsClientContext& tls, const std::string& host, const std::string& port,
                             Clock::time_point deadline) {
    SSL* ssl = tls_->ssl;
    error_code ec;
    asio::ip::make_address(host, ec);
    bool named;
    if (!ec) {
        // An IP address is matched against the certificate's IP addresses
        // and is not sent for SNI, which takes host names only.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        // Names are matched against the certificate's DNS names only, never
        // its common name, and a wildcard stands for a whole label.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        named = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!named) {
        ERR_clear_error();
        return fail(ErrorKind::invalidInput, "tls: invalid host name " + host);
    }
    tls.resumeFor(ssl, host + ":" + port);
    return handshake(true, host, deadline);
}

Status Wire::handshake(bool client, const std::string& host, Clock::time_point deadline) {
    SSL* ssl = tls_->ssl;
    timer::Guard guard(deadline, [this] { shutdownBoth(); });
    ERR_clear_error();
    tls_->io.err = 0;
    int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    bool expired = guard.reset();
    if (r == 1) return {};
    std::string refused = client ? verifyFailure(ssl, host) : std::string();
    error_code ec = tlsError(r);
    if (expired) return fail(ErrorKind::deadline, "net/http: TLS handshake timeout");
    if (!refused.empty()) return fail(ErrorKind::peer, refused);
    if (ec.category() == tlsCategory())
        return fail(ErrorKind::peer, "tls: handshake failed: " + tlsReason(static_cast<unsigned long>(ec.value())));
    return fail(ec == asio::error::eof ? ErrorKind::peer : ErrorKind::io, "tls: handshake failed: " + errorText(ec));
}

std::size_t Wire::tlsRead(char* p, std::size_t n, error_code& ec) {
    ERR_clear_error();
    tls_->io.err = 0;
    std::size_t got = 0;
    int r = SSL_read_ex(tls_->ssl, p, n, &got);
    if (r == 1) {
        ec = {};
        return got;
    }
    ec = tlsError(r);
    return 0;
}

void Wire::tlsWrite(const std::vector<asio::const_buffer>& bufs, error_code& ec) {
    ec = {};
    // TLS sends each record on its own; corked, the records of a large
    // write leave in full segments, and the reader wakes for each segment
    // rather than for each record. Uncorking sends what is left at once.
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    std::optional<platform::Cork> cork;
    if (total > kRecord) cork.emplace(native_.load());
    auto& stage = tls_->stage;
    auto send = [&](const char* p, std::size_t n) {
        ERR_clear_error();
        tls_->io.err = 0;
        std::size_t done = 0;
        int r = SSL_write_ex(tls_->ssl, p, n, &done);
        if (r != 1) ec = tlsError(r);
        return r == 1;
    };
    stage.clear();
    for (const auto& b : bufs) {
        const char* p = static_cast<const char*>(b.data());
        std::size_t n = b.size();
        if (stage.size() + n <= kRecord) {
            stage.append(p, n);
            continue;
        }
        // Top the gathered bytes up to a full record; the rest of a large
        // piece goes out from the caller's memory.
        if (!stage.empty()) {
            std::size_t take = kRecord - stage.size();
            stage.append(p, take);
            p += take;
            n -= take;
            if (!send(stage.data(), stage.size())) return;
            stage.clear();
        }
        if (n >= kRecord) {
            if (!send(p, n)) return;
        } else {
            stage.append(p, n);
        }
    }
    if (!stage.empty()) send(stage.data(), stage.size());
    stage.clear();
}

error_code Wire::tlsError(int ret) {
    int e = SSL_get_error(tls_->ssl, ret);
    int sys = tls_->io.err;
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (sys != 0 || e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) tls_->broken = true;
    // A failing socket is named as such, whatever OpenSSL made of it.
    if (sys != 0) return error_code(sys, asio::error::get_system_category());
    switch (e) {
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SSL:
            if (code != 0) return error_code(static_cast<int>(code & 0x7fffffff), tlsCategory());
            break;
        case SSL_ERROR_SYSCALL:
            return asio::error::eof;  // the peer closed the socket mid-handshake
        default:
            break;
    }
    return make_error_code(boost::system::errc::io_error);
}

bool Wire::hasPending() const { return buf_.size() > 0 || (tls_ && SSL_has_pending(tls_->ssl) == 1); }

PeerProbe Wire::settleIdle() {
    if (buf_.size() > 0) return PeerProbe::readable;
    error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) return PeerProbe::gone;
    PeerProbe seen;
    if (tls_) {
        // A peek processes whole records that are not application data and
        // stops at the first that is, or at the end of what has arrived.
        ERR_clear_error();
        tls_->io.err = 0;
        char b;
        std::size_t n = 0;
        int r = SSL_peek_ex(tls_->ssl, &b, 1, &n);
        if (r == 1)
            seen = PeerProbe::readable;
        else
            seen = SSL_get_error(tls_->ssl, r) == SSL_ERROR_WANT_READ && tls_->io.err == 0 ? PeerProbe::quiet
                                                                                             : PeerProbe::gone;
        ERR_clear_error();
    } else {
        char b;
        std::size_t n = sock_.receive(asio::buffer(&b, 1), tcp::socket::message_peek, ec);
        seen = n > 0 ? PeerProbe::readable : ec == asio::error::would_block ? PeerProbe::quiet : PeerProbe::gone;
    }
    sock_.non_blocking(false, ec);
    return ec ? PeerProbe::gone : seen;
}

void Wire::shutdownBoth() noexcept { platform::abortSocket(native_.load()); }

void Wire::shutdownSend() noexcept {
    auto s = native_.load();
    if (s == kNoSocket) return;
    if (tls_ && !tls_->broken && SSL_is_init_finished(tls_->ssl)) {
        try {
            timer::Guard stop(Clock::now() + kCloseNotifyWait, [this] { shutdownBoth(); });
            ERR_clear_error();
            SSL_shutdown(tls_->ssl);
        } catch (const std::exception&) {
            // No timer to bound it: the alert is left out.
        }
        ERR_clear_error();
    }
    platform::shutdownSending(s);
}

PeerProbe Wire::probePeer(std::chrono::milliseconds wait) const noexcept {
    auto s = native_.load();
    if (s == kNoSocket) return PeerProbe::gone;
    // In TLS a peer that leaves first sends an alert, so bytes are waiting
    // even then. It shows either as a waiting alert record (TLS 1.2; TLS 1.3
    // hides the record type) or as the end of the stream behind the waiting
    // bytes (a hang-up), which a peek cannot see but a poll reports; so the
    // wait is for the hang-up, and waiting bytes are looked at after it.
    const bool tls = tlsOn_.load();
    const auto look = platform::lookAtSocket(s, wait, tls);
    switch (look.state) {
        case platform::SocketState::quiet: return PeerProbe::quiet;
        case platform::SocketState::readable:
            return tls && look.first == kAlertRecord ? PeerProbe::gone : PeerProbe::readable;
        case platform::SocketState::gone: break;
    }
    return PeerProbe::gone;
}

void Wire::close() noexcept {
    native_.store(kNoSocket);
    error_code ignored;
    sock_.close(ignored);
}

Error bodyError(const error_code& ec) {
    if (ec == asio::error::eof) return Error("unexpected EOF");
    return Error(errorText(ec));
}

Result<std::size_t> ChunkedDecoder::read(Wire& wire, char* p, std::size_t n) {
    if (done_ || n == 0) return 0;
    error_code ec;
    if (left_ == 0) {
        std::string line;
        if (!first_) {
            if (!wire.readLine(line, 2, ec))
                return fail(ec == asio::error::message_size ? Error(ErrorKind::invalidInput, "malformed chunked encoding") : bodyError(ec));
            if (!line.empty()) return fail(ErrorKind::invalidInput, "malformed chunked encoding");
        }
        first_ = false;
        if (!wire.readLine(line, 4096, ec)) {
            if (ec == asio::error::message_size) return fail(ErrorKind::invalidInput, "malformed chunked encoding");
            return fail(bodyError(ec));
        }
        std::string_view size(line);
        size = size.substr(0, size.find(';'));
        while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
        if (size.empty() || size.size() > 15) return fail(ErrorKind::invalidInput, "malformed chunked encoding");
        std::uint64_t v = 0;
        for (char c : size) {
            int d = hexDigitValue(c);
            if (d < 0) return fail(ErrorKind::invalidInput, "malformed chunked encoding");
            v = v * 16 + static_cast<unsigned>(d);
        }
        if (v == 0) {
            std::size_t total = 0;
            for (;;) {
                if (!wire.readLine(line, maxTrailer_, ec)) {
                    if (ec == asio::error::message_size) return fail(ErrorKind::invalidInput, "trailer too large");
                    return fail(bodyError(ec));
                }
                if (line.empty()) break;
                total += line.size() + 2;
                if (total > maxTrailer_) return fail(ErrorKind::invalidInput, "trailer too large");
            }
            done_ = true;
            return 0;
        }
        left_ = v;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    std::size_t got = wire.readSome(p, want, ec);
    if (got == 0) return fail(bodyError(ec));
    left_ -= got;
    return got;
}

std::size_t chunkHeader(char (&buf)[24], std::size_t n) {
    static const char hex[] = "0123456789abcdef";
    char tmp[20];
    std::size_t len = 0;
    do {
        tmp[len++] = hex[n & 15];
        n >>= 4;
    } while (n != 0);
    std::size_t i = 0;
    while (len > 0) buf[i++] = tmp[--len];
    buf[i++] = '\r';
    buf[i++] = '\n';
    return i;
}

}  // namespace wendaro::net::detail
