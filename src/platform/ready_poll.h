// Many sockets waited on by one thread until each turns readable: the HTTP
// server's parking place for connections between requests. A socket is
// reported once per add() and then left alone until it is added again, so
// that the thread it is handed to reads it undisturbed. Implementations:
// posix/ready_poll.cpp (epoll, one-shot, and an eventfd for the wake-up;
// the cost of a wait does not grow with the number of sockets),
// win32/ready_poll.cpp (WSAPoll over a list rebuilt for each wait, and a
// loopback UDP socket that sends to itself; enough for a desktop agent's
// few connections).
//
// Thread-safe: add(), remove() and wake() from any thread once open() has
// succeeded; wait() from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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
    // it, or it is shut down; key comes back from wait() then. s must not
    // be watched already. False when the system refused (out of memory).
    bool add(SocketHandle s, std::uint64_t key);
    // Stops watching s before it is closed, when it has not been reported.
    void remove(SocketHandle s);

    // Waits up to ms milliseconds (-1: no limit) for watched sockets to turn
    // readable or for wake(), and appends the keys of those that did to
    // ready; each stops being watched. False when the system refused the
    // wait (nothing is appended then).
    bool wait(int ms, std::vector<std::uint64_t>& ready);
    // Ends the wait in progress, or the next one.
    void wake();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendaro::platform
