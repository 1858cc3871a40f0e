#include "net/multipart.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/hexrand.h"
#include "core/strings.h"
#include "net/http_lex.h"

namespace wendaro::net {

// ---------------------------------------------------------------- media types

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

std::string_view trimBoth(std::string_view s) {
    s = trimLeft(s);
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Splits the leading token off v.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
    std::size_t i = 0;
    while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    return {v.substr(0, i), v.substr(i)};
}

// A token or quoted string. A backslash before a character that needs no
// escaping is kept literally: some browsers send Windows paths unescaped.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
    if (v.empty()) return {"", v};
    if (v[0] != '"') {
        auto [tok, rest] = consumeToken(v);
        return {std::string(tok), rest};
    }
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') return {out, v.substr(i + 1)};
        if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
            out += v[++i];
            continue;
        }
        if (c == '\r' || c == '\n') return {"", v};
        out += c;
    }
    return {"", v};  // no closing quote
}

struct Param {
    std::string key, value;
    std::string_view rest;
};

std::optional<Param> consumeParam(std::string_view v) {
    auto rest = trimLeft(v);
    if (rest.empty() || rest[0] != ';') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto [key, afterKey] = consumeToken(rest);
    if (key.empty()) return std::nullopt;
    rest = trimLeft(afterKey);
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    rest = trimLeft(rest.substr(1));
    auto [value, afterValue] = consumeValue(rest);
    if (value.empty() && afterValue.size() == rest.size()) return std::nullopt;
    return Param{toLowerASCII(key), std::move(value), afterValue};
}

// charset'language'percent-encoded-text
std::optional<std::string> decode2231(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    auto charset = toLowerASCII(v.substr(0, q1));
    if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
    return percentDecode(v.substr(q2 + 1));
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
    auto semi = value.find(';');
    std::string_view base = value.substr(0, semi);
    MediaType mt;
    mt.type = toLowerASCII(trimBoth(base));
    {
        auto [typ, rest] = consumeToken(mt.type);
        if (typ.empty()) return fail("mime: no media type");
        if (!rest.empty()) {
            if (rest[0] != '/') return fail("mime: expected slash after first token");
            auto [sub, rest2] = consumeToken(rest.substr(1));
            if (sub.empty()) return fail("mime: expected token after slash");
            if (!rest2.empty()) return fail("mime: unexpected content after media subtype");
        }
    }
    // Parameters with a '*' are RFC 2231 pieces, gathered per base name.
    std::map<std::string, std::map<std::string, std::string>> pieces;
    std::string_view v = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
    while (!v.empty()) {
        v = trimLeft(v);
        if (v.empty()) break;
        auto p = consumeParam(v);
        if (!p) {
            if (trimBoth(v) == ";") break;  // a trailing semicolon is harmless
            return fail("mime: invalid media parameter");
        }
        auto star = p->key.find('*');
        auto& dest = star == std::string::npos ? mt.params : pieces[p->key.substr(0, star)];
        auto it = dest.find(p->key);
        if (it != dest.end() && it->second != p->value) return fail("mime: duplicate parameter name");
        dest[p->key] = std::move(p->value);
        v = p->rest;
    }
    for (auto& [key, parts] : pieces) {
        if (auto it = parts.find(key + "*"); it != parts.end()) {
            if (auto d = decode2231(it->second)) mt.params[key] = *d;
            continue;
        }
        std::string joined;
        bool valid = false;
        for (int n = 0;; ++n) {
            std::string simple = key + "*" + std::to_string(n);
            if (auto it = parts.find(simple); it != parts.end()) {
                valid = true;
                joined += it->second;
                continue;
            }
            auto it = parts.find(simple + "*");
            if (it == parts.end()) break;
            valid = true;
            auto d = n == 0 ? decode2231(it->second) : percentDecode(it->second);
            if (d) joined += *d;
        }
        if (valid) mt.params[key] = std::move(joined);
    }
    return mt;
}

// ---------------------------------------------------------------- reader

