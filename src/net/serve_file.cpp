#include "net/serve_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
#include "net/multipart.h"

namespace wendaro::net {

namespace chr = std::chrono;

// ---------------------------------------------------------------- file reader

Result<SeekableFile> SeekableFile::open(const std::string& path, int* errnoOut) {
#ifdef _WIN32
    std::FILE* f = _wfopen(fsPath(path).c_str(), L"rbN");  // N: not inherited by children
#else
    std::FILE* f = std::fopen(path.c_str(), "rbe");  // e: close-on-exec
#endif
    if (!f) {
        int err = errno;
        if (errnoOut) *errnoOut = err;
        return fail(pathError("open", path, err));
    }
    // Reads are large; stdio's own buffer would only add a copy.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return SeekableFile(f);
}

SeekableFile& SeekableFile::operator=(SeekableFile&& o) noexcept {
    if (this != &o) {
        if (f_) std::fclose(f_);
        f_ = o.f_;
        o.f_ = nullptr;
    }
    return *this;
}

SeekableFile::~SeekableFile() {
    if (f_) std::fclose(f_);
}

Result<std::size_t> SeekableFile::read(char* buf, std::size_t n) {
    std::size_t k = std::fread(buf, 1, n, f_);
    if (k == 0 && std::ferror(f_)) {
        int err = errno;
        std::clearerr(f_);
        return fail(errnoError("read", err));
    }
    return k;
}

Status SeekableFile::seek(std::int64_t offset) {
    if (offset < 0) return fail("seek: invalid argument");
#ifdef _WIN32
    int rc = _fseeki64(f_, offset, SEEK_SET);
#else
    static_assert(sizeof(off_t) == 8, "64-bit file offsets required");
    int rc = fseeko(f_, static_cast<off_t>(offset), SEEK_SET);
#endif
    if (rc != 0) return fail(errnoError("seek", errno));
    return {};
}

// ---------------------------------------------------------------- dates

namespace {

const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const longDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digits(std::string_view s, int& out) {
    if (s.empty()) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

int monthIndex(std::string_view s) {
    for (int i = 0; i < 12; ++i)
        if (s == monthNames[i]) return i + 1;
    return 0;
}

bool isDayName(std::string_view s, bool longForm) {
    for (int i = 0; i < 7; ++i)
        if (s == (longForm ? longDayNames[i] : dayNames[i])) return true;
    return false;
}

// "15:04:05"
bool parseClock(std::string_view s, int& h, int& m, int& sec) {
    return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), h) && digits(s.substr(3, 2), m) &&
           digits(s.substr(6, 2), sec);
}

std::optional<SystemTime> makeTime(int y, int mon, int d, int h, int m, int s) {
    chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mon)}, chr::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
    return SystemTime(chr::time_point_cast<SystemTime::duration>(chr::sys_days(ymd) + chr::hours(h) + chr::minutes(m) +
                                                                  chr::seconds(s)));
}

}  // namespace

