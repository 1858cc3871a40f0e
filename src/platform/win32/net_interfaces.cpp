// Network interfaces on Windows, from GetAdaptersAddresses.
#include "platform/net_interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between the size query and the read: try again then.
    std::vector<unsigned char> buf(15 * 1024);
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        ULONG size = static_cast<ULONG>(buf.size());
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                  &size);
        if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
    if (rc != NO_ERROR) return fail(win32::win32Error("GetAdaptersAddresses", rc));

    std::vector<NetInterface> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        NetInterface n;
        n.name = a->FriendlyName ? win32::Narrow(a->FriendlyName) : std::string(a->AdapterName);
        n.up = a->OperStatus == IfOperStatusUp;
        n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            InterfaceAddress addr;
            if (sa->sa_family == AF_INET) {
                auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                addr.ip.assign(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                auto* b =
                    reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                addr.ip.assign(b, b + 16);
            } else {
                continue;
            }
            addr.prefixLength = u->OnLinkPrefixLength;
            n.addresses.push_back(std::move(addr));
        }
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace wendaro::platform
