// Private to net/: the threads that serve the HTTP server's connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace wendaro::net::detail {

// Runs tasks (a connection's requests, from the moment it turns readable
// until it waits again or ends) on at most `limit` threads at once; a task
// given while all of them are busy waits its turn, in order. A thread that
// finds nothing to do stays for a while as a spare, a few at most, so that
// a steady stream of requests does not start a thread for each; the rest
// end at once, so that a burst leaves no crowd of threads behind.
//
// Thread-safe. Threads are detached and share the queue with the pool, so
// that the pool may go away on one of its own threads (the last connection
// ending there); tasks already given still run.
class Workers {
public:
    static constexpr std::size_t kMaxSpares = 8;
    static constexpr auto kSpareLife = std::chrono::seconds(2);

    explicit Workers(std::size_t limit);
    ~Workers();  // spares leave; running and waiting tasks finish on their own
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // False when no thread is there to run task and none could be started
    // (out of threads): task is dropped then.
    bool run(std::function<void()> task);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendaro::net::detail
