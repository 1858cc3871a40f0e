#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/dial_steps.h"

namespace wendaro::platform {

namespace {

int fdOf(SocketHandle h) { return static_cast<int>(h); }

Error socketError(std::string_view op, int err) {
    return Error(kindOfErrno(err), std::string(op) + ": " + socketErrorText(err));
}

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

void setIntOption(SocketHandle s, int level, int name, int value) {
    ::setsockopt(fdOf(s), level, name, &value, sizeof value);
}

}  // namespace

// ------------------------------------------------- calls on any socket handle

void abortSocket(SocketHandle s) noexcept {
    // shutdown, not close: the descriptor stays valid for the blocked call.
    if (s != kNoSocket) ::shutdown(fdOf(s), SHUT_RDWR);
}

void shutdownSending(SocketHandle s) noexcept { ::shutdown(fdOf(s), SHUT_WR); }

std::ptrdiff_t sendSome(SocketHandle s, const char* data, std::size_t n, int& error) noexcept {
    for (;;) {
        ssize_t r = ::send(fdOf(s), data, n, MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

std::ptrdiff_t receiveSome(SocketHandle s, char* buf, std::size_t n, int& error) noexcept {
    for (;;) {
        ssize_t r = ::recv(fdOf(s), buf, n, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

void setNoDelay(SocketHandle s) noexcept { setIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1); }

bool setReceiveTimeout(SocketHandle s, std::chrono::milliseconds wait) noexcept {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000);
    return ::setsockopt(fdOf(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool wouldBlock(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

void setCorked(SocketHandle s, bool corked) noexcept { setIntOption(s, IPPROTO_TCP, TCP_CORK, corked ? 1 : 0); }

void setKeepAlive(SocketHandle s, std::chrono::seconds idle) noexcept {
    setIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()));
    setIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(idle.count()));
}

void setListenerAddressOptions(SocketHandle s) noexcept { setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }

SocketLook lookAtSocket(SocketHandle h, std::chrono::milliseconds wait, bool hangUpOnly) noexcept {
    const int s = fdOf(h);
    const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000));
    pollfd p{};
    p.fd = s;
    // POLLRDHUP stands for the far side's end of data even while bytes sent
    // before it wait unread.
    p.events = static_cast<short>(hangUpOnly ? POLLRDHUP : POLLIN);
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) return {SocketState::gone};
    if (n > 0 && (p.revents & (POLLNVAL | (hangUpOnly ? POLLRDHUP | POLLHUP | POLLERR : 0))))
        return {SocketState::gone};
    if (!hangUpOnly && n <= 0) return {SocketState::quiet};
    unsigned char b = 0;
    auto got = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return {SocketState::readable, b};
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {SocketState::quiet};
    return {SocketState::gone};
}

bool awaitReadable(SocketHandle h, std::chrono::milliseconds wait) noexcept {
    pollfd p{};
    p.fd = fdOf(h);
    p.events = POLLIN;
    return ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000))) != 0;
}

std::string socketErrorText(int code) {
    if (code == ETIMEDOUT) return "i/o timeout";
    return goErrorWords(std::strerror(code));
}

// ---------------------------------------------------------------- TcpSocket

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
        if (valid()) ::close(fdOf(h_));
        h_ = std::exchange(o.h_, kNoSocket);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (valid()) ::close(fdOf(h_));
}

bool TcpSocket::isIPv6() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    return ::getsockname(fdOf(h_), reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6;
}

Result<std::size_t> TcpSocket::read(char* buf, std::size_t n) {
    int err = 0;
    auto r = receiveSome(h_, buf, n, err);
    if (r < 0) return fail(errnoError("read tcp", err));
    return static_cast<std::size_t>(r);
}