std::string httpDate(SystemTime t) {
    auto secs = chr::floor<chr::seconds>(t);
    auto days = chr::floor<chr::days>(secs);
    chr::year_month_day ymd(days);
    chr::hh_mm_ss hms(secs - days);
    unsigned wd = chr::weekday(days).c_encoding();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", dayNames[wd],
                  static_cast<unsigned>(ymd.day()), monthNames[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

std::optional<SystemTime> parseHTTPDate(std::string_view s) {
    int y, d, h, m, sec;
    // Sun, 06 Nov 1994 08:49:37 GMT
    if (s.size() == 29 && s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
        s.substr(25) == " GMT" && isDayName(s.substr(0, 3), false)) {
        int mon = monthIndex(s.substr(8, 3));
        if (mon && digits(s.substr(5, 2), d) && digits(s.substr(12, 4), y) && parseClock(s.substr(17, 8), h, m, sec))
            return makeTime(y, mon, d, h, m, sec);
        return std::nullopt;
    }
    // Sunday, 06-Nov-94 08:49:37 GMT
    if (auto comma = s.find(", "); comma != std::string_view::npos && isDayName(s.substr(0, comma), true)) {
        auto r = s.substr(comma + 2);
        if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT") return std::nullopt;
        int mon = monthIndex(r.substr(3, 3));
        if (!mon || !digits(r.substr(0, 2), d) || !digits(r.substr(7, 2), y) || !parseClock(r.substr(10, 8), h, m, sec))
            return std::nullopt;
        y += y >= 69 ? 1900 : 2000;
        return makeTime(y, mon, d, h, m, sec);
    }
    // Sun Nov  6 08:49:37 1994
    if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ' &&
        isDayName(s.substr(0, 3), false)) {
        int mon = monthIndex(s.substr(4, 3));
        auto dd = s.substr(8, 2);
        if (dd[0] == ' ') dd.remove_prefix(1);
        if (mon && digits(dd, d) && parseClock(s.substr(11, 8), h, m, sec) && digits(s.substr(20, 4), y))
            return makeTime(y, mon, d, h, m, sec);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- types

std::string mimeTypeByExtension(std::string_view ext) {
    struct Entry {
        const char* ext;
        const char* type;
    };
    static const Entry table[] = {
        {".7z", "application/x-7z-compressed"},
        {".apk", "application/vnd.android.package-archive"},
        {".avi", "video/x-msvideo"},
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".exe", "application/vnd.microsoft.portable-executable"},
        {".flac", "audio/flac"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".heic", "image/heic"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".log", "text/plain; charset=utf-8"},
        {".m4a", "audio/mp4"},
        {".md", "text/markdown; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".msi", "application/x-msi"},
        {".oga", "audio/ogg"},
        {".ogg", "audio/ogg"},
        {".ogv", "video/ogg"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".rar", "application/vnd.rar"},
        {".svg", "image/svg+xml"},
        {".tar", "application/x-tar"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    if (ext.empty()) return {};
    std::string key = ext[0] == '.' ? toLowerASCII(ext) : "." + toLowerASCII(ext);
    for (const auto& e : table)
        if (key == e.ext) return e.type;
    return {};
}

namespace {

bool isSniffWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool hasPrefix(std::string_view d, std::string_view p) { return d.size() >= p.size() && d.substr(0, p.size()) == p; }

// Pattern bytes compared under a mask.
bool masked(std::string_view d, std::string_view mask, std::string_view pat) {
    if (d.size() < pat.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i)
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i]))
            return false;
    return true;
}

// An HTML tag opening, in any letter case, followed by a space or '>'.
bool htmlTag(std::string_view d, std::string_view tag) {
    if (d.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(d[i]);
        if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
        if (b != static_cast<unsigned char>(tag[i])) return false;
    }
    char end = d[tag.size()];
    return end == ' ' || end == '>';
}

bool mp4(std::string_view d) {
    if (d.size() < 12) return false;
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
    std::uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
    for (std::size_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the major brand's version
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

using namespace std::string_view_literals;

}  // namespace

std::string detectContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);
    std::size_t ws = 0;
    while (ws < data.size() && isSniffWS(static_cast<unsigned char>(data[ws]))) ++ws;
    auto text = data.substr(ws);

    static const std::string_view htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                                "<B",             "<BODY", "<BR",    "<P",     "<!--"};
    for (auto tag : htmlTags)
        if (htmlTag(text, tag)) return "text/html; charset=utf-8";
    if (hasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
    if (hasPrefix(data, "%PDF-")) return "application/pdf";
    if (hasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
    if (masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

    struct Exact {
        std::string_view sig;
        const char* type;
    };
    static const Exact images[] = {
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"BM", "image/bmp"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
    };
    for (const auto& e : images)
        if (hasPrefix(data, e.sig)) return e.type;
    const auto riff = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
        return "image/webp";
    if (hasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
    if (hasPrefix(data, "\xFF\xD8\xFF")) return "image/jpeg";

    if (hasPrefix(data, ".snd")) return "audio/basic";
    if (masked(data, riff, "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
    if (hasPrefix(data, "ID3")) return "audio/mpeg";
    if (hasPrefix(data, "OggS\x00"sv)) return "application/ogg";
    if (hasPrefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (masked(data, riff, "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
    if (masked(data, riff, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
    if (mp4(data)) return "video/mp4";
    if (hasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";

    // 34 bytes of anything, then "LP".
    if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
    static const Exact others[] = {
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"OTTO", "font/otf"},
        {"ttcf", "font/collection"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    for (const auto& e : others)
        if (hasPrefix(data, e.sig)) return e.type;

    // Text unless a control byte that text never holds shows up.
    for (unsigned char b : text) {
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

namespace {

bool isTSpecial(unsigned char c) { return c != 0 && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }
bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string contentDisposition(std::string_view disposition, std::string_view filename) {
    if (!isToken(disposition)) return {};
    std::string out = toLowerASCII(disposition) + "; filename";
    bool needsEncoding = std::any_of(filename.begin(), filename.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < ' ' || c > '~') && c != '\t';
    });
    if (needsEncoding) {
        static const char hex[] = "0123456789ABCDEF";
        out += "*=utf-8''";
        for (char ch : filename) {
            auto c = static_cast<unsigned char>(ch);
            if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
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

enum class Cond { none, yes, no };

std::string_view trimHTTP(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The leading entity tag of s (W/"x" or "x") and what follows it; an empty
// tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimHTTP(s);
    std::size_t start = startsWith(s, "W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (startsWith(a, "W/")) a.remove_prefix(2);
    if (startsWith(b, "W/")) b.remove_prefix(2);
    return a == b;
}

// Whether any tag in a list header matches; '*' matches anything.
Cond matchTagList(std::string_view list, std::string_view etag, bool strong) {
    for (;;) {
        list = trimHTTP(list);
        if (list.empty()) break;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return Cond::yes;
        auto [tag, rest] = scanETag(list);
        if (tag.empty()) break;
        if (strong ? etagStrongMatch(tag, etag) : etagWeakMatch(tag, etag)) return Cond::yes;
        list = rest;
    }
    return Cond::no;
}

bool isZeroTime(SystemTime t) { return t.time_since_epoch().count() == 0; }

SystemTime wholeSeconds(SystemTime t) { return chr::floor<chr::seconds>(t); }

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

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

// Evaluates the preconditions in the order RFC 9110 13.2.2 gives. Returns
// true when the response has been sent; otherwise range holds the Range
// header still to honour.
bool checkPreconditions(const Request& r, ResponseWriter& w, SystemTime modTime, std::string& range) {
    std::string etag = w.header().get("Etag");
    Cond c = Cond::none;
    if (auto im = r.headers.get("If-Match"); !im.empty()) {
        c = matchTagList(im, etag, true);
    } else if (auto ius = r.headers.get("If-Unmodified-Since"); !ius.empty() && !isZeroTime(modTime)) {
        if (auto t = parseHTTPDate(ius)) c = wholeSeconds(modTime) <= *t ? Cond::yes : Cond::no;
    }
    if (c == Cond::no) {
        w.writeHeader(412);
        return true;
    }
    if (auto inm = r.headers.get("If-None-Match"); !inm.empty()) {
        if (matchTagList(inm, etag, false) == Cond::yes) {
            if (getOrHead(r)) {
                writeNotModified(w);
            } else {
                w.writeHeader(412);
            }
            return true;
        }
    } else if (auto ims = r.headers.get("If-Modified-Since"); getOrHead(r) && !ims.empty() && !isZeroTime(modTime)) {
        if (auto t = parseHTTPDate(ims); t && wholeSeconds(modTime) <= *t) {
            writeNotModified(w);
            return true;
        }
    }
    range = r.headers.get("Range");
    if (range.empty() || !getOrHead(r)) return false;
    if (auto ir = r.headers.get("If-Range"); !ir.empty()) {
        // A validator that does not match asks for the whole content.
        bool match;
        if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
            match = etagStrongMatch(tag, etag);
        } else {
            auto t = parseHTTPDate(ir);
            match = !isZeroTime(modTime) && t && *t == wholeSeconds(modTime);
        }
        if (!match) range.clear();
    }
    return false;
}

struct ByteRange {
    std::int64_t start, length;
    std::string contentRange(std::int64_t size) const {
        return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
               std::to_string(size);
    }
};

bool parseInt(std::string_view s, std::int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

enum class RangeErr { ok, invalid, noOverlap };

RangeErr parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
    if (s.empty()) return RangeErr::ok;
    if (!startsWith(s, "bytes=")) return RangeErr::invalid;
    bool noOverlap = false;
    for (const auto& piece : split(s.substr(6), ',')) {
        auto ra = trimHTTP(piece);
        if (ra.empty()) continue;
        auto dash = ra.find('-');
        if (dash == std::string_view::npos) return RangeErr::invalid;
        auto first = trimHTTP(ra.substr(0, dash)), last = trimHTTP(ra.substr(dash + 1));
        ByteRange r{};
        std::int64_t i;
        if (first.empty()) {
            // A suffix: the last i bytes.
            if (!parseInt(last, i)) return RangeErr::invalid;
            if (i == 0) {
                noOverlap = true;
                continue;
            }
            i = std::min(i, size);
            r.start = size - i;
            r.length = i;
        } else {
            if (!parseInt(first, i)) return RangeErr::invalid;
            if (i >= size) {
                noOverlap = true;
                continue;
            }
            r.start = i;
            if (last.empty()) {
                r.length = size - r.start;
            } else {
                std::int64_t j;
                if (!parseInt(last, j) || r.start > j) return RangeErr::invalid;
                j = std::min(j, size - 1);
                r.length = j - r.start + 1;
            }
        }
        out.push_back(r);
    }
    if (noOverlap && out.empty()) return RangeErr::noOverlap;
    return RangeErr::ok;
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

}  // namespace

void serveContent(Request& req, ResponseWriter& w, const std::string& name, SystemTime modTime, std::int64_t size,
                  ReadSeeker& content) {
    auto& h = w.header();
    if (!isZeroTime(modTime)) h.set("Last-Modified", httpDate(modTime));
    std::string rangeHeader;
    if (checkPreconditions(req, w, modTime, rangeHeader)) return;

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
    switch (parseRange(rangeHeader, size, ranges)) {
        case RangeErr::ok: break;
        case RangeErr::noOverlap:
            // Clients that put a Range on every request still get an empty
            // file, not an error.
            if (size == 0) break;
            h.set("Content-Range", "bytes */" + std::to_string(size));
            return serveError(w, "invalid range: failed to overlap", 416);
        case RangeErr::invalid: return serveError(w, "invalid range", 416);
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

    std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(sendSize, 1),
                                                                          static_cast<std::int64_t>(copyChunk))));
    if (!parts) {
        copyN(content, sendSize, buf, [&w](std::string_view s) { return w.write(s); });
        return;
    }
    for (const auto& r : ranges) {
        if (!parts->createPart(partHeader(r)) || !content.seek(r.start)) return;
        if (!copyN(content, r.length, buf, [&](std::string_view s) { return parts->write(s); })) return;
    }
    (void)parts->close();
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
    int err = 0;
    auto f = SeekableFile::open(path, &err);
    if (!f) {
        if (err == EACCES || err == EPERM) return serveError(w, "403 Forbidden", 403);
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
