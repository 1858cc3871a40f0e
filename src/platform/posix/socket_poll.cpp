#include "platform/socket_poll.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace wendaro::platform {

struct SocketPoll::Impl {
    posix::UniqueFd wake;      // an eventfd: readable once woken
    std::vector<pollfd> fds;  // the wake-up first, then the sockets
};

SocketPoll::SocketPoll() : impl_(std::make_unique<Impl>()) {}
SocketPoll::~SocketPoll() = default;

bool SocketPoll::open() {
    impl_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    return static_cast<bool>(impl_->wake);
}

void SocketPoll::clear() {
    impl_->fds.clear();
    impl_->fds.push_back(pollfd{impl_->wake.get(), POLLIN, 0});
}

// The peer's FIN shows as POLLRDHUP and a reset as POLLHUP or POLLERR
// (always reported); bytes only as POLLIN.
void SocketPoll::add(SocketHandle s, Event what) {
    const short events = static_cast<short>(what == Event::hangUp ? POLLRDHUP : POLLRDHUP | POLLIN);
    impl_->fds.push_back(pollfd{static_cast<int>(s), events, 0});
}

int SocketPoll::wait(int ms) {
    auto& fds = impl_->fds;
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n > 0 && fds[0].revents != 0) {
        std::uint64_t count;
        (void)!::read(impl_->wake.get(), &count, sizeof count);
        --n;
    }
    return n;
}

bool SocketPoll::ready(std::size_t i) const { return impl_->fds[i + 1].revents != 0; }

void SocketPoll::wake() {
    std::uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
}

bool SocketPoll::seesHangUpAlone() { return true; }

// A socket still in the set after its request ended costs nothing here: the
// bytes of its next request do not wake the thread.
bool SocketPoll::releasesAtOnce() { return false; }

}  // namespace wendaro::platform
