// IP addresses as the hub compares them: 16 bytes, IPv4 as IPv4-mapped IPv6,
// so that 127.0.0.1 and ::ffff:127.0.0.1 are one address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendaro::hubd {

using IPAddress = std::array<std::uint8_t, 16>;

// A dotted IPv4 or a textual IPv6 address, without brackets or port.
std::optional<IPAddress> ParseIPAddress(std::string_view text);
// The same from the 4 or 16 bytes of a system record.
std::optional<IPAddress> IPAddressFromBytes(const std::uint8_t* bytes, std::size_t length);
bool IsLoopback(const IPAddress& ip);     // 127.0.0.0/8 or ::1
bool IsUnspecified(const IPAddress& ip);  // 0.0.0.0 or ::

}  // namespace wendaro::hubd
