// Transport-independent parts of the HTTP layer: headers, URL escaping, path
// cleaning and routing.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "core/strings.h"
#include "net/http.h"
#include "net/http_lex.h"
#include "net/http_wire.h"
#include "net/seekable_file.h"

namespace wendaro::net {

namespace {

enum class Mode { query, pathSegment, path };

// Go's shouldEscape for the three encodings we use.
bool shouldEscape(unsigned char c, Mode mode) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
    switch (c) {
        case '-': case '_': case '.': case '~': return false;
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
        case '@':
            switch (mode) {
                case Mode::path: return c == '?';
                case Mode::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
                case Mode::query: return true;
            }
            return true;
        default: return true;
    }
}

std::string escape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' && mode == Mode::query) {
            out += '+';
        } else if (shouldEscape(c, mode)) {
            appendPercentEscape(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Headers

std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (equalFoldASCII(k, name)) return v;
    return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_)
        if (equalFoldASCII(k, name)) out.push_back(v);
    return out;
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

// ---------------------------------------------------------------- bodies

Result<std::string> BodyReader::readAll(std::size_t limit) {
    // One byte past the limit, so that a body of exactly limit bytes passes.
    auto out = readUpTo(limit + 1);
    if (out && out->size() > limit) return fail(std::string(kBodyTooLarge));
    return out;
}

Result<std::string> BodyReader::readUpTo(std::size_t limit) {
    // Reads go straight into the string's spare capacity, which doubles as
    // the body grows and is never zero-filled first.
    std::string out;
    while (out.size() < limit) {
        const std::size_t used = out.size();
        std::size_t room = out.capacity() - used;
        if (room < 16 * 1024) room = std::max<std::size_t>(used, 64 * 1024);
        room = std::min(room, limit - used);
        Result<std::size_t> n = 0;
        std::exception_ptr thrown;  // an exception may not leave the callback
        out.resize_and_overwrite(used + room, [&](char* p, std::size_t) {
            try {
                n = read(p + used, room);
            } catch (...) {
                thrown = std::current_exception();
            }
            return used + (n && !thrown ? *n : 0);
        });
        if (thrown) std::rethrow_exception(thrown);
        if (!n) return fail(n.error());
        if (*n == 0) break;
    }
    return out;
}

// ---------------------------------------------------------------- responses

Status ResponseWriter::sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return {};
    if (auto st = file.seek(static_cast<std::int64_t>(offset)); !st) return st;
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
    while (length > 0) {
        auto n = file.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size())));
        if (!n) return fail(n.error());
        if (*n == 0) return fail("unexpected EOF");
        if (auto st = write(std::string_view(buf.data(), *n)); !st) return st;
        length -= *n;
    }
    return {};
}

BodyCopy ResponseWriter::copyBody(BodyReader& body) {
    BodyCopy out;
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = body.read(buf.data(), buf.size());
        if (!n) {
            out.source = fail(n.error());
            return out;
        }
        if (*n == 0) return out;
        if (auto st = write(std::string_view(buf.data(), *n)); !st) {
            out.sink = st;
            return out;
        }
        if (auto st = flush(); !st) {
            out.sink = st;
            return out;
        }
        out.bytes += *n;
    }
}

// ---------------------------------------------------------------- URLs

std::string queryEscape(std::string_view s) { return escape(s, Mode::query); }

std::string pathEscape(std::string_view s) { return escape(s, Mode::pathSegment); }

std::string escapePathKeepSlashes(std::string_view s) { return escape(s, Mode::path); }

std::string queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

namespace {

// Calls fn(key, value) for each "key=value" pair of a raw query, decoded.
template <class Fn>
bool forEachQuery(std::string_view raw, Fn fn) {
    while (!raw.empty()) {
        auto amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // Pairs with ';' are dropped, as current browsers and Go do.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (fn(queryUnescape(key), value)) return true;
    }
    return false;
}

}  // namespace

std::string Request::query(std::string_view name) const {
    std::string out;
    forEachQuery(rawQuery, [&](const std::string& k, std::string_view v) {
        if (k != name) return false;
        out = queryUnescape(v);
        return true;
    });
    return out;
}

bool Request::hasQuery(std::string_view name) const {
    return forEachQuery(rawQuery, [&](const std::string& k, std::string_view) { return k == name; });
}

// ---------------------------------------------------------------- routing

namespace {

// Lexical cleaning as Go's path.Clean does it, for rooted paths.
std::string cleanRooted(std::string_view p) {
    std::string out = "/";
    std::size_t i = 0;
    while (i < p.size()) {
        if (p[i] == '/') {
            ++i;
            continue;
        }
        auto end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(i, end - i);
        i = end;
        if (seg == ".") continue;
        if (seg == "..") {
            auto slash = out.rfind('/');
            out.resize(slash == 0 ? 1 : slash);
            continue;
        }
        if (out.size() > 1) out += '/';
        out += seg;
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string p(path);
    if (p.front() != '/') p.insert(p.begin(), '/');
    std::string np = cleanRooted(p);
    if (p.back() == '/' && np != "/") np += '/';
    return np;
}

void writeText(ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(status);
    (void)w.write(body);  // a failed write means the client left; nothing to report to
}

Router::Router()
    : refuse_([](ResponseWriter& w, std::string_view allowed) {
          w.header().set("Allow", std::string(allowed));
          writeText(w, 405, "405 method not allowed\n");
      }) {}

void Router::handle(std::string path, std::string method, Handler handler) {
    routes_[std::move(path)] = Route{std::move(method), std::move(handler)};
}

void Router::serve(Request& req, ResponseWriter& w) const {
    if (req.method != "CONNECT" && req.path != "*") {
        std::string clean = cleanPath(req.path);
        if (clean != req.path) {
            std::string location = escapePathKeepSlashes(clean);
            if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
            w.header().set("Location", location);
            if (req.method == "GET" || req.method == "HEAD") {
                w.header().set("Content-Type", "text/html; charset=utf-8");
                w.writeHeader(301);
                (void)w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
            } else {
                w.writeHeader(301);
            }
            return;
        }
    }
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
        w.header().set("X-Content-Type-Options", "nosniff");
        writeText(w, 404, "404 page not found\n");
        return;
    }
    const Route& route = it->second;
    if (!route.method.empty() && req.method != route.method) return refuse_(w, route.method);
    route.handler(req, w);
}

Handler Router::handler() const {
    return [self = *this](Request& req, ResponseWriter& w) { self.serve(req, w); };
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [path, route] : routes_) out.emplace_back(path, route.method);
    return out;
}

}  // namespace wendaro::net
