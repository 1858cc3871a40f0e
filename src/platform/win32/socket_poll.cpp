#include "platform/socket_poll.h"

#include <winsock2.h>

#include <vector>

#include "platform/win32/winsock.h"

namespace wendaro::platform {

struct SocketPoll::Impl {
    TcpSocket wake;  // a UDP socket bound to loopback and connected to itself
    std::vector<WSAPOLLFD> fds;  // the wake-up first, then the sockets
};

SocketPoll::SocketPoll() : impl_(std::make_unique<Impl>()) {}
SocketPoll::~SocketPoll() = default;

bool SocketPoll::open() {
    impl_->wake = win32::openWakeSocket();
    return impl_->wake.valid();
}

void SocketPoll::clear() {
    impl_->fds.clear();
    WSAPOLLFD p{};
    p.fd = win32::socketOf(impl_->wake.native());
    p.events = POLLRDNORM;
    impl_->fds.push_back(p);
}

// Readable covers the peer's next bytes, the end of its stream and a reset
// alike; a look at the socket tells them apart.
void SocketPoll::add(SocketHandle s, Event) {
    WSAPOLLFD p{};
    p.fd = win32::socketOf(s);
    p.events = POLLRDNORM;
    impl_->fds.push_back(p);
}

int SocketPoll::wait(int ms) {
    auto& fds = impl_->fds;
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    if (n < 0) return -1;
    if (n > 0 && fds[0].revents != 0) {
        char b[64];
        while (::recv(fds[0].fd, b, sizeof b, 0) > 0) {
        }
        --n;
    }
    return n;
}

bool SocketPoll::ready(std::size_t i) const { return impl_->fds[i + 1].revents != 0; }

void SocketPoll::wake() { ::send(win32::socketOf(impl_->wake.native()), "w", 1, 0); }

bool SocketPoll::seesHangUpAlone() { return false; }

bool SocketPoll::releasesAtOnce() { return true; }

}  // namespace wendaro::platform
