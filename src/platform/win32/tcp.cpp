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
#include <memory>
#include <mutex>
#include <optional>

#include "platform/lookup_within.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

namespace {

// Windows has no splice: large buffers keep the number of calls low.
constexpr int kCopyBuffer = 256 << 10;
// A connecting socket is not woken by a shutdown on Windows, so the wait
// for it is cut into slices that look at the cancel flag.
constexpr auto kDialSlice = std::chrono::milliseconds(100);

SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

Error wsaError(std::string_view prefix, int code) { return win32::win32Error(prefix, static_cast<std::uint32_t>(code)); }

Error dialError(const std::string& address, const Error& cause) {
    return Error(cause.kind(), "dial tcp " + address + ": " + cause.message());
}

bool setBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

Status connectWithin(SOCKET s, const addrinfo& ai, Clock::time_point deadline, const DialCancel& cancel) {
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) return {};
    if (int err = WSAGetLastError(); err != WSAEWOULDBLOCK) return fail(wsaError("connect", err));
    for (;;) {
        if (cancel.cancelled()) return fail(ErrorKind::cancelled, "operation was canceled");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(ErrorKind::deadline, "i/o timeout");
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        int n = WSAPoll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kDialSlice)).count()));
        if (n == SOCKET_ERROR) return fail(wsaError("poll", WSAGetLastError()));
        if (n == 0) continue;
        int err = 0;
        int len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            return fail(wsaError("connect", WSAGetLastError()));
        if (err != 0) return fail(wsaError("connect", err));
        return {};
    }
}

