// Private to net/: buffered blocking socket I/O shared by the HTTP server and
// client, chunked decoding, and the helpers both sides need.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timer.h"
#include "net/http.h"
#include "platform/kernel_copy.h"
#include "platform/tcp.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace wendaro::net {

std::string escapePathKeepSlashes(std::string_view s);

namespace detail {

class TlsClientContext;

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What Wire::spliceTo moved: bytes taken from the source and bytes delivered
// to the destination (they differ only after a failure), with the error of
// the side that failed.
struct Spliced {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    error_code inError;
    error_code outError;
};

// Socket error texts as Go words them ("connection refused", "EOF"), so that
// messages read the same whichever side produced them.
std::string errorText(const error_code& ec);

// "host:port", with IPv6 addresses in brackets.
std::string endpointText(const tcp::endpoint& ep);

// What a look at a socket without reading from it shows.
enum class PeerProbe {
    quiet,     // nothing arrived within the wait
    readable,  // bytes are waiting (the peer's next request or reply)
    gone,      // the peer closed or reset the connection
};

// A blocking socket with a read buffer, in plain TCP or, after startTls(),
// in TLS. Large reads bypass the buffer and go straight into the caller's
// memory. Each socket operation is bounded by the I/O time-out when one is
// set (the socket is shut down when it expires).
// Owned by one thread. shutdownBoth() and probePeer() may be called from any
// other thread until close(): they use only the native handle, never the Asio
// socket object or the TLS state, which are not safe for concurrent use.
class Wire {
public:
    static constexpr std::size_t kBufSize = 64 * 1024;

    explicit Wire(tcp::socket sock);
    ~Wire();

    // Starts TLS on the connection, before any other byte is read or written
    // on it; every later read and write goes through it. The client side
    // sends host for SNI (unless it is an IP address) and verifies the
    // server's certificate chain and that the certificate names host (an IP
    // address is matched against the certificate's IP addresses). The
    // handshake is bounded by deadline, when the socket is shut down; the
    // error is then of the kind deadline. A refused certificate fails with
    // the kind peer and OpenSSL's reason. After a failure the wire is unfit
    // for use and is to be closed. The client resumes the last session it
    // got from host at port when the server still takes it.
    Status startTls(const TlsServerContext& tls, Clock::time_point deadline);
    Status startTls(const TlsClientContext& tls, const std::string& host, const std::string& port,
                    Clock::time_point deadline);
    // Whether the connection speaks TLS: its bytes cannot go to the socket
    // directly (as sendfile would send them).
    bool isTls() const { return tls_ != nullptr; }
    // Bytes received and not handed out yet: in the read buffer, or taken
    // from the socket by TLS and not yet read.
    bool hasPending() const;
    // What arrived on a connection idle between requests, without waiting:
    // bytes to read (readable), nothing (quiet), or the peer's end, a reset
    // or a broken connection (gone). In TLS the records that arrived are
    // processed first: what a peer sends besides its messages (session
    // tickets, a key update) is nothing to read, and a close_notify alert is
    // an end.
    PeerProbe settleIdle();
    // Whether an idle client connection can carry the next request: the
    // server has not closed it and sent nothing unasked.
    bool idleUsable() { return settleIdle() == PeerProbe::quiet; }

    // The transport for the TCP options and waits; reading or writing it
    // directly would bypass TLS.
    tcp::socket& socket() { return sock_; }
    // The native socket; kNoSocket once closed. Any thread.
    platform::SocketHandle native() const { return native_.load(); }
    beast::flat_buffer& buffer() { return buf_; }
    void setIoTimeout(std::chrono::milliseconds t) { ioTimeout_ = t; }

    // Buffered bytes first, then the socket. Returns 0 only with ec set.
    std::size_t readSome(char* p, std::size_t n, error_code& ec);
    // Reads more bytes from the socket into the buffer.
    std::size_t fill(error_code& ec);
    // One receive on a plain socket into the buffer, as the socket's own
    // receive time-out (platform::setReceiveTimeout) bounds it: readable
    // (bytes came), quiet (the time-out passed), gone (the end of data or an
    // error).
    PeerProbe fillWithinTimeout();
    // A line without its CRLF; ec = message_size when it exceeds max bytes.
    bool readLine(std::string& line, std::size_t max, error_code& ec);
    void write(const std::vector<asio::const_buffer>& bufs, error_code& ec);
    void write(std::string_view s, error_code& ec);
    // Sends length bytes of file from offset on a plain TCP socket only
    // (platform::sendFile), each step bounded by the I/O time-out. A file
    // that ends early fails with eof.
    void sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length, error_code& ec);
    // Moves length bytes from this plain TCP socket to `to` (plain TCP as
    // well) inside the kernel with splice; each step is bounded by the I/O
    // time-out of the side it waits for. Nothing may be left in this wire's
    // read buffer (hasPending() false). A source that ends early fails with
    // eof.
    Spliced spliceTo(Wire& to, std::uint64_t length, platform::KernelSplice& splice);

