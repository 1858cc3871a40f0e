// Private to net/: where the HTTP server's connections wait for a request
// without a thread of their own, and the threads that serve them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/context.h"

namespace wendaro::net::detail {

class Conn;

// Keeps connections that wait for a request (their first, or the next one
// on a kept-alive connection) in one platform::ReadyPoll, and serves them
// on at most `maxThreads` threads. The threads that have nothing to serve
// wait in the poll themselves, so that a connection that turns readable
// (its request, its client leaving, the server shutting it down) wakes one
// of them, which runs Conn::resume() at once: no thread hands it on. When
// the last waiting thread takes a connection, another starts (below the
// limit), so that some thread waits while any connection is parked; beyond
// the limit, readable connections wait their turn. A thread with nothing
// to serve for kSpareLife ends, unless it is the one left waiting, so that
// bursts of requests do not start threads over and over, and leave no
// crowd behind for long. So a thousand idle connections cost a thousand
// sockets and no thread each.
//
// A wait that ends first (kept by the process-wide timer, each kind of
// wait having one length, up to kLateness late so that one timer entry
// serves a burst of connections) takes its connection out of the lot, and
// one thread closes all that ended together.
//
// Thread-safe. The threads are detached and share their state with the
// lot, so that the lot may go away on one of them (the last connection
// ending there); every parked or served connection keeps its server, and so
// the lot, alive.
class ParkingLot {
public:
    static constexpr auto kLateness = std::chrono::milliseconds(50);
    static constexpr auto kSpareLife = std::chrono::seconds(2);

    enum class Wait { firstRequest, nextRequest };

    ParkingLot(Clock::duration firstRequest, Clock::duration nextRequest, std::size_t maxThreads);
    ~ParkingLot();
    ParkingLot(const ParkingLot&) = delete;
    ParkingLot& operator=(const ParkingLot&) = delete;

    // Keeps conn until its socket turns readable, when a thread of the lot
    // resumes it, or until its wait, counted from `since`, ends. The caller
    // lets go of conn at once, since another thread may resume it before
    // park() returns. False when the lot cannot keep it (out of descriptors
    // or memory, or no thread to serve it): the caller still owns it then.
    bool park(const std::shared_ptr<Conn>& conn, Wait wait, Clock::time_point since);
    // Ends the wait of every parked connection, as if its time had passed,
    // and refuses those parked from now on: the server is shutting down.
    // (Not every system reports a socket shut down on our side as
    // readable: WSAPoll under Wine does not.)
    void endAll();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendaro::net::detail
