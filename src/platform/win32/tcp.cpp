#include "platform/tcp.h"

// SIO_TCP_INFO is declared for Windows 10 version 1703 on; older systems
// refuse the call at run time, which peerClosedSending() allows for.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/dial_steps.h"
#include "platform/win32/winsock.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

namespace {

// A connecting socket is not woken by a shutdown on Windows, so the wait
// for it is cut into slices that look at the Context.
constexpr auto kDialSlice = std::chrono::milliseconds(100);

Error socketError(std::string_view op, int code) {
    return Error(kindOfWin32(static_cast<std::uint32_t>(code)), std::string(op) + ": " + socketErrorText(code));
}

bool setBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

void setBoolOption(SocketHandle s, int level, int name) {
    BOOL one = TRUE;
    setsockopt(win32::socketOf(s), level, name, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

// ------------------------------------------------- calls on any socket handle

void abortSocket(SocketHandle s) noexcept {
    if (s == kNoSocket) return;
    ::shutdown(win32::socketOf(s), SD_BOTH);
    // A blocking call may sit in the kernel past the shutdown: cancel it.
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void shutdownSending(SocketHandle s) noexcept { ::shutdown(win32::socketOf(s), SD_SEND); }

std::ptrdiff_t sendSome(SocketHandle s, const char* data, std::size_t n, int& error) noexcept {
    int r = ::send(win32::socketOf(s), data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (r == SOCKET_ERROR) {
        error = WSAGetLastError();
        return -1;
    }
    return r;
}

std::ptrdiff_t receiveSome(SocketHandle s, char* buf, std::size_t n, int& error) noexcept {
    int r = ::recv(win32::socketOf(s), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (r == SOCKET_ERROR) {
        error = WSAGetLastError();
        return -1;
    }
    return r;
}

void setNoDelay(SocketHandle s) noexcept { setBoolOption(s, IPPROTO_TCP, TCP_NODELAY); }

bool setReceiveTimeout(SocketHandle, std::chrono::milliseconds) noexcept { return false; }

bool wouldBlock(int error) noexcept { return error == WSAEWOULDBLOCK; }

void setCorked(SocketHandle, bool) noexcept {}

// Windows keeps its own probe times: the socket asks for keep-alive only.
void setKeepAlive(SocketHandle s, std::chrono::seconds) noexcept { setBoolOption(s, SOL_SOCKET, SO_KEEPALIVE); }

void setListenerAddressOptions(SocketHandle s) noexcept { setBoolOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE); }

SocketLook lookAtSocket(SocketHandle h, std::chrono::milliseconds wait, bool hangUpOnly) noexcept {
    const SOCKET s = win32::socketOf(h);
    const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000));
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    int n = WSAPoll(&p, 1, ms);
    if (n == 0) return {SocketState::quiet};
    if (n < 0 || (p.revents & POLLNVAL)) return {SocketState::gone};
    if (hangUpOnly && (p.revents & POLLHUP)) return {SocketState::gone};
    // Readable with nothing to read is the end of the stream or an error.
    // FIONREAD never blocks, unlike a peeking recv on a blocking socket.
    u_long avail = 0;
    if (ioctlsocket(s, FIONREAD, &avail) != 0 || avail == 0) return {SocketState::gone};
    SocketLook look{SocketState::readable};
    char b = 0;
    // Bytes are waiting, so a peeking recv returns at once.
    if (hangUpOnly && ::recv(s, &b, 1, MSG_PEEK) == 1) look.first = static_cast<unsigned char>(b);
    return look;
}

bool awaitReadable(SocketHandle h, std::chrono::milliseconds wait) noexcept {
    WSAPOLLFD p{};
    p.fd = win32::socketOf(h);
    p.events = POLLRDNORM;
    return WSAPoll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000))) != 0;
}

std::string socketErrorText(int code) {
    switch (code) {
        case WSAECONNREFUSED: return "connection refused";
        case WSAECONNRESET: return "connection reset by peer";
        case ERROR_BROKEN_PIPE: return "broken pipe";
        case WSAETIMEDOUT: return "i/o timeout";
        case WSAECONNABORTED: return "software caused connection abort";
        case WSAEHOSTUNREACH: return "no route to host";
        case WSAENETUNREACH: return "network is unreachable";
        case WSAEADDRINUSE: return "address already in use";
        case WSAEACCES: return "permission denied";
        case WSAHOST_NOT_FOUND: return "no such host";
        default: return goErrorWords(win32::win32Error(static_cast<std::uint32_t>(code)).message());
    }
}

// ---------------------------------------------------------------- TcpSocket

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
        if (valid()) closesocket(win32::socketOf(h_));
        h_ = std::exchange(o.h_, kNoSocket);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (valid()) closesocket(win32::socketOf(h_));
}

