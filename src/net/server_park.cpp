#include "net/server_park.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/timer.h"
#include "net/server_internal.h"
#include "platform/ready_poll.h"

namespace wendaro::net::detail {

struct ParkingLot::State : std::enable_shared_from_this<State> {
    State(Clock::duration first, Clock::duration next, std::size_t maxThreads)
        : waits{first, next}, limit(std::max<std::size_t>(maxThreads, 1)) {}

    struct Due {
        std::uint64_t key;
        Clock::time_point until;
    };
    struct Entry {
        std::shared_ptr<Conn> conn;
        Wait line;
        std::list<Due>::iterator due;
    };

    const std::array<Clock::duration, 2> waits;
    const std::size_t limit;
    Mutex mu;
    // Opened with the first connection; its own calls are thread-safe.
    platform::ReadyPoll poll;
    bool opened GUARDED_BY(mu) = false;
    // By key: each park() takes a new one, so a key never names two.
    std::unordered_map<std::uint64_t, Entry> parked GUARDED_BY(mu);
    // Each in the order its waits end, since each kind has one length.
    std::array<std::list<Due>, 2> lines GUARDED_BY(mu);
    std::uint64_t nextKey GUARDED_BY(mu) = 1;
    // Taken out of the lot when their waits ended, for a thread to close.
    std::vector<std::shared_ptr<Conn>> ended GUARDED_BY(mu);
    std::size_t threads GUARDED_BY(mu) = 0;   // serving or waiting
    std::size_t waiting GUARDED_BY(mu) = 0;   // in poll.wait()
    std::size_t starting GUARDED_BY(mu) = 0;  // started, and yet to wait

    // Whether a thread waits, or is about to, for the next readable one.
    bool awaitedLocked() const REQUIRES(mu) { return waiting + starting > 0; }
    bool stop GUARDED_BY(mu) = false;
    bool refusing GUARDED_BY(mu) = false;  // endAll() has run
    // The timer entry that is to end the next waits: when it fires (max:
    // none), and its number; earlier ones that were replaced find another.
    Clock::time_point timerAt GUARDED_BY(mu) = Clock::time_point::max();
    std::uint64_t timerSeq GUARDED_BY(mu) = 0;

