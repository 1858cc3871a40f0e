#include "net/peer_watcher.h"

#include <algorithm>
#include <system_error>

namespace wendaro::net::detail {

using platform::SocketPoll;

PeerWatcher::PeerWatcher(Clock::duration grace) : grace_(grace) {}

PeerWatcher::~PeerWatcher() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        if (started_) poll_.wake();
    }
    if (thread_.joinable()) thread_.join();
}

bool PeerWatcher::startLocked() {
    if (started_) return true;
    if (!poll_.open()) return false;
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
    entries_.push_back(Entry{id, &wire, wire.native(), std::move(ctx), due, State::waiting, false});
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
    if (SocketPoll::releasesAtOnce() && polled && sleeping_) wakeLocked();
    return gone;
}

std::size_t PeerWatcher::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

void PeerWatcher::wakeLocked() {
    poll_.wake();
    sleeping_ = false;  // one signal is enough until it sleeps again
}

void PeerWatcher::run() {
    std::vector<std::uint64_t> ids;  // of the sockets in the poll set, in order
    std::vector<ContextPtr> cancel;
    std::unique_lock lk(mu_);
    while (!stop_) {
        auto now = Clock::now();
        auto next = Clock::time_point::max();
        poll_.clear();
        ids.clear();
        for (auto& e : entries_) {
            if (e.state == State::waiting) {
                if (e.due > now) {
                    next = std::min(next, e.due);
                    continue;
                }
                e.state = State::polled;
            }
            if (e.state != State::polled) continue;
            poll_.add(e.sock, e.wire->isTls() && !e.hangUpOnly ? SocketPoll::Event::hangUpOrBytes
                                                               : SocketPoll::Event::hangUp);
            ids.push_back(e.id);
        }
        int ms = -1;
        if (next != Clock::time_point::max())
            ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 60'000));
        sleeping_ = true;
        wakeAt_ = next;
        lk.unlock();
        int n = poll_.wait(ms);
        lk.lock();
        sleeping_ = false;
        if (n < 0) {
            // Nothing to wait on that could fail for long; do not spin meanwhile.
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lk.lock();
            continue;
        }
        if (n == 0) continue;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!poll_.ready(i)) continue;
            std::uint64_t id = ids[i];
            auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
            // Removed meanwhile: its connection thread may read the socket again.
            if (it == entries_.end() || it->state != State::polled) continue;
            switch (it->wire->probePeer(std::chrono::milliseconds(0))) {
                case PeerProbe::quiet:
                    break;
                case PeerProbe::readable:
                    if (it->wire->isTls() && SocketPoll::seesHangUpAlone()) {
                        it->hangUpOnly = true;
                        break;
                    }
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