// Writes all of data for the copy, counting what is written. Each write is
// overlapped and waited for in slices of stallAfter, so that a destination
// that takes nothing is put to the watch: a send time-out would leave the
// socket in an undefined state, a wait that ends leaves the write running.
bool deliver(SOCKET s, WSAEVENT done, const char* data, int n, CopyWatch& watch) {
    const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(watch.stallAfter).count();
    const DWORD sliceMs = static_cast<DWORD>(std::clamp<long long>(slice, 1, 1 << 30));
    while (n > 0) {
        WSABUF buf{static_cast<ULONG>(n), const_cast<char*>(data)};
        WSAOVERLAPPED ov{};
        ov.hEvent = done;
        DWORD sent = 0;
        if (WSASend(s, &buf, 1, &sent, 0, &ov, nullptr) != 0) {
            if (WSAGetLastError() != WSA_IO_PENDING) return false;
            for (;;) {
                DWORD w = WSAWaitForMultipleEvents(1, &done, FALSE, sliceMs, FALSE);
                if (w == WSA_WAIT_EVENT_0) break;
                if (w == WSA_WAIT_TIMEOUT && (!watch.onStall || watch.onStall())) continue;
                // Given up: the write must end before its buffer and
                // OVERLAPPED go away.
                CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
                DWORD ignored = 0, flags = 0;
                WSAGetOverlappedResult(s, &ov, &ignored, TRUE, &flags);
                return false;
            }
            DWORD flags = 0;
            if (!WSAGetOverlappedResult(s, &ov, &sent, FALSE, &flags)) return false;
        }
        if (sent == 0) return false;
        watch.delivered.fetch_add(sent, std::memory_order_relaxed);
        data += sent;
        n -= static_cast<int>(sent);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- TcpSocket

TcpSocket::TcpSocket(TcpSocket&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
        if (valid()) closesocket(sock(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (valid()) closesocket(sock(h_));
}

bool TcpSocket::valid() const { return sock(h_) != INVALID_SOCKET; }

Result<std::size_t> TcpSocket::read(char* buf, std::size_t n) {
    int r = ::recv(sock(h_), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (r == SOCKET_ERROR) return fail(wsaError("read tcp", WSAGetLastError()));
    return static_cast<std::size_t>(r);
}

Status TcpSocket::writeAll(std::string_view data) {
    while (!data.empty()) {
        int w = ::send(sock(h_), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
        if (w == SOCKET_ERROR) return fail(wsaError("write tcp", WSAGetLastError()));
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
}

void TcpSocket::setNoDelay() {
    BOOL one = TRUE;
    setsockopt(sock(h_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void TcpSocket::shutdownSend() {
    if (valid()) ::shutdown(sock(h_), SD_SEND);
}

bool TcpSocket::peerClosedSending() const {
    DWORD version = 0, got = 0;
    TCP_INFO_v0 info{};
    if (WSAIoctl(sock(h_), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0)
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

void TcpSocket::abortHandle(std::intptr_t handle) {
    if (sock(handle) == INVALID_SOCKET) return;
    ::shutdown(sock(handle), SD_BOTH);
    // A blocking call may sit in the kernel past the shutdown: cancel it.
    CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

// -------------------------------------------------------------- TcpListener

TcpListener::TcpListener(TcpListener&& o) noexcept : h_(o.h_.exchange(-1)), port_(o.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        if (auto old = h_.exchange(o.h_.exchange(-1)); sock(old) != INVALID_SOCKET) closesocket(sock(old));
        port_ = o.port_;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (auto h = h_.exchange(-1); sock(h) != INVALID_SOCKET) closesocket(sock(h));
}

Result<TcpListener> TcpListener::listenLoopback(int port) {
    startWinsock();
    const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port);
    TcpSocket s(static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    if (!s.valid()) return fail(wsaError(prefix + ": socket", WSAGetLastError()));
    // No other socket may take the port while it is held.
    BOOL one = TRUE;
    setsockopt(sock(s.native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock(s.native()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(wsaError(prefix + ": bind", WSAGetLastError()));
    if (::listen(sock(s.native()), SOMAXCONN) != 0) return fail(wsaError(prefix + ": listen", WSAGetLastError()));
    int len = sizeof addr;
    if (::getsockname(sock(s.native()), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(wsaError(prefix + ": getsockname", WSAGetLastError()));
    TcpListener ln;
    ln.h_ = s.release();
    ln.port_ = ntohs(addr.sin_port);
    return ln;
}

Result<TcpSocket> TcpListener::accept() {
    for (;;) {
        SOCKET s = ::accept(sock(h_.load()), nullptr, nullptr);
        if (s != INVALID_SOCKET) return TcpSocket(static_cast<std::intptr_t>(s));
        int err = WSAGetLastError();
        if (err == WSAECONNRESET) continue;
        return fail(wsaError("accept tcp 127.0.0.1:" + std::to_string(port_), err));
    }
}

void TcpListener::interrupt() {
    // Closing the listening socket is what wakes a blocked accept on
    // Windows; the accept loop touches the handle no more once woken.
    if (auto h = h_.exchange(-1); sock(h) != INVALID_SOCKET) closesocket(sock(h));
}

// -------------------------------------------------------------------- dial

namespace {

struct Lookup {
    int rc = 0;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list{nullptr, freeaddrinfo};
};

Lookup resolve(const std::string& host, const std::string& service, addrinfo hints) {
    Lookup out;
    addrinfo* list = nullptr;
    out.rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    out.list.reset(list);
    return out;
}

}  // namespace

Result<TcpSocket> dialTCP(const std::string& host, int port, Clock::duration timeout, DialCancel& cancel) {
    startWinsock();
    const std::string address = joinHostPort(host, port);
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    // An address literal needs no resolver; a name may wait on one, so it is
    // looked up where the deadline and cancel can cut the wait short.
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    std::optional<Lookup> found = resolve(host, service, numeric);
    if (found->rc != 0) found = lookupWithin([=] { return resolve(host, service, hints); }, deadline, cancel);
    if (!found) {
        if (cancel.cancelled()) return fail(dialError(address, Error(ErrorKind::cancelled, "operation was canceled")));
        return fail(dialError(address, Error(ErrorKind::deadline, "lookup " + host + ": i/o timeout")));
    }
    if (int rc = found->rc; rc != 0)
        return fail(dialError(address, Error(ErrorKind::notFound, "lookup " + host + ": " +
                                                        win32::win32Error(static_cast<std::uint32_t>(rc)).message())));
    const addrinfo* list = found->list.get();

    Error last(ErrorKind::io, "no address");
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        TcpSocket s(static_cast<std::intptr_t>(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol)));
        if (!s.valid()) {
            last = wsaError("socket", WSAGetLastError());
            continue;
        }
        if (!setBlocking(sock(s.native()), false)) {
            last = wsaError("ioctlsocket", WSAGetLastError());
            continue;
        }
        if (!cancel.track(s.native()))
            return fail(dialError(address, Error(ErrorKind::cancelled, "operation was canceled")));
        Status st = connectWithin(sock(s.native()), *ai, deadline, cancel);
        cancel.untrack();
        if (cancel.cancelled()) return fail(dialError(address, Error(ErrorKind::cancelled, "operation was canceled")));
        if (st && setBlocking(sock(s.native()), true)) return s;
        last = st ? wsaError("ioctlsocket", WSAGetLastError()) : st.error();
        if (last.is(ErrorKind::deadline)) break;
    }
    return fail(dialError(address, last));
}

// -------------------------------------------------------------------- copy

std::int64_t copyStream(TcpSocket& from, TcpSocket& to, std::atomic<std::int64_t>& counter, CopyWatch& watch) {
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    std::int64_t total = 0;
    // Without an event no write can be waited for: nothing is copied and the
    // connection ends.
    if (WSAEVENT done = WSACreateEvent(); done != WSA_INVALID_EVENT) {
        for (;;) {
            int n = ::recv(sock(from.native()), buf.get(), kCopyBuffer, 0);
            if (n <= 0) break;
            counter.fetch_add(n, std::memory_order_relaxed);
            total += n;
            if (!deliver(sock(to.native()), done, buf.get(), n, watch)) break;
        }
        WSACloseEvent(done);
    }
    to.shutdownSend();
    return total;
}

}  // namespace wendaro::platform
