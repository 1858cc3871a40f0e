// Private to net/: the HTTP server's request body.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "net/http.h"
#include "net/http_wire.h"

namespace wendaro::net::detail {

class Conn;
class Writer;

// A request's body as the handler pulls it: Content-Length or chunked,
// read straight from the connection's Wire. The first read answers Expect:
// 100-continue; reaching the end starts the watch for the client leaving.
// One per request, used by the connection thread only.
class ServerBody final : public BodyReader {
public:
    ServerBody(Conn& c, ContextPtr ctx, bool chunked, std::uint64_t length, bool expectContinue, std::size_t maxTrailer)
        : c_(c), ctx_(std::move(ctx)), chunked_(chunked), left_(length), expect_(expectContinue), dec_(maxTrailer) {
        eof_ = !chunked && length == 0;
    }
    Result<std::size_t> read(char* p, std::size_t n) override;

    Writer* writer = nullptr;
    bool watchAtEnd = true;  // false once the handler has returned
    bool eof() const { return eof_; }
    bool failed() const { return failed_; }
    // The body's framing was broken (not the connection).
    bool malformed() const { return failed_ && err_.is(ErrorKind::invalidInput); }
    // Consumes the rest of a Content-Length body when it has already arrived
    // with the header; true when the body has then been read to its end.
    bool discardBuffered();

private:
    std::unexpected<Error> failWith(Error e);
    void reachedEnd();

    Conn& c_;
    ContextPtr ctx_;
    bool chunked_;
    std::uint64_t left_;
    bool expect_;
    bool sent100_ = false;
    bool eof_ = false;
    bool failed_ = false;
    Error err_;
    ChunkedDecoder dec_;
};

}  // namespace wendaro::net::detail
