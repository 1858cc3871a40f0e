// Private to the win32 backend: Winsock set-up and the SOCKET behind a
// portable socket handle.
#pragma once

#include <winsock2.h>

#include "platform/tcp.h"

namespace wendaro::platform::win32 {

inline SOCKET socketOf(SocketHandle h) { return static_cast<SOCKET>(h); }

// Starts Winsock once per process, before the first socket call of ours
// (Asio starts it for its own sockets).
void startWinsock();

// A non-blocking UDP socket bound to loopback and connected to itself, whose
// datagrams end a WSAPoll that watches it; invalid when it cannot be made.
TcpSocket openWakeSocket();

}  // namespace wendaro::platform::win32
