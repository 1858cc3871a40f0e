// A message loop's Quit on Linux: an eventfd the loop polls beside its own
// descriptors, so that a Quit from any thread wakes it without polling.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "platform/desktop.h"
#include "platform/posix/unique_fd.h"

namespace wendaro::platform::posix {

class QuitEvent final : public MessageLoop {
public:
    static Result<std::shared_ptr<QuitEvent>> Open() {
        UniqueFd quit(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!quit) return fail(errnoError("eventfd", errno));
        return std::make_shared<QuitEvent>(std::move(quit));
    }
    explicit QuitEvent(UniqueFd quit) : quit_(std::move(quit)) {}

    void Quit() override {
        std::uint64_t one = 1;
        // The counter only grows; a Quit after the loop ended changes nothing.
        while (::write(quit_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // Readable once Quit has been called.
    int fd() const { return quit_.get(); }

private:
    UniqueFd quit_;
};

}  // namespace wendaro::platform::posix
