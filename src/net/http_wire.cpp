#include "net/http_wire.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include "net/http_lex.h"
#include "net/timer.h"

namespace wendaro::net::detail {

namespace {

#ifdef _WIN32
constexpr std::uintptr_t kNoSocket = INVALID_SOCKET;
#else
constexpr int kNoSocket = -1;
#endif

}  // namespace

std::string errorText(const error_code& ec) {
    namespace e = asio::error;
    if (ec == e::eof) return "EOF";
    if (ec == e::connection_refused) return "connection refused";
    if (ec == e::connection_reset) return "connection reset by peer";
    if (ec == e::broken_pipe) return "broken pipe";
    if (ec == e::timed_out) return "i/o timeout";
    if (ec == e::connection_aborted) return "software caused connection abort";
    if (ec == e::host_unreachable) return "no route to host";
    if (ec == e::network_unreachable) return "network is unreachable";
    if (ec == e::address_in_use) return "address already in use";
    if (ec == e::access_denied) return "permission denied";
    if (ec == e::host_not_found) return "no such host";
    std::string m = ec.message();
    if (m.size() > 1 && m[0] >= 'A' && m[0] <= 'Z' && m[1] >= 'a' && m[1] <= 'z') m[0] = static_cast<char>(m[0] + 32);
    while (!m.empty() && (m.back() == '.' || m.back() == '\n' || m.back() == '\r')) m.pop_back();
    return m;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

Wire::Wire(tcp::socket sock)
    : sock_(std::move(sock)), native_(sock_.is_open() ? static_cast<Native>(sock_.native_handle()) : kNoSocket) {
    buf_.reserve(kBufSize);
}

Wire::~Wire() { close(); }

template <class Op>
std::size_t Wire::timed(Op op, error_code& ec) {
    if (ioTimeout_.count() <= 0) return op(ec);
    timer::Guard guard(Clock::now() + ioTimeout_, [this] { shutdownBoth(); });
    std::size_t n = op(ec);
    if (guard.reset()) ec = asio::error::timed_out;
    return n;
}

std::size_t Wire::fill(error_code& ec) {
    auto n = timed([&](error_code& e) { return sock_.read_some(buf_.prepare(kBufSize), e); }, ec);
    buf_.commit(n);
    return n;
}

std::size_t Wire::readSome(char* p, std::size_t n, error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    if (buf_.size() == 0) {
        if (n >= kBufSize / 4)
            return timed([&](error_code& e) { return sock_.read_some(asio::buffer(p, n), e); }, ec);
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
    timed([&](error_code& e) { return asio::write(sock_, bufs, e); }, ec);
}

void Wire::write(std::string_view s, error_code& ec) {
    timed([&](error_code& e) { return asio::write(sock_, asio::buffer(s.data(), s.size()), e); }, ec);
}

void Wire::shutdownBoth() noexcept {
    Native s = native_.load();
    if (s == kNoSocket) return;
#ifdef _WIN32
    ::shutdown(s, SD_BOTH);
    // Windows does not wake a recv blocked in another thread on shutdown;
    // cancelling the socket's I/O does.
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

void Wire::shutdownSend() noexcept {
    Native s = native_.load();
    if (s == kNoSocket) return;
#ifdef _WIN32
    ::shutdown(s, SD_SEND);
#else
    ::shutdown(s, SHUT_WR);
#endif
}

PeerProbe Wire::probePeer(std::chrono::milliseconds wait) const noexcept {
    Native s = native_.load();
    if (s == kNoSocket) return PeerProbe::gone;
    int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000));
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    int n = WSAPoll(&p, 1, ms);
    if (n == 0) return PeerProbe::quiet;
    if (n < 0 || (p.revents & POLLNVAL)) return PeerProbe::gone;
    // Readable with nothing to read is the end of the stream or an error.
    // FIONREAD never blocks, unlike a peeking recv on a blocking socket.
    u_long avail = 0;
    if (ioctlsocket(s, FIONREAD, &avail) != 0) return PeerProbe::gone;
    return avail > 0 ? PeerProbe::readable : PeerProbe::gone;
#else
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
    int n = ::poll(&p, 1, ms);
    if (n == 0 || (n < 0 && errno == EINTR)) return PeerProbe::quiet;
    if (n < 0 || (p.revents & POLLNVAL)) return PeerProbe::gone;
    char b;
    auto got = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return PeerProbe::readable;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return PeerProbe::quiet;
    return PeerProbe::gone;
#endif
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
