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

}  // namespace wendaro::platform::win32