Status TcpSocket::writeAll(std::string_view data) {
    while (!data.empty()) {
        int err = EPIPE;
        auto w = sendSome(h_, data.data(), data.size(), err);
        if (w <= 0) return fail(errnoError("write tcp", err));
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
}

bool TcpSocket::peerClosedSending() const {
    pollfd p{fdOf(h_), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// -------------------------------------------------------------- TcpListener

TcpListener::TcpListener(TcpListener&& o) noexcept : h_(o.h_.exchange(kNoSocket)), port_(o.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        if (auto old = h_.exchange(o.h_.exchange(kNoSocket)); old != kNoSocket) ::close(fdOf(old));
        port_ = o.port_;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (auto h = h_.load(); h != kNoSocket) ::close(fdOf(h));
}

Result<TcpListener> TcpListener::listenLoopback(int port) {
    const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port);
    TcpSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(errnoError(prefix + ": socket", errno));
    setListenerAddressOptions(s.native());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = fdOf(s.native());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(errnoError(prefix + ": bind", errno));
    if (::listen(fd, SOMAXCONN) != 0) return fail(errnoError(prefix + ": listen", errno));
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(errnoError(prefix + ": getsockname", errno));
    TcpListener ln;
    ln.h_ = s.release();
    ln.port_ = ntohs(addr.sin_port);
    return ln;
}

Result<TcpSocket> TcpListener::accept() {
    for (;;) {
        int fd = ::accept4(fdOf(h_.load()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return TcpSocket(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return fail(errnoError("accept tcp 127.0.0.1:" + std::to_string(port_), errno));
    }
}

void TcpListener::interrupt() {
    // A listening socket shut down wakes accept (EINVAL) and refuses new
    // connections; the descriptor is closed by the destructor.
    if (auto h = h_.load(); h != kNoSocket) ::shutdown(fdOf(h), SHUT_RDWR);
}

// -------------------------------------------------------------- dial steps

namespace dial {

std::string addressText(const Address& a) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(a.bytes.data()), static_cast<socklen_t>(a.length), host,
                      sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return joinHostPort(host, std::atoi(port));
}

Result<std::vector<Address>> resolve(const std::string& host, int port, bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    const int sysErrno = errno;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    if (rc == EAI_NONAME) return fail(ErrorKind::notFound, "lookup " + host + ": no such host");
    if (rc != 0)
        return fail(ErrorKind::io,
                    "lookup " + host + ": " + (rc == EAI_SYSTEM ? socketErrorText(sysErrno) : goErrorWords(::gai_strerror(rc))));
    std::vector<Address> out;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        Address a;
        a.length = static_cast<int>(std::min<std::size_t>(ai->ai_addrlen, a.bytes.size()));
        std::memcpy(a.bytes.data(), ai->ai_addr, static_cast<std::size_t>(a.length));
        a.family = ai->ai_family;
        out.push_back(a);
    }
    return out;
}

namespace {

// Waits for a non-blocking connect to finish, at most until deadline.
Status connectWithin(int fd, const Address& a, Clock::time_point deadline) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(a.bytes.data()), static_cast<socklen_t>(a.length)) == 0)
        return {};
    if (errno != EINPROGRESS && errno != EINTR) return fail(socketError("connect", errno));
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail(ErrorKind::deadline, "i/o timeout");
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(socketError("poll", errno));
        if (n == 0) continue;  // the deadline check above decides
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(socketError("connect", errno));
        if (err != 0) return fail(socketError("connect", err));
        // Woken by a shutdown while connecting: no error, but not connected.
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
            return fail(socketError("connect", errno == ENOTCONN ? ECONNABORTED : errno));
        return {};
    }
}

}  // namespace

Result<TcpSocket> connect(const Address& a, Clock::time_point deadline, const ContextPtr& ctx) {
    TcpSocket s(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(socketError("socket", errno));
    const int fd = fdOf(s.native());
    if (!setBlocking(fd, false)) return fail(socketError("fcntl", errno));
    // A shutdown wakes the wait for the connection.
    auto reg = ctx->onDone([h = s.native()] { abortSocket(h); });
    Status st = ctx->done() ? Status{} : connectWithin(fd, a, deadline);
    reg.reset();
    if (ctx->done()) return fail(ctx->err());
    if (!st) return fail(st.error());
    if (!setBlocking(fd, true)) return fail(socketError("fcntl", errno));
    return s;
}

}  // namespace dial

}  // namespace wendaro::platform