namespace {

constexpr std::size_t bufferSize = 256 << 10;
constexpr std::size_t maxBoundary = 200;
// Reads of part content at least this large bypass the buffer.
constexpr std::size_t kDirectRead = 16 << 10;

// Finds the delimiter ("\r\n--boundary"). In binary data its first byte is
// rare and memchr skips ahead with vector instructions; text has a line
// break every few dozen bytes, and there a Boyer-Moore-Horspool scan, which
// mostly steps a whole delimiter length, takes over.
class DelimiterSearch {
public:
    void reset(std::string_view pat) {
        pat_ = pat;
        shift_.fill(pat.size());
        for (std::size_t i = 0; i + 1 < pat.size(); ++i) shift_[static_cast<unsigned char>(pat[i])] = pat.size() - 1 - i;
    }
    std::size_t find(std::string_view hay) const {
        const std::size_t m = pat_.size();
        if (hay.size() < m) return std::string_view::npos;
        const char* p = hay.data();
        const std::size_t limit = hay.size() - m;
        std::size_t misses = 0;
        for (std::size_t i = 0; i <= limit;) {
            if (misses > 16 && i / misses < 64) return horspool(hay, i);
            auto hit = static_cast<const char*>(std::memchr(p + i, pat_[0], limit - i + 1));
            if (!hit) return std::string_view::npos;
            auto j = static_cast<std::size_t>(hit - p);
            if (p[j + m - 1] == pat_[m - 1] && std::memcmp(p + j + 1, pat_.data() + 1, m - 1) == 0) return j;
            ++misses;
            i = j + 1;
        }
        return std::string_view::npos;
    }
private:
    std::size_t horspool(std::string_view hay, std::size_t from) const {
        const std::size_t m = pat_.size();
        const char* p = hay.data();
        const unsigned char lastByte = static_cast<unsigned char>(pat_[m - 1]);
        const std::size_t limit = hay.size() - m;
        for (std::size_t i = from; i <= limit;) {
            auto c = static_cast<unsigned char>(p[i + m - 1]);
            if (c == lastByte && std::memcmp(p + i, pat_.data(), m - 1) == 0) return i;
            i += shift_[c];
        }
        return std::string_view::npos;
    }
    std::string pat_;
    std::array<std::size_t, 256> shift_{};
};

}  // namespace

struct Part::State {
    BodyReader* src;
    std::string nl = "\r\n";
    std::string dashBoundary, dashBoundaryDash, nlDashBoundary;
    DelimiterSearch search;
    std::unique_ptr<char[]> buf{new char[bufferSize]};
    std::size_t beg = 0, end = 0;
    bool srcEOF = false;
    std::optional<Error> srcErr;

    int partsRead = 0;
    bool finished = false;
    std::uint64_t current = 0;  // id of the open part, 0 when none
    std::uint64_t lastId = 0;
    // Scan state of the open part: `ready` bytes at beg are content; when
    // they are gone, the part ends (cleanly when endErr is empty).
    std::size_t ready = 0;
    std::int64_t total = 0;
    bool ending = false;
    std::optional<Error> endErr;

    State(std::string boundary, BodyReader& body) : src(&body) {
        setBoundary(boundary);
    }
    void setBoundary(const std::string& boundary) {
        dashBoundary = "--" + boundary;
        dashBoundaryDash = dashBoundary + "--";
        nlDashBoundary = nl + dashBoundary;
        search.reset(nlDashBoundary);
    }

    bool atEnd() const { return srcEOF || srcErr.has_value(); }
    std::string_view buffered() const { return {buf.get() + beg, end - beg}; }

    // Reads more from the source into the buffer, moving what is buffered to
    // the front when the tail is full.
    void fill() {
        if (atEnd()) return;
        if (beg == end) {
            beg = end = 0;
        } else if (end == bufferSize) {
            std::memmove(buf.get(), buf.get() + beg, end - beg);
            end -= beg;
            beg = 0;
        }
        auto r = src->read(buf.get() + end, bufferSize - end);
        if (!r) {
            srcErr = r.error();
        } else if (*r == 0) {
            srcEOF = true;
        } else {
            end += *r;
        }
    }

    // The error a part ends with when the source stops before its boundary.
    Error truncation() const { return srcErr ? *srcErr : Error("unexpected EOF"); }

    // +1: pat is followed by what ends a boundary; -1: it is content; 0: more
    // data is needed to tell.
    int matchAfterPrefix(std::string_view b, std::string_view pat) const {
        if (b.size() == pat.size()) return atEnd() ? +1 : 0;
        char c = b[pat.size()];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
        if (c == '-') {
            if (b.size() == pat.size() + 1) return atEnd() ? -1 : 0;
            if (b[pat.size() + 1] == '-') return +1;
        }
        return -1;
    }

