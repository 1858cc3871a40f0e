// A blocking name lookup (getaddrinfo) that a dial can give up on: the lookup
// runs on a thread of its own, and the caller stops waiting at its deadline or
// when the dial is cancelled. A lookup given up on ends in the background and
// frees its own answer. Used by the posix and win32 dials alike.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/context.h"
#include "platform/tcp.h"

namespace wendaro::platform {

// The answer of lookup() (which must own what it returns), or none when the
// deadline passed or cancel was called first (cancel.cancelled() tells which).
template <class Lookup>
auto lookupWithin(Lookup lookup, Clock::time_point deadline, DialCancel& cancel)
    -> std::optional<std::invoke_result_t<Lookup>> {
    using Answer = std::invoke_result_t<Lookup>;
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;  // cancelled
        std::optional<Answer> answer;
    };
    auto shared = std::make_shared<Shared>();
    auto wake = [shared] {
        std::lock_guard lk(shared->mu);
        shared->stop = true;
        shared->cv.notify_all();
    };
    if (!cancel.setWake(wake)) return std::nullopt;
    try {
        std::thread([shared, lookup]() mutable {
            auto answer = lookup();
            std::lock_guard lk(shared->mu);
            shared->answer.emplace(std::move(answer));
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: look up on this one, without the deadline.
        cancel.clearWake();
        return lookup();
    }
    std::optional<Answer> out;
    {
        std::unique_lock lk(shared->mu);
        shared->cv.wait_until(lk, deadline, [&] { return shared->stop || shared->answer.has_value(); });
        if (!shared->stop) out = std::move(shared->answer);
    }
    cancel.clearWake();
    return out;
}

}  // namespace wendaro::platform
