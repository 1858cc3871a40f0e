#include "platform/kernel_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/posix/unique_fd.h"

namespace wendaro::platform {

namespace {

// sendfile and splice have no MSG_NOSIGNAL: a peer that has reset the
// connection would raise SIGPIPE, whose default ends the process. The signal
// is blocked on this thread for the copy, and one it raised is taken back
// before the mask is restored; the call fails with EPIPE all the same.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        if (!pendingBefore_) {
            timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool pendingBefore_ = false;
};

int fdOf(SocketHandle h) { return static_cast<int>(h); }

// A call's outcome as a Step: its byte count, or 0 with errno.
Step stepOf(ssize_t r) {
    if (r >= 0) return {static_cast<std::size_t>(r), 0};
    return {0, errno};
}

// Waits until fd is ready for events, at most ms milliseconds (-1: no
// limit); false when that time passed first. A socket shut down (by a
// time-out or a cancellation) counts as ready, and the next call on it fails.
bool waitFor(int fd, short events, int ms = -1) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int ready;
    while ((ready = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return ready != 0;
}

// One splice call, repeated on EINTR and after waiting for the socket when it
// would block (Asio may have made it non-blocking).
ssize_t spliceOnce(int from, int to, std::size_t n, int waitFd, short waitEvents) {
    for (;;) {
        ssize_t r = ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        waitFor(waitFd, waitEvents);
    }
}

// One sendfile call from offset, repeated like spliceOnce.
ssize_t sendfileOnce(int sock, int fd, std::uint64_t offset, std::size_t n) {
    for (;;) {
        off_t off = static_cast<off_t>(offset);
        ssize_t r = ::sendfile(sock, fd, &off, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        waitFor(sock, POLLOUT);
    }
}

// Bytes per sendfile call: each call is bounded by the I/O time-out, as one
// large write is.
constexpr std::uint64_t kSendfileSlice = 4 << 20;

// A fast source is read in batches: the copying thread is woken once this
// much has arrived (SO_RCVLOWAT) rather than for every segment, which on
// loopback is most of what a splice copy costs.
constexpr std::size_t kWakeBatch = 512 << 10;
// How long a batch may take to gather before the copy takes what has come:
// a slow source sees its bytes forwarded this much later at most.
constexpr int kBatchWaitMs = 10;

// The source socket's wake-up threshold for the copy, back to one byte (the
// default) when the copy ends, since the connection may serve again.
class WakeThreshold {
public:
    explicit WakeThreshold(int fd) : fd_(fd) {}
    ~WakeThreshold() { set(1); }
    WakeThreshold(const WakeThreshold&) = delete;
    WakeThreshold& operator=(const WakeThreshold&) = delete;
    void set(int bytes) {
        if (bytes == current_) return;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) current_ = bytes;
    }

private:
    int fd_;
    int current_ = 1;
};

}  // namespace

// ------------------------------------------------------------- file bodies

Copied sendFile(SocketHandle sock, InFile& file, std::uint64_t offset, std::uint64_t length, StepBound& bound) {
    NoSigpipe quiet;
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min(length, kSendfileSlice));
        Step n = bound.run([&] { return stepOf(sendfileOnce(fdOf(sock), file.fd(), offset, want)); });
        if (n.error != 0) return {CopyEnd::sinkFailed, n.error};
        if (n.bytes == 0) return {CopyEnd::sourceEnded};  // the file is shorter than the range
        offset += n.bytes;
        length -= n.bytes;
    }
    return {};
}

// ----------------------------------------------------------- socket copies

