#include "net/preconditions.h"

#include <chrono>
#include <utility>

#include "core/strings.h"
#include "net/http_date.h"
#include "net/http_lex.h"

namespace wendaro::net {

namespace {

enum class Cond { none, yes, no };

// The leading entity tag of s (W/"x" or "x") and what follows it; an empty
// tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimHTTPSpace(s);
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
        list = trimHTTPSpace(list);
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

SystemTime wholeSeconds(SystemTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool getOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

Preconditions evaluatePreconditions(const Request& r, std::string_view etag, SystemTime modTime) {
    using Outcome = Preconditions::Outcome;
    Cond c = Cond::none;
    if (auto im = r.headers.get("If-Match"); !im.empty()) {
        c = matchTagList(im, etag, true);
    } else if (auto ius = r.headers.get("If-Unmodified-Since"); !ius.empty() && !isZeroTime(modTime)) {
        if (auto t = parseHTTPDate(ius)) c = wholeSeconds(modTime) <= *t ? Cond::yes : Cond::no;
    }
    if (c == Cond::no) return {Outcome::failed, {}};
    if (auto inm = r.headers.get("If-None-Match"); !inm.empty()) {
        if (matchTagList(inm, etag, false) == Cond::yes) return {getOrHead(r) ? Outcome::notModified : Outcome::failed, {}};
    } else if (auto ims = r.headers.get("If-Modified-Since"); getOrHead(r) && !ims.empty() && !isZeroTime(modTime)) {
        if (auto t = parseHTTPDate(ims); t && wholeSeconds(modTime) <= *t) return {Outcome::notModified, {}};
    }
    Preconditions out;
    out.range = r.headers.get("Range");
    if (out.range.empty() || !getOrHead(r)) return out;
    if (auto ir = r.headers.get("If-Range"); !ir.empty()) {
        // A validator that does not match asks for the whole content.
        bool match;
        if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
            match = etagStrongMatch(tag, etag);
        } else {
            auto t = parseHTTPDate(ir);
            match = !isZeroTime(modTime) && t && *t == wholeSeconds(modTime);
        }
        if (!match) out.range.clear();
    }
    return out;
}

}  // namespace wendaro::net
