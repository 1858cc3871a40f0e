// Network interfaces on Linux, from getifaddrs.
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

namespace wendaro::platform {

namespace {

struct FreeIfAddrs {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The number of leading one bits of a netmask; -1 when the ones are not
// contiguous, as a netmask of a real network never is.
int prefixLength(const std::uint8_t* mask, std::size_t n) {
    int ones = 0;
    std::size_t i = 0;
    for (; i < n && mask[i] == 0xff; ++i) ones += 8;
    if (i < n) {
        int lead = std::countl_one(mask[i]);
        if (static_cast<std::uint8_t>(mask[i] << lead) != 0) return -1;
        ones += lead;
        ++i;
    }
    for (; i < n; ++i)
        if (mask[i] != 0) return -1;
    return ones;
}

// The address bytes of an IPv4 or IPv6 socket address of the given family
// (a netmask carries its address's family).
std::vector<std::uint8_t> addressBytes(const sockaddr* sa, int family) {
    if (family == AF_INET) {
        auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        return {b, b + 4};
    }
    auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {b, b + 16};
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return fail(errnoError("getifaddrs", errno));
    std::unique_ptr<ifaddrs, FreeIfAddrs> list(raw);

    std::vector<NetInterface> out;
    for (ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        // Each interface appears once per address; the first sighting
        // fixes its place (the system lists them by index).
        auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == ifa->ifa_name; });
        if (it == out.end()) {
            NetInterface n;
            n.name = ifa->ifa_name;
            n.up = (ifa->ifa_flags & IFF_UP) != 0;
            n.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
            out.push_back(std::move(n));
            it = out.end() - 1;
        }
        const sockaddr* sa = ifa->ifa_addr;
        if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
        InterfaceAddress addr;
        addr.ip = addressBytes(sa, sa->sa_family);
        if (ifa->ifa_netmask) {
            auto mask = addressBytes(ifa->ifa_netmask, sa->sa_family);
            addr.prefixLength = prefixLength(mask.data(), mask.size());
        }
        it->addresses.push_back(std::move(addr));
    }
    return out;
}

}  // namespace wendaro::platform
