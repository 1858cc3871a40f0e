// Plain blocking TCP sockets over the native calls, for the port tunnels:
// a loopback listener, a dial with a deadline, and a copy loop that moves
// bytes from one socket to another as fast as the OS allows (splice through a
// pipe on Linux, large buffers elsewhere) and reports a destination that
// stops taking them. Implementations: posix/tcp.cpp and win32/tcp.cpp. No OS
// type appears here: handles travel as integers.
//
// Threads: one thread may block in a call on a socket while another calls
// abort() (or interrupt() on a listener) to wake it. A socket is closed only
// by its owner's destructor, after every thread using it has let go, so a
// descriptor number is never reused under a blocked call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/context.h"

namespace wendaro::platform {

class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(std::intptr_t handle) : h_(handle) {}
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& o) noexcept;
    TcpSocket& operator=(TcpSocket&& o) noexcept;
    ~TcpSocket();

    bool valid() const;
    std::intptr_t native() const { return h_; }
    // Gives up ownership: the handle is no longer closed by this object.
    std::intptr_t release() { return std::exchange(h_, -1); }

    // Blocks until data arrives; 0 at the end of the data.
    Result<std::size_t> read(char* buf, std::size_t n);
    // Sends all of data.
    Status writeAll(std::string_view data);

    // Sends small writes at once instead of gathering them (Nagle off), so a
    // forwarded request-reply exchange pays no added delay.
    void setNoDelay();
    // Closes the sending direction: the far side reads the end of the data,
    // while this side can still read.
    void shutdownSend();
    // True when the far side has closed its sending direction: its end of
    // data has arrived, perhaps behind bytes not read yet. False when the
    // system cannot tell (Windows before 10 version 1703). Does not block.
    bool peerClosedSending() const;
    // Ends the connection in both directions and wakes any call blocked on
    // it; later reads see the end of data, later writes fail. Any thread.
    void abort() { abortHandle(h_); }

private:
    friend class DialCancel;
    static void abortHandle(std::intptr_t handle);

    std::intptr_t h_ = -1;
};

class TcpListener {
public:
    TcpListener() = default;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    TcpListener(TcpListener&& o) noexcept;
    TcpListener& operator=(TcpListener&& o) noexcept;
    ~TcpListener();

    // Listens on 127.0.0.1:port (0: any free port). Fails with
    // "listen tcp 127.0.0.1:<port>: bind: <cause>" and the like.
    static Result<TcpListener> listenLoopback(int port);

    // The port the listener holds, read back from the socket.
    int port() const { return port_; }
    // Blocks until a client connects; fails after interrupt().
    Result<TcpSocket> accept();
    // Wakes a blocked accept and makes later ones fail. Any thread, once.
    void interrupt();

private:
    std::atomic<std::intptr_t> h_{-1};
    int port_ = 0;
};

// Lets another thread end a dial that is still connecting. The socket being
// connected is published here while the attempt runs, under the mutex.
class DialCancel {
public:
    void cancel();
    bool cancelled() const;
    // While set, cancel() also runs wake (under this object's lock, so wake
    // must not call back into it). False, and nothing set, when cancelled
    // already.
    bool setWake(std::function<void()> wake);
    void clearWake();

private:
    friend Result<TcpSocket> dialTCP(const std::string&, int, Clock::duration, DialCancel&);
    // Publishes the socket of the next attempt; false when cancelled already.
    bool track(std::intptr_t handle);
    void untrack();

    mutable std::mutex mu_;
    bool cancelled_ = false;
    std::intptr_t current_ = -1;
    std::function<void()> wake_;
};

// Resolves host and connects to the first address that answers, all within
// timeout. Fails with "dial tcp <host>:<port>: ..." ("i/o timeout" of kind
// deadline when time runs out; kind cancelled after cancel.cancel()).
Result<TcpSocket> dialTCP(const std::string& host, int port, Clock::duration timeout, DialCancel& cancel);

// What one copy direction tells its connection while it runs. The caller
// owns it; it outlives the copy.
struct CopyWatch {
    // Bytes written to the destination so far, added at every write.
    std::atomic<std::int64_t> delivered{0};
    // A write that moves nothing for this long (the destination takes no
    // byte) asks onStall, on the copying thread, whether to wait on: true
    // waits another stallAfter, false ends the copy. Without onStall the copy
    // waits on.
    Clock::duration stallAfter = std::chrono::seconds(15);
    std::function<bool()> onStall;
};

// Copies from `from` to `to` until from's data ends, either side fails or
// watch.onStall gives up, adding each chunk to counter as soon as it is read
// (no lock per chunk). Then closes to's sending direction, so the far side
// sees the end of the data while the other direction can go on. Returns the
// bytes copied.
std::int64_t copyStream(TcpSocket& from, TcpSocket& to, std::atomic<std::int64_t>& counter, CopyWatch& watch);

// "host:port", with the host in brackets when it holds a colon.
std::string joinHostPort(const std::string& host, int port);

}  // namespace wendaro::platform