    void endPart(std::size_t n, std::optional<Error> err) {
        ready = n;
        ending = true;
        endErr = std::move(err);
    }

    // Decides how much of the buffer is content of the open part.
    void scan() {
        auto b = buffered();
        if (total == 0) {
            // A part with no content may meet its boundary without the line
            // break, right after the blank line that ended its header.
            if (startsWith(b, dashBoundary)) {
                switch (matchAfterPrefix(b, dashBoundary)) {
                    case -1: ready = dashBoundary.size(); return;
                    case 0: return;
                    default: endPart(0, std::nullopt); return;
                }
            }
            if (startsWith(dashBoundary, b)) {
                if (atEnd()) endPart(0, truncation());
                return;
            }
        }
        if (auto i = search.find(b); i != std::string_view::npos) {
            switch (matchAfterPrefix(b.substr(i), nlDashBoundary)) {
                case -1: ready = i + nlDashBoundary.size(); return;
                case 0: ready = i; return;
                default: endPart(i, std::nullopt); return;
            }
        }
        if (startsWith(nlDashBoundary, b)) {
            if (atEnd()) endPart(0, truncation());
            return;
        }
        // Everything before a trailing piece that could begin a boundary is
        // content.
        auto i = b.rfind(nlDashBoundary[0]);
        if (i != std::string_view::npos && startsWith(nlDashBoundary, b.substr(i))) {
            ready = i;
            return;
        }
        if (atEnd()) {
            endPart(b.size(), truncation());
        } else {
            ready = b.size();
        }
    }

    // Content of the open part; 0 at its end.
    Result<std::size_t> readPart(char* dst, std::size_t n) {
        if (dst && n >= kDirectRead && ready == 0 && !ending && beg == end && total > 0 && !atEnd()) {
            if (auto k = readDirect(dst, n); k > 0) return k;
        }
        while (ready == 0 && !ending) {
            scan();
            if (ready == 0 && !ending) fill();
        }
        if (ready == 0) {
            if (endErr) return fail(*endErr);
            return 0;
        }
        std::size_t k = std::min(n, ready);
        if (dst) std::memcpy(dst, buf.get() + beg, k);
        beg += k;
        ready -= k;
        total += static_cast<std::int64_t>(k);
        return k;
    }

    // Large reads of content go from the source straight into the caller's
    // memory. What may begin a delimiter, and all after it, is moved into
    // the (empty) buffer for the ordinary scan; that is never more than the
    // buffer holds, and in file data it is almost always nothing. Returns
    // the content bytes left in dst, 0 when there are none.
    std::size_t readDirect(char* dst, std::size_t n) {
        auto r = src->read(dst, std::min(n, bufferSize));
        if (!r) {
            srcErr = r.error();
            return 0;
        }
        if (*r == 0) {
            srcEOF = true;
            return 0;
        }
        std::string_view got(dst, *r);
        std::size_t k = search.find(got);
        if (k == std::string_view::npos) {
            k = got.size();
            auto i = got.rfind(nlDashBoundary[0]);
            if (i != std::string_view::npos && startsWith(nlDashBoundary, got.substr(i))) k = i;
        }
        std::memcpy(buf.get(), dst + k, got.size() - k);
        beg = 0;
        end = got.size() - k;
        total += static_cast<std::int64_t>(k);
        return k;
    }

    void startPart(std::uint64_t id) {
        current = id;
        ready = 0;
        total = 0;
        ending = false;
        endErr.reset();
    }

    enum class LineEnd { ok, eof, error, tooLong };
    // The next line including its '\n' (or what is left at the end).
    LineEnd readLine(std::string& line, std::size_t limit) {
        std::size_t searched = 0;
        for (;;) {
            auto b = buffered();
            if (auto i = b.find('\n', searched); i != std::string_view::npos) {
                if (i + 1 > limit) return LineEnd::tooLong;
                line.assign(b.data(), i + 1);
                beg += i + 1;
                return LineEnd::ok;
            }
            if (b.size() > limit) return LineEnd::tooLong;
            if (atEnd()) {
                line.assign(b);
                beg = end;
                return srcErr ? LineEnd::error : LineEnd::eof;
            }
            searched = b.size();
            fill();
        }
    }

