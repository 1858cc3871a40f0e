#include "platform/ready_poll.h"

#include <winsock2.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/win32/winsock.h"

namespace wendaro::platform {

struct ReadyPoll::Impl {
    TcpSocket wake;  // a UDP socket bound to loopback and connected to itself
    std::mutex mu;
    std::vector<std::pair<SOCKET, std::uint64_t>> watched;  // under mu
};

ReadyPoll::ReadyPoll() : impl_(std::make_unique<Impl>()) {}
ReadyPoll::~ReadyPoll() = default;

bool ReadyPoll::open() {
    win32::startWinsock();
    TcpSocket s(static_cast<SocketHandle>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)));
    if (!s.valid()) return false;
    const SOCKET sock = win32::socketOf(s.native());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long nonBlocking = 1;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(sock, FIONBIO, &nonBlocking) != 0)
        return false;
    impl_->wake = std::move(s);
    return true;
}

// Waits in progress do not see a socket added meanwhile: one is woken to
// start again with it.
bool ReadyPoll::add(SocketHandle s, std::uint64_t key) {
    try {
        std::lock_guard lk(impl_->mu);
        impl_->watched.emplace_back(win32::socketOf(s), key);
    } catch (const std::bad_alloc&) {
        return false;
    }
    wake();
    return true;
}

// Every waiting thread sees a ready socket; the first to look takes it.
int ReadyPoll::wait(int ms, std::uint64_t& key) {
    std::vector<WSAPOLLFD> fds;
    std::vector<std::uint64_t> keys;
    WSAPOLLFD w{};
    w.fd = win32::socketOf(impl_->wake.native());
    w.events = POLLRDNORM;
    try {
        fds.push_back(w);
        std::lock_guard lk(impl_->mu);
        for (const auto& [sock, k] : impl_->watched) {
            WSAPOLLFD p{};
            p.fd = sock;
            p.events = POLLRDNORM;  // the peer's bytes, its end of data and a reset alike
            fds.push_back(p);
            keys.push_back(k);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    if (n < 0) return -1;
    if (fds[0].revents != 0) {
        char b;
        if (::recv(fds[0].fd, &b, 1, 0) == 1) return 0;  // one wake-up, one datagram
    }
    std::lock_guard lk(impl_->mu);
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Taken by another thread meanwhile, or added again under a new key.
        auto it = std::find_if(impl_->watched.begin(), impl_->watched.end(),
                               [&](const auto& x) { return x.first == fds[i].fd && x.second == keys[i - 1]; });
        if (it == impl_->watched.end()) continue;
        impl_->watched.erase(it);
        key = keys[i - 1];
        return 1;
    }
    return 0;
}

void ReadyPoll::wake() { ::send(win32::socketOf(impl_->wake.native()), "w", 1, 0); }

}  // namespace wendaro::platform
