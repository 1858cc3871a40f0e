#include "node/peer_target.h"

#include "core/strings.h"

namespace wendaro::node {

json::Value toJSON(const PeerTarget& p) {
    json::Value j = {{"id", p.id}, {"name", p.name}, {"addr", p.addr}};
    auto optional = [&](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    optional("relay_url", p.relayURL);
    optional("token", p.token);
    optional("relay_token", p.relayToken);
    optional("os", p.os);
    optional("role", p.role);
    optional("easytier_ip", p.easyTierIP);
    return j;
}

Status fromJSON(const json::Value& j, PeerTarget& p) {
    return json::Reader(j)("id", p.id)("name", p.name)("addr", p.addr)("relay_url", p.relayURL)("token", p.token)(
               "relay_token", p.relayToken)("os", p.os)("role", p.role)("easytier_ip", p.easyTierIP)
        .status();
}

std::string peerHost(std::string_view address) {
    std::string a = trimSpace(address);
    if (auto scheme = a.find("://"); scheme != std::string::npos) a.erase(0, scheme + 3);
    if (auto slash = a.find('/'); slash != std::string::npos) a.erase(slash);
    if (auto at = a.rfind('@'); at != std::string::npos) a.erase(0, at + 1);
    if (!a.empty() && a.front() == '[') {
        auto close = a.find(']');
        return close == std::string::npos ? a.substr(1) : a.substr(1, close - 1);
    }
    // host:port; a bare IPv6 address (several colons) has no port to strip.
    if (auto colon = a.find(':'); colon != std::string::npos && a.find(':', colon + 1) == std::string::npos)
        a.erase(colon);
    return a;
}

}  // namespace wendaro::node