namespace {

// A pipe between two sockets; its capacity is the most one splice moves.
struct Pipe {
    posix::UniqueFd read;
    posix::UniqueFd write;
    int capacity = 0;
};

// Pipe size asked for is a wish: a smaller pipe only means more calls.
Result<Pipe> openPipe(int bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
    Pipe p{posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
    ::fcntl(p.write.get(), F_SETPIPE_SZ, bytes);
    p.capacity = ::fcntl(p.write.get(), F_GETPIPE_SZ);
    if (p.capacity <= 0) p.capacity = 64 << 10;
    return p;
}

class PipeSplice final : public KernelSplice {
public:
    explicit PipeSplice(Pipe pipe) : pipe_(std::move(pipe)) {}
    Spliced move(SocketHandle from, SocketHandle to, std::uint64_t length, StepBound& fromBound,
                 StepBound& toBound) override;

private:
    Pipe pipe_;
};

Spliced PipeSplice::move(SocketHandle from, SocketHandle to, std::uint64_t length, StepBound& fromBound,
                         StepBound& toBound) {
    Spliced r;
    const int in = fdOf(from);
    const int out = fdOf(to);
    NoSigpipe quiet;
    WakeThreshold threshold(in);
    while (r.in < length) {
        // Socket to pipe: whatever has arrived, up to the pipe's size, once a
        // batch is there or the batch wait has passed. Never more than what
        // is left: the source need not send past this body.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - r.in, pipe_.capacity));
        Step n = fromBound.run([&] {
            threshold.set(static_cast<int>(std::min(want, kWakeBatch)));
            if (!waitFor(in, POLLIN, kBatchWaitMs)) threshold.set(1);  // a slow source: take what comes
            return stepOf(spliceOnce(in, pipe_.write.get(), want, in, POLLIN));
        });
        if (n.error != 0 || n.bytes == 0) {
            r.how = {n.error != 0 ? CopyEnd::sourceFailed : CopyEnd::sourceEnded, n.error};
            return r;
        }
        r.in += n.bytes;
        // Pipe to socket: all of it, before reading more.
        while (r.out < r.in) {
            const auto left = static_cast<std::size_t>(r.in - r.out);
            n = toBound.run([&] { return stepOf(spliceOnce(pipe_.read.get(), out, left, out, POLLOUT)); });
            if (n.error != 0 || n.bytes == 0) {
                r.how = {n.error != 0 ? CopyEnd::sinkFailed : CopyEnd::sinkEnded, n.error};
                return r;
            }
            r.out += n.bytes;
        }
    }
    return r;
}

}  // namespace

Result<std::unique_ptr<KernelSplice>> openKernelSplice(int pipeBytes) {
    auto pipe = openPipe(pipeBytes);
    if (!pipe) return fail(pipe.error());
    return std::make_unique<PipeSplice>(std::move(*pipe));
}

// ---------------------------------------------------------- tunnel streams

namespace {

// Pipe capacity for the tunnel's splice copy, and so the most one splice
// moves. Four times the default of 64 KiB: fewer calls per MiB, yet small
// enough that the far side is sent the first bytes while the sender is
// still queueing more (a one-stream copy through a 1 MiB pipe ran at two
// thirds of the speed).
constexpr int kStreamPipeBytes = 256 << 10;
// Reads of this size or more are spliced; smaller ones are copied.
constexpr std::size_t kSpliceFrom = 16 << 10;
// Buffer of the plain copy used when no pipe can be made.
constexpr std::size_t kCopyBuffer = 256 << 10;

// A write that failed with w < 0: true to try again. EAGAIN is the send
// time-out the copy sets on its destination: nothing could be written for
// stallAfter, and the watch decides whether to wait on.
bool retryWrite(CopyWatch& watch) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    return !watch.onStall || watch.onStall();
}

// Writes all of data, counting what is written and waiting out stalls as
// the watch says; false when the destination fails or is given up on.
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
std::int64_t copySpliced(int from, int to, Pipe& pipe, std::atomic<std::int64_t>& counter, CopyWatch& watch) {
    NoSigpipe quiet;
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
        ssize_t n = ::splice(from, nullptr, pipe.write.get(), nullptr, static_cast<std::size_t>(pipe.capacity),
                             SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        counter.fetch_add(n, std::memory_order_relaxed);
        total += n;
        for (ssize_t left = n; left > 0;) {
            ssize_t w =
                ::splice(pipe.read.get(), nullptr, to, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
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

std::int64_t copyStream(TcpSocket& from, TcpSocket& to, std::atomic<std::int64_t>& counter, CopyWatch& watch) {
    const int src = fdOf(from.native());
    const int dst = fdOf(to.native());
    // Stalled writes come back as EAGAIN after stallAfter, so the watch is
    // asked only then and a flowing copy pays nothing for it.
    const auto stall = std::chrono::duration_cast<std::chrono::microseconds>(watch.stallAfter).count();
    const timeval sendTimeout{static_cast<time_t>(stall / 1000000), static_cast<suseconds_t>(stall % 1000000)};
    ::setsockopt(dst, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    std::int64_t total = 0;
    if (auto pipe = openPipe(kStreamPipeBytes))
        total = copySpliced(src, dst, *pipe, counter, watch);
    else
        total = copyBuffered(src, dst, counter, watch);
    to.shutdownSend();
    return total;
}

}  // namespace wendaro::platform