bool TcpSocket::isIPv6() const {
    sockaddr_storage addr{};
    int len = sizeof addr;
    return getsockname(win32::socketOf(h_), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
           addr.ss_family == AF_INET6;
}

Result<std::size_t> TcpSocket::read(char* buf, std::size_t n) {
    int err = 0;
    auto r = receiveSome(h_, buf, n, err);
    if (r < 0) return fail(win32::win32Error("read tcp", static_cast<std::uint32_t>(err)));
    return static_cast<std::size_t>(r);
}

Status TcpSocket::writeAll(std::string_view data) {
    while (!data.empty()) {
        int err = 0;
        auto w = sendSome(h_, data.data(), data.size(), err);
        if (w < 0) return fail(win32::win32Error("write tcp", static_cast<std::uint32_t>(err)));
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
}

bool TcpSocket::peerClosedSending() const {
    DWORD version = 0, got = 0;
    TCP_INFO_v0 info{};
    if (WSAIoctl(win32::socketOf(h_), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) != 0)
        return false;
    // The states a connection reaches once the far side's FIN has arrived.
    switch (info.State) {
        case TCPSTATE_CLOSE_WAIT:
        case TCPSTATE_LAST_ACK:
        case TCPSTATE_CLOSING:
        case TCPSTATE_TIME_WAIT:
        case TCPSTATE_CLOSED:
            return true;
        default:
            return false;
    }
}

// -------------------------------------------------------------- TcpListener

TcpListener::TcpListener(TcpListener&& o) noexcept : h_(o.h_.exchange(kNoSocket)), port_(o.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        if (auto old = h_.exchange(o.h_.exchange(kNoSocket)); old != kNoSocket) closesocket(win32::socketOf(old));
        port_ = o.port_;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (auto h = h_.exchange(kNoSocket); h != kNoSocket) closesocket(win32::socketOf(h));
}

Result<TcpListener> TcpListener::listenLoopback(int port) {
    win32::startWinsock();
    const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port);
    auto wsaError = [&](std::string_view op) {
        return win32::win32Error(prefix + ": " + std::string(op), static_cast<std::uint32_t>(WSAGetLastError()));
    };
    TcpSocket s(static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    if (!s.valid()) return fail(wsaError("socket"));
    setListenerAddressOptions(s.native());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SOCKET sock = win32::socketOf(s.native());
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(wsaError("bind"));
    if (::listen(sock, SOMAXCONN) != 0) return fail(wsaError("listen"));
    int len = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(wsaError("getsockname"));
    TcpListener ln;
    ln.h_ = s.release();
    ln.port_ = ntohs(addr.sin_port);
    return ln;
}

Result<TcpSocket> TcpListener::accept() {
    for (;;) {
        SOCKET s = ::accept(win32::socketOf(h_.load()), nullptr, nullptr);
        if (s != INVALID_SOCKET) return TcpSocket(static_cast<SocketHandle>(s));
        int err = WSAGetLastError();
        if (err == WSAECONNRESET) continue;
        return fail(win32::win32Error("accept tcp 127.0.0.1:" + std::to_string(port_), static_cast<std::uint32_t>(err)));
    }
}

void TcpListener::interrupt() {
    // Closing the listening socket is what wakes a blocked accept on
    // Windows; the accept loop touches the handle no more once woken.
    if (auto h = h_.exchange(kNoSocket); h != kNoSocket) closesocket(win32::socketOf(h));
}

// -------------------------------------------------------------- dial steps

namespace dial {

std::string addressText(const Address& a) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(a.bytes.data()), a.length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return joinHostPort(host, std::atoi(port));
}

Result<std::vector<Address>> resolve(const std::string& host, int port, bool numericOnly) {
    win32::startWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    if (rc == EAI_NONAME) return fail(ErrorKind::notFound, "lookup " + host + ": no such host");
    if (rc != 0) return fail(ErrorKind::io, "lookup " + host + ": " + socketErrorText(rc));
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

Status connectWithin(SOCKET s, const Address& a, Clock::time_point deadline, const Context& ctx) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(a.bytes.data()), a.length) == 0) return {};
    if (int err = WSAGetLastError(); err != WSAEWOULDBLOCK) return fail(socketError("connect", err));
    for (;;) {
        if (ctx.done()) return fail(ctx.err());
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(ErrorKind::deadline, "i/o timeout");
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        int n = WSAPoll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kDialSlice)).count()));
        if (n == SOCKET_ERROR) return fail(socketError("poll", WSAGetLastError()));
        if (n == 0) continue;
        int err = 0;
        int len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            return fail(socketError("connect", WSAGetLastError()));
        if (err != 0) return fail(socketError("connect", err));
        return {};
    }
}

}  // namespace

Result<TcpSocket> connect(const Address& a, Clock::time_point deadline, const ContextPtr& ctx) {
    win32::startWinsock();
    TcpSocket s(static_cast<SocketHandle>(::socket(a.family, SOCK_STREAM, IPPROTO_TCP)));
    if (!s.valid()) return fail(socketError("socket", WSAGetLastError()));
    const SOCKET sock = win32::socketOf(s.native());
    if (!setBlocking(sock, false)) return fail(socketError("ioctlsocket", WSAGetLastError()));
    Status st = connectWithin(sock, a, deadline, *ctx);
    if (ctx->done()) return fail(ctx->err());
    if (!st) return fail(st.error());
    if (!setBlocking(sock, true)) return fail(socketError("ioctlsocket", WSAGetLastError()));
    return s;
}

}  // namespace dial

}  // namespace wendaro::platform
