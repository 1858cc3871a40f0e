// A blocking name lookup (getaddrinfo) that a dial can give up on: the lookup
// runs on a thread of its own, and the caller stops waiting at its deadline or
// when its Context ends. A lookup given up on ends in the background and
// frees its own answer. Private to platform/: the dial's.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/context.h"

namespace wendaro::platform {

// The answer of lookup() (which must own what it returns), or none when the
// deadline passed or ctx ended first (ctx->done() tells which).
template <class Lookup>
auto lookupWithin(Lookup lookup, Clock::time_point deadline, const ContextPtr& ctx)
    -> std::optional<std::invoke_result_t<Lookup>> {
    using Answer = std::invoke_result_t<Lookup>;
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;  // the Context ended
        std::optional<Answer> answer;
    };
    if (ctx->done()) return std::nullopt;
    auto shared = std::make_shared<Shared>();
    auto reg = ctx->onDone([shared] {
        std::lock_guard lk(shared->mu);
        shared->stop = true;
        shared->cv.notify_all();
    });
    try {
        std::thread([shared, lookup]() mutable {
            auto answer = lookup();
            std::lock_guard lk(shared->mu);
            shared->answer.emplace(std::move(answer));
            shared->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: look up on this one, without the deadline.
        return lookup();
    }
    std::unique_lock lk(shared->mu);
    shared->cv.wait_until(lk, deadline, [&] { return shared->stop || shared->answer.has_value(); });
    if (shared->stop) return std::nullopt;
    return std::move(shared->answer);
}

}  // namespace wendaro::platform
