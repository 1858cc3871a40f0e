// The kernel's copies, kept apart from the buffered socket I/O in
// http_wire.cpp: file to socket for Wire::sendFile (sendfile; on Windows
// overlapped sends beside the file reads), socket to socket for
// Wire::spliceTo (splice through a pipe).
#include "net/http_wire.h"

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "net/seekable_file.h"

namespace wendaro::net::detail {

#ifdef __linux__

namespace {

// Bytes per sendfile call: each call is bounded by the I/O time-out, as one
// large write is.
constexpr std::uint64_t kSlice = 4 << 20;
// Pipe size asked for: one splice then moves what a fast loopback sender has
// queued (the default pipe holds 64 KiB).
constexpr int kPipeBytes = 1 << 20;

// sendfile has no MSG_NOSIGNAL: a peer that has reset the connection would
// raise SIGPIPE, whose default ends the process. The signal is blocked on
// this thread for the call, and one it raised is taken back before the mask
// is restored; the call fails with EPIPE all the same.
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

// A call's byte count, or 0 with ec set from errno when it failed.
std::size_t sizeOrError(ssize_t r, error_code& ec) {
    if (r >= 0) return static_cast<std::size_t>(r);
    ec = error_code(errno, boost::system::system_category());
    return 0;
}

}  // namespace

SplicePipe::SplicePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, kPipeBytes);  // best effort: a smaller pipe only means more calls
    capacity_ = ::fcntl(write_, F_GETPIPE_SZ);
    if (capacity_ <= 0) capacity_ = 64 << 10;
}

SplicePipe::~SplicePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

Spliced Wire::spliceTo(Wire& to, std::uint64_t length, SplicePipe& pipe) {
    Spliced r;
    const int in = static_cast<int>(native_.load());
    const int out = static_cast<int>(to.native_.load());
    NoSigpipe quiet;
    WakeThreshold threshold(in);
    while (r.in < length) {
        // Socket to pipe: whatever has arrived, up to the pipe's size, once a
        // batch is there or the batch wait has passed. Never more than what
        // is left: the source need not send past this body.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - r.in, pipe.capacity()));
        auto n = timed([&](error_code& ec) {
            threshold.set(static_cast<int>(std::min(want, kWakeBatch)));
            if (!waitFor(in, POLLIN, kBatchWaitMs)) threshold.set(1);  // a slow source: take what comes
            return sizeOrError(spliceOnce(in, pipe.writeEnd(), want, in, POLLIN), ec);
        }, r.inError);
        if (n == 0 && !r.inError) r.inError = asio::error::eof;
        if (r.inError) return r;
        r.in += n;
        // Pipe to socket: all of it, before reading more.
        while (r.out < r.in) {
            auto left = static_cast<std::size_t>(r.in - r.out);
            n = to.timed([&](error_code& ec) {
                return sizeOrError(spliceOnce(pipe.readEnd(), out, left, out, POLLOUT), ec);
            }, r.outError);
            if (n == 0 && !r.outError) r.outError = asio::error::broken_pipe;
            if (r.outError) return r;
            r.out += n;
        }
    }
    return r;
}

void Wire::sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length, error_code& ec) {
    ec = {};
    const int fd = file.fd();
    const int sock = static_cast<int>(native_.load());
    NoSigpipe quiet;
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min(length, kSlice));
        auto n = timed([&](error_code& e) { return sizeOrError(sendfileOnce(sock, fd, offset, want), e); }, ec);
        if (ec) return;
        if (n == 0) {
            ec = asio::error::eof;  // the file is shorter than the range
            return;
        }
        offset += n;
        length -= n;
    }
}

#elif defined(_WIN32)

namespace {

// Bytes per send; the next piece is read from the file while one is sent.
constexpr std::size_t kSendPiece = 1 << 20;

error_code lastSocketError() { return error_code(WSAGetLastError(), asio::error::get_system_category()); }

// One overlapped send at a time on a socket, waited for on an event.
class OverlappedSend {
public:
    explicit OverlappedSend(SOCKET s) : sock_(s), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~OverlappedSend() {
        if (busy_) {
            CancelIoEx(reinterpret_cast<HANDLE>(sock_), &ov_);
            DWORD n, flags;
            WSAGetOverlappedResult(sock_, &ov_, &n, TRUE, &flags);
        }
        if (event_) CloseHandle(event_);
    }
    OverlappedSend(const OverlappedSend&) = delete;
    OverlappedSend& operator=(const OverlappedSend&) = delete;

    explicit operator bool() const { return event_ != nullptr; }

    // Starts sending [p, p+n); the memory must stay until wait() returns.
    error_code start(const char* p, std::size_t n) {
        ov_ = OVERLAPPED{};
        ResetEvent(event_);
        // The low bit keeps the completion out of the completion port Asio
        // may have bound the socket to: only our event hears of it.
        ov_.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event_) | 1);
        WSABUF b{static_cast<ULONG>(n), const_cast<char*>(p)};
        DWORD sent = 0;
        if (WSASend(sock_, &b, 1, &sent, 0, &ov_, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING)
            return lastSocketError();
        busy_ = true;
        return {};
    }
    // Waits for the send to finish: the bytes it sent, or 0 with ec set. The
    // I/O time-out's shut-down cancels it.
    std::size_t wait(error_code& ec) {
        busy_ = false;
        DWORD n = 0, flags = 0;
        if (!WSAGetOverlappedResult(sock_, &ov_, &n, TRUE, &flags)) {
            ec = lastSocketError();
            return 0;
        }
        return n;
    }

private:
    SOCKET sock_;
    HANDLE event_;
    OVERLAPPED ov_{};
    bool busy_ = false;
};

}  // namespace

void Wire::sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length, error_code& ec) {
    ec = {};
    if (length == 0) return;
    if (!file.seek(static_cast<std::int64_t>(offset))) {
        ec = asio::error::fault;
        return;
    }
    OverlappedSend send(static_cast<SOCKET>(native_.load()));
    if (!send) {
        ec = error_code(static_cast<int>(GetLastError()), asio::error::get_system_category());
        return;
    }
    const auto pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendPiece));
    std::vector<char> pieces[2] = {std::vector<char>(pieceSize), std::vector<char>(pieceSize)};
    // Fills pieces[i] with the next bytes of the range; 0 with ec set when
    // the file fails or ends early.
    auto readPiece = [&](int i, error_code& e) -> std::size_t {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, pieceSize));
        auto n = file.read(pieces[i].data(), want);
        if (!n) e = asio::error::fault;
        else if (*n == 0) e = asio::error::eof;  // the file is shorter than the range
        else length -= *n;
        return n ? *n : 0;
    };
    int cur = 0;
    std::size_t have = readPiece(cur, ec);
    while (have > 0) {
        const char* p = pieces[cur].data();
        std::size_t left = have;
        error_code readErr;
        std::size_t next = 0;
        bool first = true;
        while (left > 0) {
            if (auto e = send.start(p, left)) {
                ec = e;
                return;
            }
            // The file is read while the first send of this piece runs.
            if (first && length > 0) next = readPiece(1 - cur, readErr);
            first = false;
            auto n = timed([&](error_code& e) { return send.wait(e); }, ec);
            if (ec) return;
            p += n;
            left -= n;
        }
        if (readErr) {
            ec = readErr;
            return;
        }
        cur = 1 - cur;
        have = next;
    }
}

#endif

}  // namespace wendaro::net::detail