    static std::string_view skipLWSP(std::string_view s) {
        while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
        return s;
    }

    bool isFinalBoundary(std::string_view line) const {
        if (!startsWith(line, dashBoundaryDash)) return false;
        auto rest = skipLWSP(line.substr(dashBoundaryDash.size()));
        return rest.empty() || rest == nl;
    }

    bool isBoundaryDelimiterLine(std::string_view line) {
        if (!startsWith(line, dashBoundary)) return false;
        auto rest = skipLWSP(line.substr(dashBoundary.size()));
        // A body whose first delimiter ends in a bare "\n" uses "\n" line
        // breaks throughout.
        if (partsRead == 0 && rest == "\n") {
            nl = "\n";
            nlDashBoundary = nl + dashBoundary;
            search.reset(nlDashBoundary);
        }
        return rest == nl;
    }
};

Part::Part(std::shared_ptr<State> state, std::uint64_t id, Headers headers)
    : state_(std::move(state)), id_(id), headers_(std::move(headers)) {
    auto cd = headers_.get("Content-Disposition");
    if (cd.empty()) return;
    auto mt = parseMediaType(cd);
    if (!mt) return;
    if (mt->type == "form-data") {
        if (auto it = mt->params.find("name"); it != mt->params.end()) formName_ = it->second;
    }
    auto it = mt->params.find("filename");
    if (it == mt->params.end() || it->second.empty()) return;
    std::string_view f = it->second;
    while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
    if (auto slash = f.rfind('/'); slash != std::string_view::npos && f.size() > 1) f = f.substr(slash + 1);
    fileName_ = std::string(f);
}

Result<std::size_t> Part::read(char* buf, std::size_t n) {
    if (n == 0 || state_->current != id_) return 0;
    return state_->readPart(buf, n);
}

Result<MultipartReader> MultipartReader::create(std::string_view contentType, BodyReader& body) {
    auto mt = parseMediaType(contentType);
    if (contentType.empty() || !mt || mt->type != "multipart/form-data")
        return fail("request Content-Type isn't multipart/form-data");
    auto it = mt->params.find("boundary");
    if (it == mt->params.end()) return fail("no multipart boundary param in Content-Type");
    if (it->second.empty()) return fail("multipart: boundary is empty");
    if (it->second.size() > maxBoundary) return fail("multipart: boundary is too long");
    return MultipartReader(it->second, body);
}

MultipartReader::MultipartReader(std::string boundary, BodyReader& body)
    : state_(std::make_shared<Part::State>(std::move(boundary), body)) {}
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;
MultipartReader& MultipartReader::operator=(MultipartReader&&) noexcept = default;
MultipartReader::~MultipartReader() {
    // Parts may outlive the reader; they read as empty from now on.
    if (state_) state_->current = 0;
}

namespace {

Status readPartHeaders(Part::State& s, Headers& h) {
    std::size_t total = 0;
    std::string line;
    std::string* lastValue = nullptr;
    std::vector<std::pair<std::string, std::string>> fields;
    for (;;) {
        auto end = s.readLine(line, MultipartReader::maxHeaderBytes - total);
        if (end == Part::State::LineEnd::tooLong) return fail("multipart: message too large");
        if (end == Part::State::LineEnd::error) return fail(s.srcErr->wrap("multipart: NextPart"));
        if (end == Part::State::LineEnd::eof) return fail("multipart: NextPart: unexpected EOF");
        total += line.size();
        std::string_view l = line;
        l.remove_suffix(1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.empty()) break;
        if (l[0] == ' ' || l[0] == '\t') {
            // An obsolete folded continuation of the previous field.
            if (!lastValue) return fail("malformed MIME header initial line: " + std::string(l));
            auto more = trimBoth(l);
            if (!more.empty()) {
                if (!lastValue->empty()) *lastValue += ' ';
                *lastValue += more;
            }
            continue;
        }
        auto colon = l.find(':');
        auto name = colon == std::string_view::npos ? std::string_view() : l.substr(0, colon);
        if (!isToken(name))
            return fail("malformed MIME header line: " + std::string(l));
        fields.emplace_back(std::string(name), std::string(trimBoth(l.substr(colon + 1))));
        lastValue = &fields.back().second;
    }
    for (auto& [k, v] : fields) h.add(k, std::move(v));
    return {};
}

}  // namespace

