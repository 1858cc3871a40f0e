#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/lookup_within.h"
#include "platform/posix/unique_fd.h"

namespace wendaro::platform {

namespace {

using posix::UniqueFd;

// Pipe capacity for the splice copy, and so the most one splice moves. Four
// times the default of 64 KiB: fewer calls per MiB, yet small enough that the
// far side is sent the first bytes while the sender is still queueing more
// (a one-stream copy through a 1 MiB pipe ran at two thirds of the speed).
constexpr int kPipeBytes = 256 << 10;
// Reads of this size or more are spliced; smaller ones are copied.
constexpr std::size_t kSpliceFrom = 16 << 10;
// Buffer of the plain copy used when no pipe can be made.
constexpr std::size_t kCopyBuffer = 256 << 10;

Error dialError(const std::string& address, const Error& cause) {
    return Error(cause.kind(), "dial tcp " + address + ": " + cause.message());
}

int sockFd(const TcpSocket& s) { return static_cast<int>(s.native()); }

bool setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// One connection attempt on a non-blocking socket, waiting at most until
// deadline. An error of kind deadline when time runs out.
Status connectWithin(int fd, const addrinfo& ai, Clock::time_point deadline) {
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR) return fail(errnoError("connect", errno));
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail(ErrorKind::deadline, "i/o timeout");
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errnoError("poll", errno));
        if (n == 0) continue;  // the deadline check above decides
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errnoError("connect", errno));
        if (err != 0) return fail(errnoError("connect", err));
        // Woken by a shutdown while connecting: no error, but not connected.
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
            return fail(errnoError("connect", errno == ENOTCONN ? ECONNABORTED : errno));
        return {};
    }
}

// SIGPIPE would end the process when the far side of a splice target has
// gone (splice has no MSG_NOSIGNAL). It is blocked on the copying thread for
// the copy and any such signal raised meanwhile is taken before unblocking.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~PipeSignalGuard() {
        if (sigismember(&old_, SIGPIPE)) return;
        const timespec zero{0, 0};
        while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
};

// Writes all of data; false when the socket fails.
bool sendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A write that failed with w < 0: true to try again. EAGAIN is the send
// time-out the copy sets on its destination: nothing could be written for
// stallAfter, and the watch decides whether to wait on.
bool retryWrite(CopyWatch& watch) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    return !watch.onStall || watch.onStall();
}

