// When to give up a forwarded connection that one side has closed: once no
// byte has been delivered either way for the idle limit, counted from that
// close and from the last movement seen. Without it, a client that closed
// towards a target that neither reads nor writes would hold both sockets
// and its threads until the tunnel stops.
//
// Movement is seen through samples of the connection's running byte total,
// taken about every step() (a quarter of the limit), so that the copy loops
// pay no clock read or call per chunk. A quiet connection is therefore given
// up between the limit and 1.25 times the limit after its last byte, never
// sooner. Thread-safe; time is passed in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace wendaro::tunnel {

class IdleWatch {
public:
    explicit IdleWatch(Clock::duration limit) : limit_(limit) {}

    // How often quiet() is to be asked.
    Clock::duration step() const { return limit_ / 4; }
    // A side has closed at `now`; later calls keep the first time.
    void sideClosed(Clock::time_point now);
    // Takes the bytes delivered both ways so far; true once a side has
    // closed and the total has stood still for the limit since then.
    bool quiet(std::int64_t delivered, Clock::time_point now);

private:
    const Clock::duration limit_;
    std::mutex mu_;  // guards what follows
    std::optional<Clock::time_point> closedAt_;
    std::optional<Clock::time_point> movedAt_;  // a sample that saw the total change
    std::int64_t seen_ = 0;
};

}  // namespace wendaro::tunnel
