// HTTP/1.1 server and client on blocking sockets: a thread per request being
// served, none for a connection waiting for one, and explicit deadlines. Handlers see Request and ResponseWriter only; no socket
// type leaks out of net/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/context.h"
#include "net/tls.h"

namespace wendaro::net {

class SeekableFile;

// Case-insensitive header names, values kept in arrival order.
class Headers {
public:
    std::string get(std::string_view name) const;  // first value or ""
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string_view name, std::string value);  // replaces all values
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// What readAll fails with past its limit.
inline constexpr std::string_view kBodyTooLarge = "body too large";

// A pull-based byte source. read() returns 0 at the end of the body.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // Reads to the end; fails with kBodyTooLarge past limit bytes.
    Result<std::string> readAll(std::size_t limit);
    // Reads at most limit bytes; the rest is left unread.
    Result<std::string> readUpTo(std::size_t limit);
};

// ---------------------------------------------------------------- server side

// What ResponseWriter::copyBody did: the bytes written, and the error of the
// side that failed, if one did.
struct BodyCopy {
    std::uint64_t bytes = 0;
    Status source;  // reading the body failed (or it ended before its length)
    Status sink;    // writing the response failed
};

struct Request {
    std::string method;
    std::string target;    // as sent: path plus "?" query
    std::string path;      // decoded path
    std::string rawQuery;  // without the "?"
    Headers headers;
    std::int64_t contentLength = -1;  // -1 when unknown (chunked) or absent
    std::string remoteAddr;           // host:port of the client
    ContextPtr ctx;                   // cancelled when the client leaves or the server stops
    BodyReader* body = nullptr;       // never null inside a handler

    // First value of a query parameter, URL-decoded; "" when absent.
    std::string query(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual Headers& header() = 0;
    // Sends the status line and headers; later calls are ignored. Without a
    // Content-Length header the body is chunked.
    virtual void writeHeader(int status) = 0;
    // Writes body bytes (sending a 200 header first if none was sent).
    virtual Status write(std::string_view data) = 0;
    // Pushes everything written so far to the client.
    virtual Status flush() = 0;
    virtual bool headerWritten() const = 0;
    // Writes length bytes of file from offset, as write() would; the file's
    // position is left wherever it ends. Fails with "unexpected EOF" when the
    // file ends first. This copy reads 1 MiB at a time; the server hands plain
    // TCP connections to the kernel instead.
    virtual Status sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length);
    // Writes the rest of body until it ends or either side fails, flushing
    // each piece as it arrives so that a stream flows (a proxy's reply). This
    // copy goes through a 1 MiB buffer; on Linux the server moves a client
    // response body that arrives on plain TCP with a known length to a plain
    // TCP connection inside the kernel (splice), never through user memory.
    virtual BodyCopy copyBody(BodyReader& body);
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Reads through to `source` and tells `counted` how many bytes each read
// brought, for the progress of a transfer. Both outlive the reader.
class CountingReader final : public BodyReader {
public:
    CountingReader(BodyReader& source, std::function<void(std::size_t)> counted)
        : source_(source), counted_(std::move(counted)) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        auto r = source_.read(buf, n);
        if (r && *r > 0) counted_(*r);
        return r;
    }

private:
    BodyReader& source_;
    std::function<void(std::size_t)> counted_;
};

// Writes a plain-text reply: "text/plain; charset=utf-8", status, body.
void writeText(ResponseWriter& w, int status, std::string_view body);

// Answers a request whose method its route does not take: a 405 reply in the
// words of the API the router serves. `allowed` is the one method the route
// takes.
using MethodRefusal = std::function<void(ResponseWriter& w, std::string_view allowed)>;

// Exact-path routing. Paths not in clean form are redirected (301) to their
// clean form; unknown paths get 404 "404 page not found\n". A route takes
// every method or exactly one; a request with any other (HEAD on a GET route
// too) goes to the router's refusal instead of the handler.
class Router {
public:
    // A wrong method gets 405 "405 method not allowed\n" with an Allow header.
    Router();
    explicit Router(MethodRefusal refuse) : refuse_(std::move(refuse)) {}
    // A route for every method.
    void handle(std::string path, Handler handler) { handle(std::move(path), "", std::move(handler)); }
    // A route for one method ("GET", "POST", ...); empty: for every method.
    void handle(std::string path, std::string method, Handler handler);
    void serve(Request& req, ResponseWriter& w) const;
    Handler handler() const;  // a copy of the router as a Handler
    // Each routed path with its method ("" for every method), in path order.
    std::vector<std::pair<std::string, std::string>> routes() const;

private:
    struct Route {
        std::string method;
        Handler handler;
    };
    MethodRefusal refuse_;
    std::map<std::string, Route, std::less<>> routes_;
};

