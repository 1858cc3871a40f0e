#include "proto/virtual_network.h"

#include "core/strings.h"

namespace wendaro::proto {

std::optional<IPv4> ParseIPv4(std::string_view text) {
    IPv4 out{};
    auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& p = parts[i];
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

bool InVirtualNetwork(std::string_view host) {
    auto ip = ParseIPv4(host);
    return ip && (*ip)[0] == 10 && (*ip)[1] == 144 && (*ip)[2] == 144;
}

}  // namespace wendaro::proto
