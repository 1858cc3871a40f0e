#include "platform/kernel_copy.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/win32/winsock.h"

namespace wendaro::platform {

namespace {

// Bytes per send of a file body; the next piece is read from the file while
// one is sent.
constexpr std::size_t kSendPiece = 1 << 20;
// Windows has no splice: large buffers keep the number of calls low.
constexpr int kCopyBuffer = 256 << 10;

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
    // The system's error code, or 0.
    int start(const char* p, std::size_t n) {
        ov_ = OVERLAPPED{};
        ResetEvent(event_);
        // The low bit keeps the completion out of the completion port Asio
        // may have bound the socket to: only our event hears of it.
        ov_.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event_) | 1);
        WSABUF b{static_cast<ULONG>(n), const_cast<char*>(p)};
        DWORD sent = 0;
        if (WSASend(sock_, &b, 1, &sent, 0, &ov_, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING)
            return WSAGetLastError();
        busy_ = true;
        return 0;
    }
    // Waits for the send to finish. The I/O time-out's shut-down cancels it.
    Step wait() {
        busy_ = false;
        DWORD n = 0, flags = 0;
        if (!WSAGetOverlappedResult(sock_, &ov_, &n, TRUE, &flags)) return {0, WSAGetLastError()};
        return {n, 0};
    }

private:
    SOCKET sock_;
    HANDLE event_;
    OVERLAPPED ov_{};
    bool busy_ = false;
};

// Writes all of data for a tunnel's copy, counting what is written. Each
// write is overlapped and waited for in slices of stallAfter, so that a
// destination that takes nothing is put to the watch: a send time-out would
// leave the socket in an undefined state, a wait that ends leaves the write
// running.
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

Copied sendFile(SocketHandle sock, InFile& file, std::uint64_t offset, std::uint64_t length, StepBound& bound) {
    if (length == 0) return {};
    if (!file.seek(static_cast<std::int64_t>(offset))) return {CopyEnd::sourceFailed};
    OverlappedSend send(win32::socketOf(sock));
    if (!send) return {CopyEnd::sinkFailed, static_cast<int>(GetLastError())};
    const auto pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendPiece));
    std::vector<char> pieces[2] = {std::vector<char>(pieceSize), std::vector<char>(pieceSize)};
    // Fills pieces[i] with the next bytes of the range; 0 with `ended` set
    // when the file fails or ends early.
    auto readPiece = [&](int i, CopyEnd& ended) -> std::size_t {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, pieceSize));
        auto n = file.read(pieces[i].data(), want);
        if (!n) ended = CopyEnd::sourceFailed;
        else if (*n == 0) ended = CopyEnd::sourceEnded;  // the file is shorter than the range
        else length -= *n;
        return n ? *n : 0;
    };
    CopyEnd ended = CopyEnd::done;
    int cur = 0;
    std::size_t have = readPiece(cur, ended);
    while (have > 0) {
        const char* p = pieces[cur].data();
        std::size_t left = have;
        CopyEnd nextEnded = CopyEnd::done;
        std::size_t next = 0;
        bool first = true;
        while (left > 0) {
            if (int err = send.start(p, left)) return {CopyEnd::sinkFailed, err};
            // The file is read while the first send of this piece runs.
            if (first && length > 0) next = readPiece(1 - cur, nextEnded);
            first = false;
            Step sent = bound.run([&] { return send.wait(); });
            if (sent.error != 0) return {CopyEnd::sinkFailed, sent.error};
            p += sent.bytes;
            left -= sent.bytes;
        }
        if (nextEnded != CopyEnd::done) return {nextEnded};
        cur = 1 - cur;
        have = next;
    }
    return {ended};
}

// Windows has no way to move bytes between sockets in the kernel.
Result<std::unique_ptr<KernelSplice>> openKernelSplice(int) {
    return fail(ErrorKind::other, "splice: not available on Windows");
}

std::int64_t copyStream(TcpSocket& from, TcpSocket& to, std::atomic<std::int64_t>& counter, CopyWatch& watch) {
    auto buf = std::make_unique<char[]>(kCopyBuffer);
    std::int64_t total = 0;
    // Without an event no write can be waited for: nothing is copied and the
    // connection ends.
    if (WSAEVENT done = WSACreateEvent(); done != WSA_INVALID_EVENT) {
        for (;;) {
            int n = ::recv(win32::socketOf(from.native()), buf.get(), kCopyBuffer, 0);
            if (n <= 0) break;
            counter.fetch_add(n, std::memory_order_relaxed);
            total += n;
            if (!deliver(win32::socketOf(to.native()), done, buf.get(), n, watch)) break;
        }
        WSACloseEvent(done);
    }
    to.shutdownSend();
    return total;
}

}  // namespace wendaro::platform
