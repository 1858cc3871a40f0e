// IP addresses as the hub compares them: 16 bytes, IPv4 as IPv4-mapped IPv6,
// so that 127.0.0.1 and ::ffff:127.0.0.1 are one address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendaro::hubd {

using IPAddress = std::array<std::uint8_t, 16>;

// A dotted IPv4 or a textual IPv6 address, without brackets or port.
std::optional<IPAddress> ParseIPAddress(std::string_view text);
// The same from the 4 or 16 bytes of a system record.
std::optional<IPAddress> IPAddressFromBytes(const std::uint8_t* bytes, std::size_t length);
bool IsLoopback(const IPAddress& ip);     // 127.0.0.0/8 or ::1
bool IsUnspecified(const IPAddress& ip);  // 0.0.0.0 or ::

// A network of addresses: those whose first `bits` bits are base's (an IPv4
// prefix counts 96 more, for the mapped form).
struct IPNetwork {
    IPAddress base{};  // the bits past the prefix cleared
    int bits = 128;
    bool contains(const IPAddress& ip) const;
    bool operator==(const IPNetwork&) const = default;
};
// "192.0.2.0/24", "2001:db8::/32", or a single address ("127.0.0.1", "::1").
std::optional<IPNetwork> ParseIPNetwork(std::string_view text);

// The address a request came from, where the operator's own proxies
// (trusted) may stand between: a request from a trusted peer is taken as
// coming from the address its "X-Forwarded-For" values name, read from the
// right (each proxy adds the one it was reached from) past the trusted
// proxies. A peer that is not trusted is the client whatever its header
// says, so that nobody outside escapes the per-address login limits by
// naming another address; where the list runs out or holds something that
// is not an address, the last trusted hop is.
std::string ForwardedClientIP(const std::string& peerIP, const std::vector<std::string>& forwardedFor,
                              const std::vector<IPNetwork>& trusted);

}  // namespace wendaro::hubd
