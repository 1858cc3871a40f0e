// Private to net/: buffered blocking socket I/O shared by the HTTP server and
// client, chunked decoding, and the helpers both sides need.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http.h"

namespace wendaro::net {

std::string escapePathKeepSlashes(std::string_view s);

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

// A blocking socket with a read buffer. Large reads bypass the buffer and go
// straight into the caller's memory. Each socket operation is bounded by the
// I/O time-out when one is set (the socket is shut down when it expires).
// Owned by one thread. shutdown*() and probePeer() may be called from any
// other thread until close(): they use only the native handle, never the Asio
// socket object, which is not safe for concurrent use.
class Wire {
public:
    static constexpr std::size_t kBufSize = 64 * 1024;

    explicit Wire(tcp::socket sock);
    ~Wire();

    tcp::socket& socket() { return sock_; }
    beast::flat_buffer& buffer() { return buf_; }
    void setIoTimeout(std::chrono::milliseconds t) { ioTimeout_ = t; }

    // Buffered bytes first, then the socket. Returns 0 only with ec set.
    std::size_t readSome(char* p, std::size_t n, error_code& ec);
    // Reads more bytes from the socket into the buffer.
    std::size_t fill(error_code& ec);
    // A line without its CRLF; ec = message_size when it exceeds max bytes.
    bool readLine(std::string& line, std::size_t max, error_code& ec);
    void write(const std::vector<asio::const_buffer>& bufs, error_code& ec);
    void write(std::string_view s, error_code& ec);
#ifdef __linux__
    // Sends length bytes of the file fd from offset with sendfile(2), on a
    // plain TCP socket only; the file position is left alone. A file that
    // ends early fails with eof.
    void sendFile(int fd, std::uint64_t offset, std::uint64_t length, error_code& ec);
#endif

    void shutdownBoth() noexcept;
    void shutdownSend() noexcept;
    // Waits up to `wait` for the socket to become readable and peeks at it;
    // consumes nothing.
    PeerProbe probePeer(std::chrono::milliseconds wait) const noexcept;
    void close() noexcept;

private:
#ifdef _WIN32
    using Native = std::uintptr_t;  // SOCKET
#else
    using Native = int;
#endif

    template <class Op>
    std::size_t timed(Op op, error_code& ec);

    tcp::socket sock_;
    std::atomic<Native> native_;  // the invalid handle once closed
    beast::flat_buffer buf_;
    std::chrono::milliseconds ioTimeout_{0};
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
