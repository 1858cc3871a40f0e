// The kernel's file-to-socket copy for Wire::sendFile, kept apart from the
// buffered socket I/O in http_wire.cpp.
#include "net/http_wire.h"

#ifdef __linux__
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <optional>

#include "net/timer.h"
#endif

namespace wendaro::net::detail {

#ifdef __linux__

namespace {

// Bytes per sendfile call: each call is bounded by the I/O time-out, as one
// large write is.
constexpr std::uint64_t kSlice = 4 << 20;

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

}  // namespace

void Wire::sendFile(int fd, std::uint64_t offset, std::uint64_t length, error_code& ec) {
    ec = {};
    const int sock = static_cast<int>(native_.load());
    NoSigpipe quiet;
    while (length > 0) {
        std::optional<timer::Armed> armed;
        if (ioTimeout_.count() > 0) armed.emplace(ioDeadline_, Clock::now() + ioTimeout_);
        const std::size_t want = static_cast<std::size_t>(std::min(length, kSlice));
        ssize_t n;
        for (;;) {
            off_t off = static_cast<off_t>(offset);
            n = ::sendfile(sock, fd, &off, want);
            if (n >= 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            // A socket Asio has put in non-blocking mode: wait for room;
            // the time-out's shut-down ends the wait.
            pollfd p{};
            p.fd = sock;
            p.events = POLLOUT;
            ::poll(&p, 1, -1);
        }
        const int err = errno;
        if (armed && armed->reset()) {
            ec = asio::error::timed_out;
            return;
        }
        if (n < 0) {
            ec = error_code(err, boost::system::system_category());
            return;
        }
        if (n == 0) {
            ec = asio::error::eof;  // the file is shorter than the range
            return;
        }
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
}

#endif

}  // namespace wendaro::net::detail