// The lexically cleaned form of a URL path (no "//", "." or ".." segments).
std::string cleanPath(std::string_view path);

// A bound, listening TCP socket.
class Listener {
public:
    static Result<Listener> listen(const std::string& hostPort);
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();
    std::string address() const;  // the bound host:port
    std::uint16_t port() const;
    struct Impl;
private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Server;
};

struct ServerOptions {
    // Limit for reading a request header (and for a new connection's first
    // request to begin).
    std::chrono::milliseconds headerTimeout{15000};
    // Limit for waiting for the next request on a keep-alive connection.
    std::chrono::milliseconds idleTimeout{15000};
    // A request header (request line and fields) larger than this, or with
    // more fields, is answered 431 and the connection is closed. Fields are
    // counted as they are parsed, before any is stored. Peers and browsers
    // send a few hundred bytes in about ten fields; 64 KiB holds the largest
    // cookie jars browsers send and keeps what one connection can make the
    // agent hold small.
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxHeaderFields = 100;
    // Open connections, in all and per remote address (IP without port).
    // Each one costs a descriptor, and a thread while it is served (a
    // connection waiting for a request has none). A desktop session usually
    // has 1,024 descriptors in all; 256 connections leave the rest for files,
    // child processes, the outgoing client pool and the other listener. A
    // single address gets a quarter of them, so that one host flooding the
    // port leaves room for everyone else. When a cap is reached, the new
    // connection takes the place of one that is idle between requests (the
    // oldest first), else of one still sending its request header (the one
    // that started it longest ago); connections running a handler, or whose
    // request has arrived, are never closed for it, and a newcomer that has
    // not sent anything yet takes no place that changed hands within the
    // last 100 ms. With nothing to close, the new connection is dropped.
    std::size_t maxConns = 256;
    std::size_t maxConnsPerAddr = 64;
    // Threads serving connections at once: from the moment a connection's
    // request bytes arrive until it waits for the next request (the TLS
    // handshake, the header, the handler, the reply). A connection that
    // turns readable while all are busy waits its turn. As many as maxConns
    // never makes one wait.
    std::size_t maxThreads = 256;
    // Longest a single body read or response write may stall; the connection
    // is closed when it does. Zero means no limit.
    std::chrono::milliseconds ioTimeout{120000};
    // Set: every connection speaks TLS with this certificate (HTTPS); the
    // handshake counts against headerTimeout.
    std::shared_ptr<const TlsServerContext> tls;
};

class Server {
public:
    explicit Server(Handler handler, ServerOptions options = {});
    ~Server();
    // Serves until shutdown(); returns an error only for a failure other than
    // the server having been shut down.
    Status serve(Listener listener);
    // Stops accepting, waits for active requests until shortly before the
    // deadline, then cancels them, shuts every socket down and waits for the
    // connection threads until the deadline. Fails with "context deadline
    // exceeded" when requests were still running. A thread still stuck then
    // (in a call no socket shutdown wakes) is left behind, not waited for, so
    // that the program can always stop on time.
    Status shutdown(Clock::time_point deadline);
    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- client side

struct ClientRequest {
    std::string method = "GET";
    std::string url;  // http:// or https://
    Headers headers;
    std::string body;                          // used when stream is empty
    std::function<Result<std::size_t>(char*, std::size_t)> stream;  // chunked when set
    std::int64_t streamLength = -1;            // known length of stream, if any
};

struct ClientResponse {
    int status = 0;
    std::string reason;
    Headers headers;
    std::int64_t contentLength = -1;
    std::unique_ptr<BodyReader> body;  // reading to the end returns the connection to the pool
};

struct ClientOptions {
    std::chrono::milliseconds connectTimeout{6000};
    std::size_t maxIdle = 64;
    std::size_t maxIdlePerHost = 32;
    std::chrono::seconds idleTimeout{90};
    // Longest a single read or write may stall once connected; zero leaves
    // the bound to the request's Context alone.
    std::chrono::milliseconds ioTimeout{0};
};

// Keep-alive pool; no proxy; no compression. Safe for concurrent use. The
// Context bounds the whole exchange, including reading the body.
class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Result<ClientResponse> send(const ContextPtr& ctx, ClientRequest request);
    struct Impl;
private:
    std::shared_ptr<Impl> impl_;
};

// URL query encoding (application/x-www-form-urlencoded rules).
std::string queryEscape(std::string_view s);
std::string queryUnescape(std::string_view s);
std::string pathEscape(std::string_view s);

}  // namespace wendaro::net
