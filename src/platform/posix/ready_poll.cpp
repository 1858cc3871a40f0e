#include "platform/ready_poll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/unique_fd.h"

namespace wendaro::platform {

namespace {

// The key of the wake-up; socket keys are the caller's.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

}  // namespace

struct ReadyPoll::Impl {
    posix::UniqueFd epoll;
    // A counting eventfd: each wake-up is taken by one waiting thread, and
    // it stays readable while wake-ups are left.
    posix::UniqueFd wake;
};

ReadyPoll::ReadyPoll() : impl_(std::make_unique<Impl>()) {}
ReadyPoll::~ReadyPoll() = default;

bool ReadyPoll::open() {
    posix::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    posix::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE));
    if (!ep || !wake) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return false;
    impl_->epoll = std::move(ep);
    impl_->wake = std::move(wake);
    return true;
}

// One-shot: a reported socket stays registered but disarmed, so adding it
// again is one EPOLL_CTL_MOD; a socket closed meanwhile has left the set by
// itself, and its number may come back as a new socket, which is then added
// afresh. EPOLLRDHUP reports the peer's end of data, EPOLLHUP and EPOLLERR
// (always reported) a reset or a shut-down socket. A socket readable
// already is reported at once.
bool ReadyPoll::add(SocketHandle s, std::uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = key;
    const int fd = static_cast<int>(s);
    if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    return errno == ENOENT && ::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Waiting threads are woken one per event, the longest waiting first.
int ReadyPoll::wait(int ms, std::uint64_t& key) {
    epoll_event ev{};
    int n = ::epoll_wait(impl_->epoll.get(), &ev, 1, ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    if (ev.data.u64 == kWakeKey) {
        std::uint64_t one;
        (void)!::read(impl_->wake.get(), &one, sizeof one);
        return 0;
    }
    key = ev.data.u64;
    return 1;
}

void ReadyPoll::wake() {
    std::uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace wendaro::platform
