#include "platform/win32/winsock.h"

#include <mutex>

namespace wendaro::platform::win32 {

void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

TcpSocket openWakeSocket() {
    startWinsock();
    TcpSocket s(static_cast<SocketHandle>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
    if (!s.valid()) return s;
    const SOCKET sock = socketOf(s.native());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long nonBlocking = 1;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(sock, FIONBIO, &nonBlocking) != 0)
        return TcpSocket();
    return s;
}

}  // namespace wendaro::platform::win32
