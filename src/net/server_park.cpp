#include "net/server_park.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "net/server_internal.h"
#include "platform/ready_poll.h"

namespace wendaro::net::detail {

struct ParkingLot::State {
    State(Clock::duration first, Clock::duration next) : waits{first, next} {}

    const std::array<Clock::duration, 2> waits;
    mutable Mutex mu;
    // Opened with the thread; its own calls are thread-safe, but sockets
    // are added and removed under mu, with the lines.
    platform::ReadyPoll poll;
    std::array<std::list<Parked>, 2> lines GUARDED_BY(mu);
    bool started GUARDED_BY(mu) = false;
    bool stop GUARDED_BY(mu) = false;
    // While the thread waits: when it wakes by itself (max: never; min:
    // it is awake or has been woken).
    Clock::time_point wakeAt GUARDED_BY(mu) = Clock::time_point::min();

    static std::uint64_t keyOf(const Conn* c) { return reinterpret_cast<std::uintptr_t>(c); }
    static Conn* connOf(std::uint64_t key) { return reinterpret_cast<Conn*>(static_cast<std::uintptr_t>(key)); }

    bool startLocked(const std::shared_ptr<State>& self) REQUIRES(mu) {
        if (started) return true;
        if (!poll.open()) return false;
        try {
            std::thread([self] { run(self); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        started = true;
        return true;
    }

    // The earliest end of a wait, or max.
    Clock::time_point nextDueLocked() const REQUIRES(mu) {
        auto due = Clock::time_point::max();
        for (const auto& line : lines)
            if (!line.empty()) due = std::min(due, line.front().until);
        return due;
    }

    static void run(const std::shared_ptr<State>& s) {
        std::vector<std::uint64_t> ready;
        std::vector<std::shared_ptr<Conn>> woken, expired;
        MutexLock lk(s->mu);
        while (!s->stop) {
            auto now = Clock::now();
            auto due = s->nextDueLocked();
            int ms = -1;
            if (due != Clock::time_point::max()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(due - now, Clock::duration::zero()));
                ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>((left + kLateness).count(), 60'000));
            }
            s->wakeAt = ms < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
            lk.unlock();
            ready.clear();
            bool ok = s->poll.wait(ms, ready);
            lk.lock();
            s->wakeAt = Clock::time_point::min();  // awake: nobody needs to wake it
            if (!ok) {
                // Nothing that could fail for long; do not spin meanwhile.
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lk.lock();
                continue;
            }
            // Only this thread takes connections out, and a reported one was
            // in the lot when it was reported: its spot is still valid.
            for (auto key : ready) {
                Conn* c = connOf(key);
                auto& spot = c->parkingSpot();
                woken.push_back(std::move(spot.at->conn));
                s->lines[static_cast<std::size_t>(spot.line)].erase(spot.at);
            }
            now = Clock::now();
            for (auto& line : s->lines) {
                while (!line.empty() && line.front().until <= now) {
                    s->poll.remove(line.front().conn->socket());
                    expired.push_back(std::move(line.front().conn));
                    line.pop_front();
                }
            }
            if (woken.empty() && expired.empty()) continue;
            lk.unlock();
            for (auto& c : woken) Conn::wake(std::move(c));
            for (auto& c : expired) c->expire();
            woken.clear();
            expired.clear();
            lk.lock();
        }
    }
};

ParkingLot::ParkingLot(Clock::duration firstRequest, Clock::duration nextRequest)
    : state_(std::make_shared<State>(firstRequest, nextRequest)) {}

ParkingLot::~ParkingLot() {
    MutexLock lk(state_->mu);
    state_->stop = true;
    if (state_->started) state_->poll.wake();
}

bool ParkingLot::park(const std::shared_ptr<Conn>& conn, Wait wait, Clock::time_point since) {
    auto& s = *state_;
    const auto i = static_cast<std::size_t>(wait);
    MutexLock lk(s.mu);
    if (s.stop || !s.startLocked(state_)) return false;
    auto until = since + s.waits[i];
    auto& line = s.lines[i];
    try {
        line.push_back(Parked{conn, until});
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto& spot = conn->parkingSpot();
    spot.at = std::prev(line.end());
    spot.line = wait;
    if (!s.poll.add(conn->socket(), State::keyOf(conn.get()))) {
        line.pop_back();
        return false;
    }
    // The thread sleeps past this wait's end only when nothing ended sooner
    // was waiting: the line was empty.
    if (until + kLateness < s.wakeAt) {
        s.wakeAt = Clock::time_point::min();
        s.poll.wake();
    }
    return true;
}

std::size_t ParkingLot::size() const {
    MutexLock lk(state_->mu);
    return state_->lines[0].size() + state_->lines[1].size();
}

}  // namespace wendaro::net::detail
