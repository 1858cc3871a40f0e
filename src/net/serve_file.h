// Serving files over HTTP: byte ranges, conditional requests on the
// modification time, content types from the name or sniffed from the data,
// and the Content-Disposition value for downloads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"
#include "net/http.h"

namespace wendaro::net {

// A byte source that can be repositioned, for serving ranges.
class ReadSeeker {
public:
    virtual ~ReadSeeker() = default;
    // Returns 0 at the end of the content.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // Moves to offset bytes from the start.
    virtual Status seek(std::int64_t offset) = 0;
};

// A file opened for positioned reading (64-bit offsets on both targets).
class SeekableFile : public ReadSeeker {
public:
    // errnoOut, when given, receives the error number of a failed open.
    static Result<SeekableFile> open(const std::string& path, int* errnoOut = nullptr);
    SeekableFile(SeekableFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
    SeekableFile& operator=(SeekableFile&& o) noexcept;
    ~SeekableFile() override;
    Result<std::size_t> read(char* buf, std::size_t n) override;
    Status seek(std::int64_t offset) override;
private:
    explicit SeekableFile(std::FILE* f) : f_(f) {}
    std::FILE* f_ = nullptr;
};

// Answers req from content of the given size: Accept-Ranges, Last-Modified
// (unless modTime is the zero time or the Unix epoch), If-Match,
// If-Unmodified-Since, If-None-Match and If-Modified-Since (304/412),
// If-Range, one range (206 with Content-Range) or several (206
// multipart/byteranges), unsatisfiable ranges (416 "Content-Range: bytes
// */size"), HEAD without a body. Content-Type, unless the handler set one,
// comes from the extension of name, else from sniffing the first 512 bytes.
// No ETag is sent; one the handler set is used by the If-* checks. The body
// is copied in 1 MiB reads; a failing read or write ends the response early.
void serveContent(Request& req, ResponseWriter& w, const std::string& name, SystemTime modTime, std::int64_t size,
                  ReadSeeker& content);

// Serves a regular file with serveContent, taking size and modification time
// from the file system: 404 when it does not exist, 403 when it cannot be
// opened for lack of permission, 500 otherwise.
void serveFile(Request& req, ResponseWriter& w, const std::string& path);

// The WHATWG MIME sniffing algorithm on at most the first 512 bytes;
// "application/octet-stream" when nothing matches.
std::string detectContentType(std::string_view data);

// The type for an extension such as ".pdf" (the dot is optional; letter case
// is ignored); "" when unknown. Text types carry "; charset=utf-8".
std::string mimeTypeByExtension(std::string_view ext);

// "attachment; filename=..." in the form mime.FormatMediaType would choose:
// a bare token when possible, a quoted string for printable ASCII, and
// filename*=utf-8''<percent-encoded> when the name holds other bytes.
std::string contentDisposition(std::string_view disposition, std::string_view filename);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(SystemTime t);
// Accepts IMF-fixdate, the obsolete RFC 850 form and asctime's.
std::optional<SystemTime> parseHTTPDate(std::string_view s);

}  // namespace wendaro::net
