// Private to net/: the HTTP server's response writer. It gathers a handler's
// small writes, holds back the first few KiB so that a short body gets a
// Content-Length, chunks a body of unknown length, and sends large file and
// proxied bodies in the kernel where it can. One per request, used by the
// connection thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/http_wire.h"

namespace wendaro::net::detail {

class Conn;

// Small writes are gathered up to this size before they go out.
inline constexpr std::size_t kOutMax = 16 * 1024;

// "OK" for 200; empty for a status without a standard reason.
std::string_view reasonPhrase(int status);

class Writer final : public ResponseWriter {
public:
    // Takes over the connection's output buffer for this response.
    Writer(Conn& c, ContextPtr ctx, bool head, bool http10, bool clientClose);

    Headers& header() override { return hdr_; }
    bool headerWritten() const override { return wroteHeader_; }
    bool committed() const { return committed_; }
    bool complete() const { return complete_; }
    bool closeAfter() const { return close_; }

    void writeHeader(int status) override;
    Status write(std::string_view data) override;
    Status flush() override;

    // ---- file bodies
    // A plain TCP connection gets large file bodies straight from the file
    // (platform::sendFile: from the kernel where the system can, without
    // passing through user memory). Small ones, HEAD and TLS connections
    // take the buffered copy through write().
    Status sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length) override;

    // ---- proxied bodies
    // Where the system can, a large client response body on plain TCP goes
    // to a plain TCP connection inside the kernel (splice); what the client
    // had already read into its buffer with the header goes first, the
    // ordinary way.
    BodyCopy copyBody(BodyReader& body) override;

    // Completes the response once the handler has returned.
    void finish(bool close);

    // The interim response for Expect: 100-continue; only before the real one.
    Status sendContinue();

private:
    void commit(bool final);
    void sendBody(std::string_view data);
    void sendOut();
    void writeFailed(const error_code& ec);

    Conn& c_;
    ContextPtr ctx_;
    bool head_;
    bool http10_;
    bool close_;
    Headers hdr_;
    Headers sent_;  // the header as it was when writeHeader ran
    int status_ = 200;
    bool wroteHeader_ = false;
    bool committed_ = false;
    bool chunked_ = false;
    bool failed_ = false;
    bool complete_ = false;
    Error err_;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    std::string pre_;
    std::string& out_;  // the connection's, kept from one response to the next
};

}  // namespace wendaro::net::detail
