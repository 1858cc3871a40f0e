#include "net/byte_ranges.h"

#include <algorithm>

#include "core/strings.h"
#include "net/http_lex.h"

namespace wendaro::net {

std::string ByteRange::contentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

namespace {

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

}  // namespace

RangeParse parseByteRanges(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
    if (s.empty()) return RangeParse::ok;
    if (!startsWith(s, "bytes=")) return RangeParse::invalid;
    bool noOverlap = false;
    for (const auto& piece : split(s.substr(6), ',')) {
        auto ra = trimHTTPSpace(piece);
        if (ra.empty()) continue;
        auto dash = ra.find('-');
        if (dash == std::string_view::npos) return RangeParse::invalid;
        auto first = trimHTTPSpace(ra.substr(0, dash)), last = trimHTTPSpace(ra.substr(dash + 1));
        ByteRange r{};
        std::int64_t i;
        if (first.empty()) {
            // A suffix: the last i bytes.
            if (!parseInt(last, i)) return RangeParse::invalid;
            if (i == 0) {
                noOverlap = true;
                continue;
            }
            i = std::min(i, size);
            r.start = size - i;
            r.length = i;
        } else {
            if (!parseInt(first, i)) return RangeParse::invalid;
            if (i >= size) {
                noOverlap = true;
                continue;
            }
            r.start = i;
            if (last.empty()) {
                r.length = size - r.start;
            } else {
                std::int64_t j;
                if (!parseInt(last, j) || r.start > j) return RangeParse::invalid;
                j = std::min(j, size - 1);
                r.length = j - r.start + 1;
            }
        }
        out.push_back(r);
    }
    if (noOverlap && out.empty()) return RangeParse::noOverlap;
    return RangeParse::ok;
}

}  // namespace wendaro::net
