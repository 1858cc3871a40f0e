// Many sockets waited on by a few threads until each turns readable: the
// HTTP server's parking place for connections between requests, where its
// spare threads wait for the next connection to serve. A socket is
// reported once per add(), to one waiting thread, and then left alone
// until it is added again, so that the thread it goes to reads it
// undisturbed. Implementations: posix/ready_poll.cpp (epoll, one-shot, and
// an eventfd for wake-ups; a ready socket wakes one waiting thread, and the
// cost of a wait does not grow with the number of sockets),
// win32/ready_poll.cpp (WSAPoll over a list rebuilt for each wait, every
// waiting thread woken and one taking the socket, and a loopback UDP socket
// that sends to itself; enough for a desktop agent's few connections).
//
// Thread-safe: every call from any thread once open() has succeeded, wait()
// from several at once.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/tcp.h"

namespace wendaro::platform {

class ReadyPoll {
public:
    ReadyPoll();
    ~ReadyPoll();
    ReadyPoll(const ReadyPoll&) = delete;
    ReadyPoll& operator=(const ReadyPoll&) = delete;

    // Makes the poller and its wake-up; false when they cannot be made (out
    // of descriptors).
    bool open();

    // Watches s until bytes arrive on it, its peer ends the stream or resets
    // it, or it is shut down on our side (where the system reports that:
    // not WSAPoll under Wine); key comes back from wait() then. s must not
    // be watched already. False when the system refused (out of memory).
    bool add(SocketHandle s, std::uint64_t key);

    // Waits up to ms milliseconds (-1: no limit) for a watched socket to
    // turn readable or for a wake-up. 1 with its key, which stops being
    // watched; 0 when woken or the time passed; -1 when the system refused
    // the wait.
    int wait(int ms, std::uint64_t& key);
    // Ends one wait in progress, or the next one; n calls end n waits.
    void wake();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendaro::platform
