// Settings of the tunnels that tests may change; production keeps the
// defaults.
#pragma once

#include <chrono>

#include "core/context.h"

namespace wendaro::tunnel {

// A forwarded connection that one side has closed is released once no byte
// has moved either way for this long (a target that neither reads nor
// answers would otherwise hold it until the tunnel stops).
inline constexpr auto kIdleLimit = std::chrono::seconds(60);

struct TunnelOptions {
    Clock::duration idleLimit = kIdleLimit;
};

}  // namespace wendaro::tunnel
