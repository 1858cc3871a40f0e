// Private to platform/: the steps of dialTcp that each OS takes its own way
// (posix/tcp.cpp, win32/tcp.cpp); tcp.cpp puts them together.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/tcp.h"

namespace wendaro::platform::dial {

// One address of a look-up, as the system's socket address bytes.
struct Address {
    std::array<unsigned char, 128> bytes{};
    int length = 0;
    int family = 0;
};

// "a.b.c.d:port", or "[v6]:port".
std::string addressText(const Address& a);

// The addresses host stands for, with port; numericOnly takes an address
// literal only and never asks a resolver. Fails with "lookup <host>:
// <cause>", of the kind notFound when the name does not exist.
Result<std::vector<Address>> resolve(const std::string& host, int port, bool numericOnly);

// One connection attempt, given up at deadline or when ctx ends (then
// failing with ctx->err()). Fails with "connect: <cause>" or "i/o timeout"
// (of the kind deadline).
Result<TcpSocket> connect(const Address& a, Clock::time_point deadline, const ContextPtr& ctx);

}  // namespace wendaro::platform::dial