Result<std::unique_ptr<Part>> MultipartReader::nextPart() {
    auto& s = *state_;
    if (s.finished) return nullptr;
    if (s.current != 0) {
        // Skip the rest of the open part. A failure here shows up again
        // below, where the next delimiter line cannot be read.
        while (true) {
            auto r = s.readPart(nullptr, bufferSize);
            if (!r || *r == 0) break;
        }
        s.current = 0;
    }
    bool expectNewPart = false;
    std::string line;
    for (;;) {
        auto end = s.readLine(line, maxHeaderBytes);
        if (end == Part::State::LineEnd::eof && s.isFinalBoundary(line)) {
            s.finished = true;
            return nullptr;
        }
        switch (end) {
            case Part::State::LineEnd::ok: break;
            case Part::State::LineEnd::eof: return fail("multipart: NextPart: EOF");
            case Part::State::LineEnd::error: return fail(s.srcErr->wrap("multipart: NextPart"));
            case Part::State::LineEnd::tooLong: return fail("multipart: NextPart: bufio: buffer full");
        }
        if (s.isBoundaryDelimiterLine(line)) {
            s.partsRead++;
            Headers h;
            if (auto st = readPartHeaders(s, h); !st) return fail(st.error());
            auto id = ++s.lastId;
            s.startPart(id);
            return std::unique_ptr<Part>(new Part(state_, id, std::move(h)));
        }
        if (s.isFinalBoundary(line)) {
            s.finished = true;
            return nullptr;
        }
        if (expectNewPart) return fail("multipart: expecting a new Part; got line " + quoteGo(line));
        if (s.partsRead == 0) continue;  // preamble
        if (line == s.nl) {
            // The line break that belongs to the delimiter after a part.
            expectNewPart = true;
            continue;
        }
        return fail("multipart: unexpected line in Next(): " + quoteGo(line));
    }
}

// ---------------------------------------------------------------- writer

std::string escapeFormQuotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

Result<MultipartWriter> MultipartWriter::create(Sink sink) {
    auto r = randomBytes(30);
    if (!r) return fail(r.error().wrap("multipart boundary"));
    return MultipartWriter(std::move(sink), hexEncode(*r));
}

MultipartWriter::MultipartWriter(Sink sink, std::string boundary)
    : sink_(std::move(sink)), boundary_(std::move(boundary)) {}

std::string MultipartWriter::contentType() const {
    // Our boundaries are tokens; quote one given by the caller that is not.
    return "multipart/form-data; boundary=" + (isToken(boundary_) ? boundary_ : "\"" + boundary_ + "\"");
}

Status MultipartWriter::emit(std::string_view s) {
    if (!failed_) return failed_;
    if (auto st = sink_(s); !st) {
        failed_ = st;
        return st;
    }
    return {};
}

Status MultipartWriter::createPart(const std::vector<std::pair<std::string, std::string>>& fields) {
    if (closed_) return fail("multipart: writer is closed");
    std::string head = inPart_ ? "\r\n--" + boundary_ + "\r\n" : "--" + boundary_ + "\r\n";
    for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
    head += "\r\n";
    inPart_ = true;
    return emit(head);
}

Status MultipartWriter::createFormFile(std::string_view field, std::string_view filename) {
    return createPart({{"Content-Disposition", "form-data; name=\"" + escapeFormQuotes(field) + "\"; filename=\"" +
                                                   escapeFormQuotes(filename) + "\""},
                       {"Content-Type", "application/octet-stream"}});
}

Status MultipartWriter::createFormField(std::string_view name) {
    return createPart({{"Content-Disposition", "form-data; name=\"" + escapeFormQuotes(name) + "\""}});
}

Status MultipartWriter::write(std::string_view data) {
    if (closed_) return fail("multipart: writer is closed");
    if (!inPart_) return fail("multipart: write before a part was created");
    if (data.empty()) return {};
    return emit(data);
}

Status MultipartWriter::close() {
    if (closed_) return failed_;
    closed_ = true;
    return emit("\r\n--" + boundary_ + "--\r\n");
}

}  // namespace wendaro::net
