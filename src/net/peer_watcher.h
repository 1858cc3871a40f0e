// Private to net/: one thread per server that notices clients leaving while
// their requests are served, for all connections at once, so that a request
// costs the one thread that serves it.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/http_wire.h"
#include "platform/socket_poll.h"

namespace wendaro::net::detail {

// Watches the sockets of requests whose bodies have been read and whose
// handlers still run. A socket that turns readable with nothing to read (the
// client closed or reset it) cancels the request's Context; one that shows
// bytes (the client's next request) is left to its connection thread.
//
// Most handlers finish within a few milliseconds, so a request is looked at
// only once it has run for `grace`; until then adding and removing it costs a
// lock and nothing else. The thread starts with the first request and sleeps
// in a platform::SocketPoll on the watched sockets; it is woken only when a
// request is added while it sleeps with nothing due, so an idle server has
// no wake-ups at all.
//
// Thread-safe. Each request is added and removed by its connection thread,
// whose Wire must stay open until remove() has returned; the watcher reaches
// the Wire only under its lock and only through probePeer().
class PeerWatcher {
public:
    explicit PeerWatcher(Clock::duration grace);
    ~PeerWatcher();  // stops and joins the thread; every request has been removed
    PeerWatcher(const PeerWatcher&) = delete;
    PeerWatcher& operator=(const PeerWatcher&) = delete;

    // Starts watching wire's socket for ctx's request. Returns the id for
    // remove(), or 0 when the watcher could not start (out of descriptors or
    // threads): a departed client then shows up on the request's next write.
    std::uint64_t add(Wire& wire, ContextPtr ctx);
    // Stops watching; true when the client was seen leaving (ctx has been or
    // is about to be cancelled). No-op for 0.
    bool remove(std::uint64_t id);

    // Requests being watched, for tests.
    std::size_t size() const;

private:
    enum class State {
        waiting,  // younger than grace
        polled,   // its socket is in the poll set
        settled,  // the client sent more or left: nothing more to look for
    };
    struct Entry {
        std::uint64_t id;
        Wire* wire;
        platform::SocketHandle sock;
        ContextPtr ctx;
        Clock::time_point due;
        State state;
        bool gone;
        // A TLS client's bytes were seen and were not an alert: from then on
        // only its hang-up is waited for (where the system can), since a TLS
        // 1.3 alert reads like data and its hang-up follows a moment later.
        bool hangUpOnly = false;
    };

    bool startLocked();
    void wakeLocked();
    void run();

    const Clock::duration grace_;
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    std::uint64_t nextId_ = 1;
    bool started_ = false;
    bool stop_ = false;
    // While the thread is in poll(): the time it will wake at by itself
    // (max when never). An entry due earlier needs a wake-up.
    bool sleeping_ = false;
    Clock::time_point wakeAt_{};
    platform::SocketPoll poll_;  // the thread's; wake() from any thread under mu_
    std::thread thread_;
};

}  // namespace wendaro::net::detail
