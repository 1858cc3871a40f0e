// The account's virtual network, 10.144.144.0/24: the hub hands every device
// an address in it, and EasyTier carries it between the account's machines.
// Outside it (this machine not joined) such an address is somebody else's:
// the default route would carry the packets to whatever host answers there,
// so neither the agent nor the hub dials one from outside.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendaro::proto {

inline constexpr std::string_view kVirtualNetworkCIDR = "10.144.144.0/24";
// Every address in the network starts with this text.
inline constexpr std::string_view kVirtualNetworkPrefix = "10.144.144.";

using IPv4 = std::array<std::uint8_t, 4>;

// A dotted IPv4 address: four decimal parts of 0..255 without leading zeros.
std::optional<IPv4> ParseIPv4(std::string_view text);

// Whether `host` (a bare host, without port or brackets) is an IPv4 address
// inside the virtual network. Host names never are.
bool InVirtualNetwork(std::string_view host);

}  // namespace wendaro::proto
