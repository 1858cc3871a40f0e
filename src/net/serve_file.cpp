#include "net/serve_file.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
#include "net/byte_ranges.h"
#include "net/http_date.h"
#include "net/http_lex.h"
#include "net/mime_types.h"
#include "net/multipart.h"
#include "net/preconditions.h"
#include "net/sniff.h"

namespace wendaro::net {

namespace chr = std::chrono;

std::string contentDisposition(std::string_view disposition, std::string_view filename) {
    if (!isToken(disposition)) return {};
    std::string out = toLowerASCII(disposition) + "; filename";
    bool needsEncoding = std::any_of(filename.begin(), filename.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < ' ' || c > '~') && c != '\t';
    });
    if (needsEncoding) {
        out += "*=utf-8''";
        for (char ch : filename) {
            auto c = static_cast<unsigned char>(ch);
            if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
                appendPercentEscape(out, c);
            } else {
                out += ch;
            }
        }
        return out;
    }
    out += '=';
    if (isToken(filename)) return out + std::string(filename);
    out += '"';
    for (char c : filename) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// ---------------------------------------------------------------- serving

namespace {

bool isZeroTime(SystemTime t) { return t.time_since_epoch().count() == 0; }

void writeNotModified(ResponseWriter& w) {
    auto& h = w.header();
    h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Content-Encoding");
    if (!h.get("Etag").empty()) h.remove("Last-Modified");
    w.writeHeader(304);
}

void serveError(ResponseWriter& w, std::string_view msg, int status) {
    auto& h = w.header();
    h.remove("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(msg);
    body += '\n';
    (void)w.write(body);  // a failed write means the client left
}

constexpr std::size_t copyChunk = 1 << 20;

// Copies n bytes of content to w; false when a read or write fails or the
// content ends early.
bool copyN(ReadSeeker& content, std::int64_t n, std::vector<char>& buf,
           const std::function<Status(std::string_view)>& out) {
    while (n > 0) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(buf.size())));
        auto r = content.read(buf.data(), want);
        if (!r || *r == 0) return false;
        if (!out(std::string_view(buf.data(), *r))) return false;
        n -= static_cast<std::int64_t>(*r);
    }
    return true;
}

