// Serving files over HTTP: the response for a whole file or its byte ranges,
// and the Content-Disposition value for downloads. The pieces it is built
// from live beside it: seekable_file.h, preconditions.h, byte_ranges.h,
// mime_types.h, sniff.h and http_date.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/timefmt.h"
#include "net/http.h"
#include "net/seekable_file.h"

namespace wendaro::net {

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
// The same for a file: its bytes go out through ResponseWriter::sendFile.
void serveContent(Request& req, ResponseWriter& w, const std::string& name, SystemTime modTime, std::int64_t size,
                  SeekableFile& file);

// Serves a regular file with serveContent, taking size and modification time
// from the file system: 404 when it does not exist, 403 when it cannot be
// opened for lack of permission, 500 otherwise.
void serveFile(Request& req, ResponseWriter& w, const std::string& path);

// "attachment; filename=..." in the form mime.FormatMediaType would choose:
// a bare token when possible, a quoted string for printable ASCII, and
// filename*=utf-8''<percent-encoded> when the name holds other bytes.
std::string contentDisposition(std::string_view disposition, std::string_view filename);

}  // namespace wendaro::net
