// The machine's network interfaces with their flags and addresses, in the
// order the system lists them (getifaddrs on Linux, GetAdaptersAddresses on
// Windows). Only the facts the virtual-network detection needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::platform {

struct InterfaceAddress {
    // 4 bytes for IPv4, 16 for IPv6 (IPv4-mapped forms stay as the system
    // reports them), network byte order.
    std::vector<std::uint8_t> ip;
    // Length of the network prefix; -1 when the system gave none.
    int prefixLength = -1;
};

struct NetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<InterfaceAddress> addresses;
};

// Fails only when the list cannot be read at all.
Result<std::vector<NetInterface>> ListInterfaces();

}  // namespace wendaro::platform
