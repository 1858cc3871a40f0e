#include "hubd/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace wendaro::hubd {

namespace {

constexpr IPAddress kMappedV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4(const IPAddress& ip) { return std::equal(ip.begin(), ip.begin() + 12, kMappedV4Prefix.begin()); }

bool zero(const std::uint8_t* from, const std::uint8_t* to) {
    return std::all_of(from, to, [](std::uint8_t b) { return b == 0; });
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

}  // namespace wendaro::hubd
