// One thread's wait on many sockets at once for their peers leaving, with a
// wake-up that other threads send: the HTTP server's watcher of departed
// clients. Implementations: posix/socket_poll.cpp (poll and an eventfd),
// win32/socket_poll.cpp (WSAPoll and a loopback UDP socket that sends to
// itself, since WSAPoll takes sockets only).
//
// The waiting thread alone calls clear(), add(), wait() and ready(); any
// thread may call wake() once open() has succeeded.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/tcp.h"

namespace wendaro::platform {

class SocketPoll {
public:
    SocketPoll();
    ~SocketPoll();
    SocketPoll(const SocketPoll&) = delete;
    SocketPoll& operator=(const SocketPoll&) = delete;

    // Makes the wake-up; false when it cannot be made (out of descriptors).
    bool open();

    // What a socket is watched for. Where the system cannot wait for a
    // hang-up alone (see seesHangUpAlone), both wait for the socket to turn
    // readable, which a hang-up and a reset make it as well.
    enum class Event {
        hangUp,         // the peer's end of data or a reset; its bytes do not count
        hangUpOrBytes,  // that, or bytes arriving
    };
    // The set of the next wait(), in the order added.
    void clear();
    void add(SocketHandle s, Event what);
    // Waits up to ms milliseconds (-1: no limit) for an event on a socket of
    // the set or for wake(). The number of sockets with an event (0 when
    // woken, interrupted or the time passed), or -1 when the system refused
    // the wait.
    int wait(int ms);
    // Whether the i-th socket added had an event in the last wait().
    bool ready(std::size_t i) const;
    // Ends the wait in progress, or the next one.
    void wake();

    // Whether a hang-up can be waited for without the peer's bytes ending
    // the wait too (Linux).
    static bool seesHangUpAlone();
    // Whether a socket should leave the set as soon as its watch ends,
    // rather than at the next wait: under Wine a socket left in a WSAPoll
    // set after its request ended held up new connections of the server.
    static bool releasesAtOnce();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendaro::platform