// sendAll for the copy: counts what is written and waits out stalls as the
// watch says.
bool deliver(int fd, const char* data, std::size_t n, CopyWatch& watch) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && retryWrite(watch)) continue;
        if (w <= 0) return false;
        watch.delivered.fetch_add(w, std::memory_order_relaxed);
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::int64_t copyBuffered(int from, int to, std::atomic<std::int64_t>& counter, CopyWatch& watch) {
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    std::int64_t total = 0;
    for (;;) {
        ssize_t n = ::recv(from, buf.get(), kCopyBuffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        counter.fetch_add(n, std::memory_order_relaxed);
        total += n;
        if (!deliver(to, buf.get(), static_cast<std::size_t>(n), watch)) break;
    }
    return total;
}

// socket -> pipe -> socket: the bytes stay in the kernel. Small reads mean
// request-reply traffic, for which moving pages through the pipe costs more
// than copying a few bytes, so the loop copies through a small buffer until
// a read fills it (a stream is flowing) and splices while reads stay large.
// SPLICE_F_MORE is left out on purpose: it corks the socket and would hold
// back the last bytes of a reply that a client is waiting for.
std::int64_t copySpliced(int from, int to, int pipeRead, int pipeWrite, std::atomic<std::int64_t>& counter,
                         CopyWatch& watch) {
    int cap = ::fcntl(pipeWrite, F_GETPIPE_SZ);
    if (cap <= 0) cap = 64 << 10;
    PipeSignalGuard noSigpipe;
    char small[kSpliceFrom];
    bool streaming = false;
    std::int64_t total = 0;
    for (;;) {
        if (!streaming) {
            ssize_t n = ::recv(from, small, sizeof small, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            counter.fetch_add(n, std::memory_order_relaxed);
            total += n;
            if (!deliver(to, small, static_cast<std::size_t>(n), watch)) break;
            streaming = n == static_cast<ssize_t>(sizeof small);
            continue;
        }
        ssize_t n = ::splice(from, nullptr, pipeWrite, nullptr, static_cast<std::size_t>(cap), SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        counter.fetch_add(n, std::memory_order_relaxed);
        total += n;
        for (ssize_t left = n; left > 0;) {
            ssize_t w = ::splice(pipeRead, nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
            if (w < 0 && retryWrite(watch)) continue;
            if (w <= 0) return total;
            watch.delivered.fetch_add(w, std::memory_order_relaxed);
            left -= w;
        }
        streaming = n >= static_cast<ssize_t>(sizeof small);
    }
    return total;
}

}  // namespace

// ---------------------------------------------------------------- TcpSocket

TcpSocket::TcpSocket(TcpSocket&& o) noexcept : h_(std::exchange(o.h_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
        if (valid()) ::close(static_cast<int>(h_));
        h_ = std::exchange(o.h_, -1);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (valid()) ::close(static_cast<int>(h_));
}

bool TcpSocket::valid() const { return h_ >= 0; }

Result<std::size_t> TcpSocket::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::recv(sockFd(*this), buf, n, 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fail(errnoError("read tcp", errno));
    }
}

Status TcpSocket::writeAll(std::string_view data) {
    if (!sendAll(sockFd(*this), data.data(), data.size())) return fail(errnoError("write tcp", errno));
    return {};
}

void TcpSocket::setNoDelay() {
    int one = 1;
    ::setsockopt(static_cast<int>(h_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpSocket::shutdownSend() {
    if (valid()) ::shutdown(static_cast<int>(h_), SHUT_WR);
}

bool TcpSocket::peerClosedSending() const {
    // POLLRDHUP stands for the far side's end of data even while bytes sent
    // before it wait unread.
    pollfd p{sockFd(*this), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TcpSocket::abortHandle(std::intptr_t handle) {
    // shutdown, not close: the descriptor stays valid for the blocked call.
    if (handle >= 0) ::shutdown(static_cast<int>(handle), SHUT_RDWR);
}

// -------------------------------------------------------------- TcpListener

TcpListener::TcpListener(TcpListener&& o) noexcept : h_(o.h_.exchange(-1)), port_(o.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
    if (this != &o) {
        if (auto old = h_.exchange(o.h_.exchange(-1)); old >= 0) ::close(static_cast<int>(old));
        port_ = o.port_;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (auto h = h_.load(); h >= 0) ::close(static_cast<int>(h));
}

Result<TcpListener> TcpListener::listenLoopback(int port) {
    const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port);
    TcpSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(errnoError(prefix + ": socket", errno));
    // Lets a restarted listener take its port back while connections of the
    // previous one linger in TIME_WAIT; a live listener still holds it.
    int one = 1;
    ::setsockopt(sockFd(fd), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sockFd(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(errnoError(prefix + ": bind", errno));
    if (::listen(sockFd(fd), SOMAXCONN) != 0) return fail(errnoError(prefix + ": listen", errno));
    socklen_t len = sizeof addr;
    if (::getsockname(sockFd(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(errnoError(prefix + ": getsockname", errno));
    TcpListener ln;
    ln.h_ = fd.release();
    ln.port_ = ntohs(addr.sin_port);
    return ln;
}

Result<TcpSocket> TcpListener::accept() {
    for (;;) {
        int fd = ::accept4(static_cast<int>(h_.load()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return TcpSocket(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return fail(errnoError("accept tcp 127.0.0.1:" + std::to_string(port_), errno));
    }
}

void TcpListener::interrupt() {
    // A listening socket shut down wakes accept (EINVAL) and refuses new
    // connections; the descriptor is closed by the destructor.
    if (auto h = h_.load(); h >= 0) ::shutdown(static_cast<int>(h), SHUT_RDWR);
}

// -------------------------------------------------------------------- dial

namespace {

struct Lookup {
    int rc = 0;
    int sysErrno = 0;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list{nullptr, ::freeaddrinfo};
};

Lookup resolve(const std::string& host, const std::string& service, addrinfo hints) {
    Lookup out;
    addrinfo* list = nullptr;
    out.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    out.sysErrno = errno;
    out.list.reset(list);
    return out;
}

}  // namespace

Result<TcpSocket> dialTCP(const std::string& host, int port, Clock::duration timeout, DialCancel& cancel) {
    const std::string address = joinHostPort(host, port);
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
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
    if (int rc = found->rc; rc != 0) {
        const std::string cause = rc == EAI_SYSTEM ? errnoError(found->sysErrno).message() : ::gai_strerror(rc);
        return fail(dialError(address, Error(ErrorKind::notFound, "lookup " + host + ": " + cause)));
    }
    const addrinfo* list = found->list.get();

    Error last(ErrorKind::io, "no address");
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        TcpSocket fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd.valid()) {
            last = errnoError("socket", errno);
            continue;
        }
        if (!setBlocking(sockFd(fd), false)) {
            last = errnoError("fcntl", errno);
            continue;
        }
        if (!cancel.track(sockFd(fd))) return fail(dialError(address, Error(ErrorKind::cancelled, "operation was canceled")));
        Status st = connectWithin(sockFd(fd), *ai, deadline);
        cancel.untrack();
        if (cancel.cancelled()) return fail(dialError(address, Error(ErrorKind::cancelled, "operation was canceled")));
        if (st && setBlocking(sockFd(fd), true)) return fd;
        last = st ? errnoError("fcntl", errno) : st.error();
        if (last.is(ErrorKind::deadline)) break;
    }
    return fail(dialError(address, last));
}

// -------------------------------------------------------------------- copy

std::int64_t copyStream(TcpSocket& from, TcpSocket& to, std::atomic<std::int64_t>& counter, CopyWatch& watch) {
    const int src = static_cast<int>(from.native());
    const int dst = static_cast<int>(to.native());
    // Stalled writes come back as EAGAIN after stallAfter, so the watch is
    // asked only then and a flowing copy pays nothing for it.
    const auto stall = std::chrono::duration_cast<std::chrono::microseconds>(watch.stallAfter).count();
    const timeval sendTimeout{static_cast<time_t>(stall / 1000000), static_cast<suseconds_t>(stall % 1000000)};
    ::setsockopt(dst, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    std::int64_t total = 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        UniqueFd pipeRead(fds[0]), pipeWrite(fds[1]);
        ::fcntl(pipeWrite.get(), F_SETPIPE_SZ, kPipeBytes);  // best effort: the default size still works
        total = copySpliced(src, dst, pipeRead.get(), pipeWrite.get(), counter, watch);
    } else {
        total = copyBuffered(src, dst, counter, watch);
    }
    to.shutdownSend();
    return total;
}

}  // namespace wendaro::platform
