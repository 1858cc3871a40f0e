#include "peer/peer_target.h"

#include "core/strings.h"

namespace wendaro::peer {

json::Value toJSON(const PeerTarget& p) { return json::writeRecord(p); }

Status fromJSON(const json::Value& j, PeerTarget& p) { return json::readRecord(j, p); }

json::Value toJSON(const PeerStatus& s) { return json::writeRecord(s); }

namespace {

std::string stripBrackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string peerHost(std::string_view address) {
    std::string a = trimSpace(address);
    if (a.empty()) return a;
    if (auto scheme = a.find("://"); scheme != std::string::npos) {
        std::string authority = a.substr(scheme + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
        if (!authority.empty()) a = authority;
    }
    if (auto parts = splitHostPort(a)) return stripBrackets(parts->first);
    if (!a.empty() && a.back() == '/') a.pop_back();
    if (auto slash = a.rfind('/'); slash != std::string::npos) a.erase(0, slash + 1);
    return stripBrackets(a);
}

std::string withScheme(std::string_view address) {
    std::string a = trimSpace(address);
    if (a.empty()) return a;
    if (!startsWith(a, "http://") && !startsWith(a, "https://")) a = "http://" + a;
    while (!a.empty() && a.back() == '/') a.pop_back();
    return a;
}

std::string joinURL(std::string_view base, std::string_view path) {
    std::string b = withScheme(base);
    if (b.empty() || path.empty()) return b;
    if (path.front() != '/') b += '/';
    b += path;
    return b;
}

}  // namespace wendaro::peer
