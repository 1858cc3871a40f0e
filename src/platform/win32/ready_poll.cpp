#include "platform/ready_poll.h"

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/win32/winsock.h"

namespace wendaro::platform {

// One waiting thread at a time sits in WSAPoll over the watched sockets and
// takes every socket that turned readable; the others wait for it on a
// condition variable and are handed those sockets one each. A datagram to
// the wake-up socket ends the WSAPoll when the set changes or a wake-up
// comes; what it meant is in the counters, under mu.
struct ReadyPoll::Impl {
    TcpSocket wakeSocket;  // a UDP socket bound to loopback and connected to itself
    std::mutex mu;
    std::condition_variable turn;
    std::vector<std::pair<SOCKET, std::uint64_t>> watched;
    std::deque<std::uint64_t> ready;  // taken from watched, for the waiting threads
    std::size_t wakes = 0;            // wake-ups not yet taken by a wait
    bool polling = false;             // a thread is in WSAPoll

    void interrupt() { ::send(win32::socketOf(wakeSocket.native()), "w", 1, 0); }
};

ReadyPoll::ReadyPoll() : impl_(std::make_unique<Impl>()) {}
ReadyPoll::~ReadyPoll() = default;

bool ReadyPoll::open() {
    impl_->wakeSocket = win32::openWakeSocket();
    return impl_->wakeSocket.valid();
}

bool ReadyPoll::add(SocketHandle s, std::uint64_t key) {
    std::lock_guard lk(impl_->mu);
    try {
        impl_->watched.emplace_back(win32::socketOf(s), key);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (impl_->polling) impl_->interrupt();  // to wait on the new set
    return true;
}

int ReadyPoll::wait(int ms, std::uint64_t& key) {
    auto& m = *impl_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    std::vector<WSAPOLLFD> fds;
    std::vector<std::uint64_t> keys;
    std::unique_lock lk(m.mu);
    for (;;) {
        if (!m.ready.empty()) {
            key = m.ready.front();
            m.ready.pop_front();
            return 1;
        }
        if (m.wakes > 0) {
            --m.wakes;
            return 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (ms >= 0 && now >= until) return 0;
        if (m.polling) {
            if (ms < 0)
                m.turn.wait(lk);
            else
                m.turn.wait_until(lk, until);
            continue;
        }
        try {
            fds.clear();
            keys.clear();
            WSAPOLLFD w{};
            w.fd = win32::socketOf(m.wakeSocket.native());
            w.events = POLLRDNORM;
            fds.push_back(w);
            for (const auto& [sock, k] : m.watched) {
                WSAPOLLFD p{};
                p.fd = sock;
                p.events = POLLRDNORM;  // the peer's bytes, its end of data and a reset alike
                fds.push_back(p);
                keys.push_back(k);
            }
        } catch (const std::bad_alloc&) {
            return -1;
        }
        m.polling = true;
        lk.unlock();
        const int left = ms < 0 ? -1
                                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
        int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), left);
        lk.lock();
        m.polling = false;
        m.turn.notify_all();  // another may poll now, or take what this one found
        if (n < 0) return -1;
        if (fds[0].revents != 0) {
            char b[64];
            while (::recv(fds[0].fd, b, sizeof b, 0) > 0) {
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            auto it = std::find_if(m.watched.begin(), m.watched.end(),
                                   [&](const auto& x) { return x.first == fds[i].fd && x.second == keys[i - 1]; });
            if (it == m.watched.end()) continue;
            m.watched.erase(it);
            m.ready.push_back(keys[i - 1]);
        }
    }
}

void ReadyPoll::wake() {
    std::lock_guard lk(impl_->mu);
    ++impl_->wakes;
    impl_->turn.notify_one();
    if (impl_->polling) impl_->interrupt();
}

}  // namespace wendaro::platform
