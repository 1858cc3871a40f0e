#include "net/peer_watcher.h"

#include <algorithm>
#include <system_error>

#ifndef _WIN32
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace wendaro::net::detail {

namespace {

using Native = PeerWatcher::Native;

#ifdef _WIN32
using PollFd = WSAPOLLFD;
constexpr Native kNone = INVALID_SOCKET;
// Readable covers the client's next bytes, the end of its stream and a reset
// alike; probePeer() tells them apart.
constexpr SHORT kSockEvents = POLLRDNORM;
constexpr SHORT kWakeEvents = POLLRDNORM;
// Under Wine, a socket left in a WSAPoll set after its request ended held up
// new connections of the server: the thread lets go of it at once.
constexpr bool kWakeOnRemove = true;

int pollFor(PollFd* fds, std::size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
bool interrupted() { return false; }

// WSAPoll takes sockets only: a UDP socket on loopback that sends to itself.
Native openWake() {
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return kNone;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        return kNone;
    }
    return s;
}
void closeWake(Native s) { ::closesocket(s); }
void signalWake(Native s) { ::send(s, "w", 1, 0); }
void drainWakeFd(Native s) {
    char b[64];
    while (::recv(s, b, sizeof b, 0) > 0) {
    }
}
#else
using PollFd = pollfd;
constexpr Native kNone = -1;
// The client's FIN shows as POLLRDHUP and a reset as POLLHUP or POLLERR
// (always reported); the bytes of its next request do not wake the thread.
constexpr short kSockEvents = POLLRDHUP;
// TLS: bytes too, so that a TLS 1.2 alert (readable by its record type) is
// seen without a hang-up.
constexpr short kTlsSockEvents = POLLRDHUP | POLLIN;
constexpr short kWakeEvents = POLLIN;
// A socket still in the poll set after its request ended costs nothing
// here: the bytes of its next request do not wake the thread.
constexpr bool kWakeOnRemove = false;

int pollFor(PollFd* fds, std::size_t n, int ms) { return ::poll(fds, n, ms); }
bool interrupted() { return errno == EINTR; }

Native openWake() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
void closeWake(Native fd) { ::close(fd); }
void signalWake(Native fd) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}
void drainWakeFd(Native fd) {
    std::uint64_t count;
    (void)!::read(fd, &count, sizeof count);
}
#endif

PollFd pollEntry(Native s, short events) {
    PollFd p{};
    p.fd = s;
    p.events = events;
    return p;
}

}  // namespace

PeerWatcher::PeerWatcher(Clock::duration grace) : grace_(grace), wake_(kNone) {}

PeerWatcher::~PeerWatcher() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        if (started_) signalWake(wake_);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ != kNone) closeWake(wake_);
}

bool PeerWatcher::startLocked() {
    if (started_) return true;
    if (wake_ == kNone) wake_ = openWake();
    if (wake_ == kNone) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    started_ = true;
    return true;
}

std::uint64_t PeerWatcher::add(Wire& wire, ContextPtr ctx) {
    std::lock_guard lk(mu_);
    if (stop_ || !startLocked()) return 0;
    auto due = Clock::now() + grace_;
    std::uint64_t id = nextId_++;
    entries_.push_back(Entry{id, &wire, static_cast<Native>(wire.socket().native_handle()), std::move(ctx), due,
                             State::waiting, false});
    if (sleeping_ && due < wakeAt_) wakeLocked();
    return id;
}

bool PeerWatcher::remove(std::uint64_t id) {
    if (id == 0) return false;
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return false;
    bool gone = it->gone;
    bool polled = it->state == State::polled;
    // The thread finds entries by id, so order does not matter.
    if (it != entries_.end() - 1) *it = std::move(entries_.back());
    entries_.pop_back();
    if (kWakeOnRemove && polled && sleeping_) wakeLocked();
    return gone;
}

std::size_t PeerWatcher::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

void PeerWatcher::wakeLocked() {
    signalWake(wake_);
    sleeping_ = false;  // one signal is enough until it sleeps again
}

void PeerWatcher::run() {
    std::vector<PollFd> fds;
    std::vector<std::uint64_t> ids;  // of fds[1...]
    std::vector<ContextPtr> cancel;
    std::unique_lock lk(mu_);
    while (!stop_) {
        auto now = Clock::now();
        auto next = Clock::time_point::max();
        fds.clear();
        ids.clear();
        fds.push_back(pollEntry(wake_, kWakeEvents));
        for (auto& e : entries_) {
            if (e.state == State::waiting) {
                if (e.due > now) {
                    next = std::min(next, e.due);
                    continue;
                }
                e.state = State::polled;
            }
            if (e.state != State::polled) continue;
#ifdef _WIN32
            fds.push_back(pollEntry(e.sock, kSockEvents));
#else
            fds.push_back(pollEntry(e.sock, e.wire->isTls() && !e.hangUpOnly ? kTlsSockEvents : kSockEvents));
#endif
            ids.push_back(e.id);
        }
        int ms = -1;
        if (next != Clock::time_point::max())
            ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 60'000));
        sleeping_ = true;
        wakeAt_ = next;
        lk.unlock();
        int n = pollFor(fds.data(), fds.size(), ms);
        bool failed = n < 0 && !interrupted();
        lk.lock();
        sleeping_ = false;
        if (failed) {
            // Nothing to wait on that could fail for long; do not spin meanwhile.
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lk.lock();
            continue;
        }
        if (n <= 0) continue;
        if (fds[0].revents != 0) drainWakeFd(wake_);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            std::uint64_t id = ids[i - 1];
            auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
            // Removed meanwhile: its connection thread may read the socket again.
            if (it == entries_.end() || it->state != State::polled) continue;
            switch (it->wire->probePeer(std::chrono::milliseconds(0))) {
                case PeerProbe::quiet:
                    break;
                case PeerProbe::readable:
#ifndef _WIN32
                    if (it->wire->isTls()) {
                        it->hangUpOnly = true;
                        break;
                    }
#endif
                    it->state = State::settled;  // its next request, for the connection thread
                    break;
                case PeerProbe::gone:
                    it->state = State::settled;
                    it->gone = true;
                    cancel.push_back(it->ctx);
                    break;
            }
        }
        if (!cancel.empty()) {
            // Cancelling runs the request's callbacks, which may wait for
            // locks of their own; never under ours.
            lk.unlock();
            for (auto& c : cancel) c->cancel();
            cancel.clear();
            lk.lock();
        }
    }
}

}  // namespace wendaro::net::detail