std::string fileExtension(std::string_view name) {
    for (std::size_t i = name.size(); i > 0; --i) {
        char c = name[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') return std::string(name.substr(i - 1));
    }
    return {};
}

// Copies length bytes from offset of the content, positioned there already,
// to the response; false when that fails.
using CopyRange = std::function<bool(std::int64_t offset, std::int64_t length)>;

void serve(Request& req, ResponseWriter& w, const std::string& name, SystemTime modTime, std::int64_t size,
           ReadSeeker& content, const CopyRange& copy) {
    auto& h = w.header();
    if (!isZeroTime(modTime)) h.set("Last-Modified", httpDate(modTime));
    auto pre = evaluatePreconditions(req, h.get("Etag"), modTime);
    switch (pre.outcome) {
        case Preconditions::Outcome::proceed: break;
        case Preconditions::Outcome::notModified: return writeNotModified(w);
        case Preconditions::Outcome::failed: return w.writeHeader(412);
    }

    std::string ctype;
    if (!h.has("Content-Type")) {
        ctype = mimeTypeByExtension(fileExtension(name));
        if (ctype.empty()) {
            char head[512];
            std::size_t n = 0;
            while (n < sizeof head) {
                auto r = content.read(head + n, sizeof head - n);
                if (!r || *r == 0) break;
                n += *r;
            }
            ctype = detectContentType(std::string_view(head, n));
            if (!content.seek(0)) return serveError(w, "seeker can't seek", 500);
        }
        h.set("Content-Type", ctype);
    } else {
        ctype = h.get("Content-Type");
    }
    if (size < 0) return serveError(w, "negative content size computed", 500);

    std::vector<ByteRange> ranges;
    switch (parseByteRanges(pre.range, size, ranges)) {
        case RangeParse::ok: break;
        case RangeParse::noOverlap:
            // Clients that put a Range on every request still get an empty
            // file, not an error.
            if (size == 0) break;
            h.set("Content-Range", "bytes */" + std::to_string(size));
            return serveError(w, "invalid range: failed to overlap", 416);
        case RangeParse::invalid: return serveError(w, "invalid range", 416);
    }
    std::int64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // More bytes than the content holds: an attack or a confused client;
    // serve the whole content once instead.
    if (sum > size) ranges.clear();

    int code = 200;
    std::int64_t sendSize = size;
    std::optional<MultipartWriter> parts;
    auto partHeader = [&](const ByteRange& r) {
        return std::vector<std::pair<std::string, std::string>>{{"Content-Range", r.contentRange(size)},
                                                                {"Content-Type", ctype}};
    };
    if (ranges.size() == 1) {
        if (auto st = content.seek(ranges[0].start); !st) return serveError(w, st.error().message(), 416);
        sendSize = ranges[0].length;
        code = 206;
        h.set("Content-Range", ranges[0].contentRange(size));
    } else if (ranges.size() > 1) {
        auto mw = MultipartWriter::create([&w](std::string_view s) { return w.write(s); });
        if (!mw) return serveError(w, mw.error().message(), 500);
        // The length of the framing, from a dry run of the same writer.
        std::int64_t framing = 0;
        MultipartWriter counter([&framing](std::string_view s) -> Status {
            framing += static_cast<std::int64_t>(s.size());
            return {};
        }, mw->boundary());
        for (const auto& r : ranges) (void)counter.createPart(partHeader(r));
        (void)counter.close();
        sendSize = framing + sum;
        code = 206;
        h.set("Content-Type", "multipart/byteranges; boundary=" + mw->boundary());
        parts.emplace(std::move(*mw));
    }
    h.set("Accept-Ranges", "bytes");
    // With a Content-Encoding the handler knows the encoded length, not us.
    if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(sendSize));
    w.writeHeader(code);
    if (req.method == "HEAD") return;

    if (!parts) {
        copy(ranges.empty() ? 0 : ranges[0].start, sendSize);
        return;
    }
    // The parts' content goes to the response between the framing the
    // multipart writer emits.
    for (const auto& r : ranges) {
        if (!parts->createPart(partHeader(r)) || !content.seek(r.start)) return;
        if (!copy(r.start, r.length)) return;
    }
    (void)parts->close();
}

}  // namespace

void serveContent(Request& req, ResponseWriter& w, const std::string& name, SystemTime modTime, std::int64_t size,
                  ReadSeeker& content) {
    std::vector<char> buf;
    serve(req, w, name, modTime, size, content, [&](std::int64_t, std::int64_t length) {
        if (buf.empty())
            buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(size, 1),
                                                                       static_cast<std::int64_t>(copyChunk))));
        return copyN(content, length, buf, [&w](std::string_view s) { return w.write(s); });
    });
}

void serveContent(Request& req, ResponseWriter& w, const std::string& name, SystemTime modTime, std::int64_t size,
                  SeekableFile& file) {
    serve(req, w, name, modTime, size, file, [&](std::int64_t offset, std::int64_t length) {
        return static_cast<bool>(
            w.sendFile(file, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)));
    });
}

void serveFile(Request& req, ResponseWriter& w, const std::string& path) {
    std::error_code ec;
    auto p = fsPath(path);
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::is_regular_file(st)) {
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return serveError(w, "404 page not found", 404);
        return serveError(w, "500 Internal Server Error", 500);
    }
    auto f = SeekableFile::open(path);
    if (!f) {
        if (f.error().is(ErrorKind::permission)) return serveError(w, "403 Forbidden", 403);
        return serveError(w, "500 Internal Server Error", 500);
    }
    auto size = std::filesystem::file_size(p, ec);
    if (ec) return serveError(w, "500 Internal Server Error", 500);
    SystemTime mod{};
    if (auto ft = std::filesystem::last_write_time(p, ec); !ec)
        mod = chr::time_point_cast<SystemTime::duration>(chr::file_clock::to_sys(ft));
    serveContent(req, w, utf8Path(p.filename()), mod, static_cast<std::int64_t>(size), *f);
}

}  // namespace wendaro::net
