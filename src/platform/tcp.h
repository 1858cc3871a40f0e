// Native TCP sockets: the calls on a socket handle that the tunnels and the
// HTTP connections of net/ share, a loopback listener, and the one dial with
// a Context. Implementations: posix/tcp.cpp and win32/tcp.cpp; the dial
// itself is tcp.cpp, over the steps each OS takes (dial_steps.h). No OS type
// appears here: handles travel as integers.
//
// Threads: one thread may block in a call on a socket while another calls
// abortSocket() (TcpSocket::abort(), TcpListener::interrupt()) to wake it. A
// socket is closed only by its owner, after every thread using it has let
// go, so a handle number is never reused under a blocked call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace wendaro::platform {

// A socket as the system knows it: a descriptor on POSIX, a SOCKET on
// Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// ------------------------------------------------- calls on any socket handle
// For whoever owns the handle (a TcpSocket, or an Asio socket in net/); none
// of them closes it.

// Ends the connection in both directions and wakes any call blocked on it
// (shutdown, and on Windows the cancelling of its pending I/O); later reads
// see the end of data, later writes fail. Any thread.
void abortSocket(SocketHandle s) noexcept;
// Closes the sending direction: the far side reads the end of the data,
// while this side can still read.
void shutdownSending(SocketHandle s) noexcept;
// One send: the bytes sent, or -1 with error set to the system's code. A
// peer that has gone never raises SIGPIPE.
std::ptrdiff_t sendSome(SocketHandle s, const char* data, std::size_t n, int& error) noexcept;
// One receive: the bytes received, 0 at the end of the data, or -1 with
// error set to the system's code.
std::ptrdiff_t receiveSome(SocketHandle s, char* buf, std::size_t n, int& error) noexcept;
// Sends small writes at once instead of gathering them (Nagle off).
void setNoDelay(SocketHandle s) noexcept;
// TCP keep-alive on; where the system lets a socket choose, the first probe
// follows `idle` of silence and the next ones come as often.
void setKeepAlive(SocketHandle s, std::chrono::seconds idle) noexcept;
// Has every blocking receive on s give up after `wait` without data, with
// the error wouldBlock() tells, where the system leaves the socket usable
// after that (POSIX SO_RCVTIMEO); false where it does not (Windows, where
// a timed-out socket is in an unknown state). Asio's blocking reads wait
// on by themselves when a receive gives up so.
bool setReceiveTimeout(SocketHandle s, std::chrono::milliseconds wait) noexcept;
// Whether a send or receive error code means only that a socket in
// non-blocking mode had nothing to do yet, or a receive timed out (EAGAIN,
// WSAEWOULDBLOCK).
bool wouldBlock(int error) noexcept;
// While corked, a socket holds back partial segments, so that many small
// sends leave in full ones; uncorking sends what is held at once. Where the
// system has no such option (Windows) both do nothing.
void setCorked(SocketHandle s, bool corked) noexcept;
// Corks a socket for its lifetime.
class Cork {
public:
    explicit Cork(SocketHandle s) : s_(s) { setCorked(s_, true); }
    ~Cork() { setCorked(s_, false); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

private:
    SocketHandle s_;
};
// What a listening socket needs before bind: its port taken back at once by
// a restarted listener while connections of the last one linger (POSIX
// SO_REUSEADDR), yet never shared with another socket (Windows
// SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let a second process
// bind the same port).
void setListenerAddressOptions(SocketHandle s) noexcept;

// What a look at a socket without reading from it shows.
enum class SocketState {
    quiet,     // nothing arrived within the wait
    readable,  // bytes are waiting
    gone,      // the far side closed or reset the connection
};
struct SocketLook {
    SocketState state = SocketState::quiet;
    unsigned char first = 0;  // the first waiting byte, when readable and hangUpOnly
};
// Waits up to `wait` for the socket to become readable and peeks at it;
// consumes nothing, never blocks past the wait. hangUpOnly is for a peer
// that announces its leaving with bytes (a TLS alert, a moment before its
// hang-up): the wait is then for the hang-up alone where the system can
// wait for that (Linux), a hang-up beside waiting bytes counts as gone, and
// the first waiting byte is reported for the caller to tell an alert from
// data.
SocketLook lookAtSocket(SocketHandle s, std::chrono::milliseconds wait, bool hangUpOnly) noexcept;
// Waits up to `wait` for the socket to become readable: bytes, the far
// side's end of data or a reset; consumes nothing. One call, for a thread
// that reads the socket next either way.
bool awaitReadable(SocketHandle s, std::chrono::milliseconds wait) noexcept;

// A socket error code in Go's words ("connection refused", "i/o timeout",
// "connection reset by peer"), so that messages read the same whichever side
// produced them; others as the system words them, in goErrorWords.
std::string socketErrorText(int code);
// A system's message as Go words errors: the first letter in lower case
// (unless the word is an acronym), no trailing full stop or line break.
std::string goErrorWords(std::string message);

// ----------------------------------------------------------------- sockets

class TcpSocket {
public:
    TcpSocket() = default;
    explicit TcpSocket(SocketHandle handle) : h_(handle) {}
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& o) noexcept : h_(std::exchange(o.h_, kNoSocket)) {}
    TcpSocket& operator=(TcpSocket&& o) noexcept;
    ~TcpSocket();

    bool valid() const { return h_ != kNoSocket; }
    SocketHandle native() const { return h_; }
    // Gives up ownership: the handle is no longer closed by this object.
    SocketHandle release() { return std::exchange(h_, kNoSocket); }
    // Whether the socket is of the IPv6 family.
    bool isIPv6() const;

    // Blocks until data arrives; 0 at the end of the data.
    Result<std::size_t> read(char* buf, std::size_t n);
    // Sends all of data.
    Status writeAll(std::string_view data);

    // So that a forwarded request-reply exchange pays no added delay.
    void setNoDelay() { platform::setNoDelay(h_); }
    void shutdownSend() {
        if (valid()) shutdownSending(h_);
    }
    // True when the far side has closed its sending direction: its end of
    // data has arrived, perhaps behind bytes not read yet. False when the
    // system cannot tell (Windows before 10 version 1703). Does not block.
    bool peerClosedSending() const;
    // Any thread; see abortSocket.
    void abort() { abortSocket(h_); }

private:
    SocketHandle h_ = kNoSocket;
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
    std::atomic<SocketHandle> h_{kNoSocket};
    int port_ = 0;
};

// Resolves host and connects to the first of its addresses that answers,
// within timeout and the Context's deadline, whichever comes first; the
// Context's end cuts the look-up or the connection attempt short. The
// socket comes back blocking. Fails in Go's words: "dial tcp: lookup
// <host>: <cause>" (of the kind notFound when the name does not exist),
// "dial tcp <address>:<port>: connect: <cause>", "... i/o timeout" (of the
// kind deadline) when the time-out passes, and with the Context's own error
// once the Context has ended.
Result<TcpSocket> dialTcp(const ContextPtr& ctx, const std::string& host, int port, Clock::duration timeout);

// "host:port", with the host in brackets when it holds a colon.
std::string joinHostPort(const std::string& host, int port);

}  // namespace wendaro::platform
