#include "hubd/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/strings.h"

namespace wendaro::hubd {

namespace {

constexpr IPAddress kMappedV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4(const IPAddress& ip) { return std::equal(ip.begin(), ip.begin() + 12, kMappedV4Prefix.begin()); }

bool zero(const std::uint8_t* from, const std::uint8_t* to) {
    return std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
}

// An address as proxies write them into X-Forwarded-For: bare, or with a
// port ("192.0.2.7:5555", "[2001:db8::1]:5555").
std::optional<IPAddress> parseForwarded(std::string_view raw, std::string& bare) {
    const std::string trimmed = trimSpace(raw);
    std::string_view text = trimmed;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        text = text.substr(1, close - 1);
    } else if (auto colon = text.find(':'); colon != std::string_view::npos && text.find(':', colon + 1) == text.npos) {
        text = text.substr(0, colon);
    }
    bare = std::string(text);
    return ParseIPAddress(text);
}

}  // namespace

std::optional<IPAddress> IPAddressFromBytes(const std::uint8_t* bytes, std::size_t length) {
    IPAddress ip = kMappedV4Prefix;
    if (length == 4) std::memcpy(ip.data() + 12, bytes, 4);
    else if (length == 16) std::memcpy(ip.data(), bytes, 16);
    else return std::nullopt;
    return ip;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
    std::string s(text);
    std::uint8_t buf[16];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return IPAddressFromBytes(buf, 4);
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return IPAddressFromBytes(buf, 16);
    return std::nullopt;
}

bool IsLoopback(const IPAddress& ip) {
    static constexpr IPAddress v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip == v6 || (isV4(ip) && ip[12] == 127);
}

bool IsUnspecified(const IPAddress& ip) {
    return zero(ip.data(), ip.data() + 16) || (isV4(ip) && zero(ip.data() + 12, ip.data() + 16));
}

bool IPNetwork::contains(const IPAddress& ip) const {
    for (int i = 0; i < 16; ++i) {
        int keep = std::clamp(bits - 8 * i, 0, 8);
        auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
        if ((ip[i] & mask) != base[i]) return false;
    }
    return true;
}

std::optional<IPNetwork> ParseIPNetwork(std::string_view raw) {
    const std::string trimmed = trimSpace(raw);
    std::string_view text = trimmed;
    auto slash = text.find('/');
    auto ip = ParseIPAddress(text.substr(0, slash));
    if (!ip) return std::nullopt;
    // The prefix counts in the notation written: an IPv4 one of 32 bits.
    const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
    IPNetwork net{*ip, 128};
    if (slash != std::string_view::npos) {
        auto digits = text.substr(slash + 1);
        int bits = -1;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size() || bits < 0 || bits > (v4 ? 32 : 128))
            return std::nullopt;
        net.bits = v4 ? bits + 96 : bits;
    }
    for (int i = 0; i < 16; ++i) {
        int keep = std::clamp(net.bits - 8 * i, 0, 8);
        net.base[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
    }
    return net;
}

std::string ForwardedClientIP(const std::string& peerIP, const std::vector<std::string>& forwardedFor,
                              const std::vector<IPNetwork>& trusted) {
    auto isTrusted = [&](const IPAddress& ip) {
        return std::any_of(trusted.begin(), trusted.end(), [&](const IPNetwork& n) { return n.contains(ip); });
    };
    auto peer = ParseIPAddress(peerIP);
    if (!peer || !isTrusted(*peer)) return peerIP;
    std::vector<std::string> hops;
    for (const auto& value : forwardedFor)
        for (auto& part : split(value, ',')) hops.push_back(std::move(part));
    std::string client = peerIP;
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        std::string bare;
        auto ip = parseForwarded(*it, bare);
        if (!ip) break;
        client = bare;
        if (!isTrusted(*ip)) break;
    }
    return client;
}

}  // namespace wendaro::hubd