    bool startLocked() REQUIRES(mu) {
        if (threads >= limit) return false;
        try {
            std::thread([self = shared_from_this()] { serve(self); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++threads;
        ++starting;
        return true;
    }

    // Has the timer end the waits due by `until`, unless it does sooner.
    void armLocked(Clock::time_point until) REQUIRES(mu) {
        auto at = until + kLateness;
        if (at >= timerAt) return;
        auto seq = ++timerSeq;
        timer::schedule(at, [weak = weak_from_this(), seq] {
            if (auto s = weak.lock()) s->endWaits(seq);
        });
        timerAt = at;
    }

    // The timer thread: takes the connections whose waits have ended by
    // `now` out of the lot and wakes one thread to close them all. Their
    // sockets may still be reported; their keys then name nothing.
    void endWaits(std::uint64_t seq) EXCLUDES(mu) {
        MutexLock lk(mu);
        if (seq != timerSeq) return;
        timerAt = Clock::time_point::max();
        endWaitsLocked(Clock::now());
    }

    void endWaitsLocked(Clock::time_point now) REQUIRES(mu) {
        auto next = Clock::time_point::max();
        const bool idle = ended.empty();
        for (auto& line : lines) {
            while (!line.empty() && line.front().until <= now) {
                auto it = parked.find(line.front().key);
                try {
                    ended.push_back(std::move(it->second.conn));
                } catch (const std::bad_alloc&) {
                    it->second.conn->shutdownSocket();  // found readable and closed instead
                    break;
                }
                parked.erase(it);
                line.pop_front();
            }
            if (!line.empty()) next = std::min(next, line.front().until);
        }
        if (idle && !ended.empty()) poll.wake();
        try {
            if (next != Clock::time_point::max()) armLocked(next);
        } catch (const std::exception&) {
            // No timer to spare: the next park() arms one.
        }
    }

    static int msUntil(Clock::time_point t) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, 60'000));
    }

    // A thread of the lot: waits in the poll and serves each connection it
    // is given, until it has been a spare for kSpareLife while another
    // waits too; the one waiting thread stays while connections are parked.
    static void serve(const std::shared_ptr<State>& s) {
        MutexLock lk(s->mu);
        --s->starting;
        auto idleSince = Clock::now();
        while (!s->stop) {
            if (!s->ended.empty()) {
                auto batch = std::move(s->ended);
                s->ended.clear();
                lk.unlock();
                for (auto& c : batch) c->expire();
                batch.clear();
                lk.lock();
                continue;
            }
            const bool needed = s->waiting == 0 && !s->parked.empty();
            ++s->waiting;
            const int ms = needed ? -1 : msUntil(idleSince + kSpareLife);
            lk.unlock();
            std::uint64_t key = 0;
            const int got = s->poll.wait(ms, key);
            lk.lock();
            --s->waiting;
            if (got < 0) {
                // Nothing that could fail for long; do not spin meanwhile.
                lk.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lk.lock();
                continue;
            }
            auto it = got == 1 ? s->parked.find(key) : s->parked.end();
            if (it == s->parked.end()) {
                if (s->ended.empty() && Clock::now() >= idleSince + kSpareLife &&
                    (s->waiting > 0 || s->parked.empty()))
                    break;
                continue;
            }
            auto conn = std::move(it->second.conn);
            s->lines[static_cast<std::size_t>(it->second.line)].erase(it->second.due);
            s->parked.erase(it);
            // Another waits while this one serves.
            if (!s->awaitedLocked()) s->startLocked();
            lk.unlock();
            conn->resume();
            conn.reset();  // what it holds goes before the lock is taken again
            lk.lock();
            idleSince = Clock::now();
        }
        --s->threads;
    }
};

ParkingLot::ParkingLot(Clock::duration firstRequest, Clock::duration nextRequest, std::size_t maxThreads)
    : state_(std::make_shared<State>(firstRequest, nextRequest, maxThreads)) {}

// Every connection has ended: the threads are waiting, or about to.
ParkingLot::~ParkingLot() {
    MutexLock lk(state_->mu);
    state_->stop = true;
    for (std::size_t i = 0; i < state_->threads; ++i) state_->poll.wake();
}

void ParkingLot::endAll() {
    MutexLock lk(state_->mu);
    state_->refusing = true;
    state_->endWaitsLocked(Clock::time_point::max());
}

bool ParkingLot::park(const std::shared_ptr<Conn>& conn, Wait wait, Clock::time_point since) {
    auto& s = *state_;
    const auto i = static_cast<std::size_t>(wait);
    MutexLock lk(s.mu);
    if (s.stop || s.refusing) return false;
    if (!s.opened) {
        if (!s.poll.open()) return false;
        s.opened = true;
    }
    // A thread is to wait for it; one that parks its own connection is
    // counted as busy, and the spare it may start here stays for others.
    if (!s.awaitedLocked()) s.startLocked();
    if (s.threads == 0) return false;
    const auto until = since + s.waits[i];
    const auto key = s.nextKey++;
    auto& line = s.lines[i];
    try {
        line.push_back(State::Due{key, until});
        try {
            s.parked.emplace(key, State::Entry{conn, wait, std::prev(line.end())});
            s.armLocked(until);
        } catch (...) {
            s.parked.erase(key);
            line.pop_back();
            throw;
        }
    } catch (const std::exception&) {
        return false;
    }
    if (!s.poll.add(conn->socket(), key)) {
        s.parked.erase(key);
        line.pop_back();
        return false;
    }
    return true;
}

}  // namespace wendaro::net::detail
