// Private to net/: where the HTTP server's connections wait for a request
// without a thread of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include "core/context.h"

namespace wendaro::net::detail {

class Conn;

// Keeps connections that wait for a request (their first, or the next one
// on a kept-alive connection) in one platform::ReadyPoll, on one thread of
// its own that starts with the first connection: one that turns readable
// (its request, its client leaving, the server shutting it down) is handed
// back through Conn::wake(), one whose wait ends first is closed there
// through Conn::expire(). So a thousand idle connections cost a thousand
// sockets and no thread each.
//
// Each kind of wait has one length, so each line of connections is in the
// order their waits end and only its front is ever due. A wait ends up to
// kLateness late, so that one wake-up closes what a burst of connections
// left behind together.
//
// Thread-safe. The thread is detached and shares its state with the lot,
// so that the lot may go away on that thread (the last connection ending
// there); it leaves once the lot has gone and holds no connection then,
// since every parked connection keeps its server, and so the lot, alive.
class ParkingLot {
public:
    static constexpr auto kLateness = std::chrono::milliseconds(50);

    enum class Wait { firstRequest, nextRequest };

    ParkingLot(Clock::duration firstRequest, Clock::duration nextRequest);
    ~ParkingLot();
    ParkingLot(const ParkingLot&) = delete;
    ParkingLot& operator=(const ParkingLot&) = delete;

    // Keeps conn until its socket turns readable or its wait, counted from
    // `since`, ends. The caller lets go of conn at once, since the lot may
    // hand it on before park() returns. False when the lot cannot keep it
    // (out of descriptors or threads): the caller still owns it then.
    bool park(const std::shared_ptr<Conn>& conn, Wait wait, Clock::time_point since);
    // Connections kept, for tests.
    std::size_t size() const;

    struct Parked {
        std::shared_ptr<Conn> conn;
        Clock::time_point until;
    };
    // Where a parked connection is, kept in the connection for the lot alone.
    struct Spot {
        std::list<Parked>::iterator at;
        Wait line = Wait::firstRequest;
    };
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendaro::net::detail