    // Beast's SyncReadStream, for reading a header into buffer(): one read
    // from the transport (through TLS when it is on), neither buffered nor
    // bounded by the I/O time-out.
    template <class Buffers>
    std::size_t read_some(const Buffers& bufs, error_code& ec);
    template <class Buffers>
    std::size_t read_some(const Buffers& bufs);

    void shutdownBoth() noexcept;
    // Ends our side of the stream; in TLS first with a close_notify alert,
    // which makes this one for the owning thread only.
    void shutdownSend() noexcept;
    // Waits up to `wait` for the socket to become readable and peeks at it;
    // consumes nothing. In TLS a leaving peer's alert arrives just before its
    // hang-up, so the wait is for the hang-up (bytes waiting are only looked
    // at after it), and a waiting alert record also counts as leaving.
    PeerProbe probePeer(std::chrono::milliseconds wait) const noexcept;
    void close() noexcept;

    struct Tls;

private:
    class Bound;

    template <class Op>
    std::size_t timed(Op op, error_code& ec);
    Status attachTls(ssl_ctx_st* ctx);
    Status handshake(bool client, const std::string& host, Clock::time_point deadline);
    Status clientHandshake(const TlsClientContext& tls, const std::string& host, const std::string& port,
                           Clock::time_point deadline);
    std::size_t tlsRead(char* p, std::size_t n, error_code& ec);
    void tlsWrite(const std::vector<asio::const_buffer>& bufs, error_code& ec);
    error_code tlsError(int ret);

    tcp::socket sock_;
    std::atomic<platform::SocketHandle> native_;  // kNoSocket once closed
    beast::flat_buffer buf_;
    std::chrono::milliseconds ioTimeout_{0};
    std::unique_ptr<Tls> tls_;
    std::atomic<bool> tlsOn_{false};  // tls_ is set; for probePeer on other threads
    // The I/O time-out of the call in progress; one per connection rather
    // than a timer entry per call. Last, so that it is gone before the
    // socket it shuts down.
    timer::Deadline ioDeadline_{[this] { shutdownBoth(); }};
};

template <class Buffers>
std::size_t Wire::read_some(const Buffers& bufs, error_code& ec) {
    if (!tls_) return sock_.read_some(bufs, ec);
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
        asio::mutable_buffer b(*it);
        if (b.size() > 0) return tlsRead(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
}

template <class Buffers>
std::size_t Wire::read_some(const Buffers& bufs) {
    error_code ec;
    std::size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
}

// One blocking socket call bounded by the I/O time-out: its expiry shuts the
// socket down, which ends the call, and the call's error becomes timed_out.
template <class Op>
std::size_t Wire::timed(Op op, error_code& ec) {
    if (ioTimeout_.count() <= 0) return op(ec);
    timer::Armed armed(ioDeadline_, Clock::now() + ioTimeout_);
    std::size_t n = op(ec);
    if (armed.reset()) ec = asio::error::timed_out;
    return n;
}

// A body whose bytes the server may move from socket to socket in the
// kernel: the client's response body when it arrives on plain TCP with a
// known length. Its owner reads it with read() as well.
class SpliceSource {
public:
    // The wire the rest of the body comes from and how many bytes are left
    // (bytes already in the wire's buffer included); nullptr when the body
    // cannot be moved in the kernel (any more).
    virtual Wire* spliceWire(std::uint64_t& left) = 0;
    // Records that n bytes were taken from the wire; with error the body
    // fails as a read would have.
    virtual Status spliced(std::uint64_t n, const error_code& error) = 0;

protected:
    ~SpliceSource() = default;
};

// Decodes a chunked body from a Wire. Chunk-size lines and trailers are
// bounded; trailers are read and dropped. Broken framing fails with the kind
// invalidInput, a failing socket with its own error.
class ChunkedDecoder {
public:
    explicit ChunkedDecoder(std::size_t maxTrailerBytes) : maxTrailer_(maxTrailerBytes) {}
    // Like Wire::readSome; 0 with no error at the end of the body.
    Result<std::size_t> read(Wire& wire, char* p, std::size_t n);
    bool done() const { return done_; }
private:
    std::uint64_t left_ = 0;
    bool first_ = true;
    bool done_ = false;
    std::size_t maxTrailer_;
};

// Reads whole-message errors in Go's words: EOF mid-body is "unexpected EOF".
Error bodyError(const error_code& ec);

// Writes a chunk header ("1a2b\r\n") into buf; returns its length.
std::size_t chunkHeader(char (&buf)[24], std::size_t n);

}  // namespace detail
}  // namespace wendaro::net
