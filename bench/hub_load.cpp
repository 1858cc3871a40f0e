// The load bench/hub_scale.py puts on hubs: devices of many accounts that
// check in and heartbeat as agents do, every request made by the agent's own
// call (hub::hubJSON, with the records of proto/hub_api.h) over keep-alive
// connections.
//
//   hub_load seed --hub URL --invites FILE --devices-per-account N --out FILE [--workers N]
//       registers one account per invitation code in FILE (one a line),
//       checks in N new devices for each, and writes a line per device:
//       "<account token> <device id> <sync token> <host name>".
//   hub_load prime --hubs URL[,URL...] --devices FILE --state FILE [--connections N]
//       one heartbeat (and list) of every device, closed-loop, so that each
//       knows its list's revision; writes what the devices remember to the
//       state file
//   hub_load run --hubs URL[,URL...] --devices FILE [--state FILE] --rate R --seconds S [--warmup S]
//       [--connections N] [--checkin-every N] [--change-every N] [--seed N]
//       an open loop: requests at random (Poisson) times at R per second in
//       all, each for a device drawn at random, so that every device beats
//       at random times; the hubs share the rate evenly, each with a
//       schedule of its own and served by N connections (one agent-like
//       client each). A request is a heartbeat
//       followed by the device list when the reply's "devices_rev" is not
//       the one this device last fetched; one in --checkin-every is a
//       check-in instead (an agent starting again, after which its next
//       heartbeat fetches the list), one in --change-every of those with
//       another screen size, which moves the account's list for all its
//       devices. Latency runs from the moment a request was due, so time
//       spent waiting for a free connection counts. Prints "window start"
//       and "window end" as the measured window (after the warm-up) opens
//       and closes, then one JSON line of counts and latencies; the state
//       file, read at the start when it exists, is written at the end.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/hexrand.h"
#include "core/json.h"
#include "core/mutex.h"
#include "hub/hub_client.h"
#include "net/http.h"
#include "proto/hub_api.h"

namespace {

using namespace wendaro;
using std::chrono::duration;

// An agent's heartbeat gives up after this (hub::HubClient::Options).
constexpr auto kRequestTimeout = std::chrono::seconds(20);
// How long the run waits after its window for requests still under way.
constexpr auto kDrainTime = std::chrono::seconds(10);
constexpr int kScreenW = 1920, kOtherScreenW = 2560, kScreenH = 1080;
constexpr const char* kPassword = "bench-password";
constexpr const char* kVersion = "wendaro/1.0";

[[noreturn]] void die(const std::string& why) {
    std::cerr << "hub_load: " << why << "\n";
    std::exit(2);
}

// "--name value" pairs.
class Flags {
public:
    Flags(int argc, char** argv) {
        for (int i = 2; i + 1 < argc; i += 2) {
            std::string name = argv[i];
            if (name.rfind("--", 0) != 0) die("expected --name value, got " + name);
            values_[name.substr(2)] = argv[i + 1];
        }
        if (argc % 2 != 0) die("every flag takes a value");
    }
    std::string text(const std::string& name, std::optional<std::string> fallback = std::nullopt) const {
        auto it = values_.find(name);
        if (it != values_.end()) return it->second;
        if (!fallback) die("--" + name + " is required");
        return *fallback;
    }
    double number(const std::string& name, std::optional<double> fallback = std::nullopt) const {
        std::string t = text(name, fallback ? std::optional(std::to_string(*fallback)) : std::nullopt);
        double v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || end != t.data() + t.size()) die("--" + name + " needs a number, got " + t);
        return v;
    }

private:
    std::map<std::string, std::string> values_;
};

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

template <class T>
hub::ReplyDecoder into(T& out) {
    return [&out](const json::Value& v) { return fromJSON(v, out); };
}

// One client per connection, as each agent has its own.
std::unique_ptr<net::Client> agentClient() {
    net::ClientOptions o;
    o.maxIdlePerHost = 1;
    return std::make_unique<net::Client>(o);
}

ContextPtr requestContext() { return Context::withTimeout(Context::background(), kRequestTimeout); }

// ---------------------------------------------------------------- seed

struct SeededDevice {
    std::string token, id, syncToken, hostname;
};

proto::HubCheckinRequest checkinReport(const SeededDevice& d, int screenW) {
    proto::HubCheckinRequest r;
    r.deviceID = d.id;
    r.name = d.hostname;
    r.hostname = d.hostname;
    r.os = "linux";
    r.arch = "amd64";
    r.syncPort = 7802;
    r.syncToken = d.syncToken;
    r.screenW = screenW;
    r.screenH = kScreenH;
    r.version = kVersion;
    return r;
}

int seed(const Flags& flags) {
    const std::string hubURL = flags.text("hub");
    const std::vector<std::string> invites = lines(flags.text("invites"));
    const int perAccount = static_cast<int>(flags.number("devices-per-account"));
    const int workers = static_cast<int>(flags.number("workers", 16));
    std::vector<std::vector<SeededDevice>> accounts(invites.size());
    std::atomic<std::size_t> next{0};
    Mutex errMu;
    std::string firstError;

    auto work = [&] {
        auto client = agentClient();
        for (std::size_t a; (a = next++) < invites.size();) {
            auto failed = [&](const std::string& what, const Error& e) {
                MutexLock lock(errMu);
                if (firstError.empty()) firstError = what + ": " + e.message();
            };
            const proto::HubRegisterRequest reg{"acct" + std::to_string(a), kPassword, invites[a]};
            proto::HubSession session;
            const json::Value regBody = proto::toJSON(reg);
            if (auto st = hub::hubJSON(*client, requestContext(), proto::kHubRegister.method, hubURL,
                                       proto::kHubRegister.path, "", &regBody, into(session));
                !st)
                return failed("register", st.error());
            for (int d = 0; d < perAccount; ++d) {
                SeededDevice dev{session.token, "", newToken(), "pc-" + std::to_string(a) + "-" + std::to_string(d)};
                const json::Value body = proto::toJSON(checkinReport(dev, kScreenW));
                proto::HubCheckinReply reply;
                if (auto st = hub::hubJSON(*client, requestContext(), proto::kHubCheckin.method, hubURL,
                                           proto::kHubCheckin.path, session.token, &body, into(reply));
                    !st)
                    return failed("check-in", st.error());
                dev.id = reply.device.id;
                accounts[a].push_back(std::move(dev));
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    if (!firstError.empty()) die(firstError);
    std::ofstream out(flags.text("out"));
    for (const auto& devices : accounts)
        for (const auto& d : devices) out << d.token << ' ' << d.id << ' ' << d.syncToken << ' ' << d.hostname << '\n';
    return out.good() ? 0 : 1;
}

// ---------------------------------------------------------------- run

// A device as the run plays it: what its agent remembers between requests.
struct PlayedDevice {
    SeededDevice seeded;
    Mutex mu;
    int screenW GUARDED_BY(mu) = kScreenW;
    std::string devicesRev GUARDED_BY(mu);  // of its last list fetch; empty: fetch at the next heartbeat
};

struct Job {
    std::size_t device;
    Clock::time_point due;
    bool checkin;
    bool changesScreen;
};

class JobQueue {
public:
    void push(Job job) EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            jobs_.push_back(job);
        }
        cv_.notify_one();
    }
    void close() EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    // The next job; nothing once closed and empty.
    std::optional<Job> pop() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        while (jobs_.empty() && !closed_) cv_.wait(lock);
        if (jobs_.empty()) return std::nullopt;
        Job j = jobs_.front();
        jobs_.pop_front();
        return j;
    }

private:
    Mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Job> jobs_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

// What one connection saw; merged at the end.
struct Tally {
    std::vector<float> beatMs, checkinMs;  // requests due inside the window
    std::int64_t beats = 0, lists = 0, checkins = 0;  // completed inside the window
    std::int64_t errors = 0;
    std::string firstError;
};

struct Window {
    Clock::time_point start, end;
    bool inside(Clock::time_point t) const { return t >= start && t < end; }
};

class Player {
public:
    Player(std::vector<PlayedDevice>& devices, Window window) : devices_(devices), window_(window) {}

    void serve(const std::string& hubURL, JobQueue& queue, Tally& tally, Clock::time_point giveUp) {
        auto client = agentClient();
        while (auto job = queue.pop()) {
            if (Clock::now() > giveUp) continue;  // left unanswered: counted as lost
            auto st = job->checkin ? checkin(*client, hubURL, *job, tally) : heartbeat(*client, hubURL, *job, tally);
            const auto done = Clock::now();
            if (!st) {
                ++tally.errors;
                if (tally.firstError.empty()) tally.firstError = st.error().message();
                continue;
            }
            if (window_.inside(job->due)) {
                float ms = duration<float, std::milli>(done - job->due).count();
                (job->checkin ? tally.checkinMs : tally.beatMs).push_back(ms);
            }
        }
    }

private:
    // hub::HubClient::hubHeartbeatOnce, for the device of the job.
    Status heartbeat(net::Client& client, const std::string& hubURL, const Job& job, Tally& tally) {
        PlayedDevice& d = devices_[job.device];
        int screenW;
        {
            MutexLock lock(d.mu);
            screenW = d.screenW;
        }
        const json::Value body = proto::toJSON(proto::HubHeartbeat{d.seeded.id, screenW, kScreenH, false});
        proto::HubHeartbeatReply reply;
        if (auto st = hub::hubJSON(client, requestContext(), proto::kHubHeartbeat.method, hubURL,
                                   proto::kHubHeartbeat.path, d.seeded.token, &body, into(reply));
            !st)
            return st;
        if (window_.inside(Clock::now())) ++tally.beats;
        {
            MutexLock lock(d.mu);
            if (!reply.devicesRev.empty() && reply.devicesRev == d.devicesRev) return {};
        }
        proto::HubDeviceList list;
        if (auto st = hub::hubJSON(client, requestContext(), proto::kHubDevices.method, hubURL,
                                   proto::kHubDevices.path, d.seeded.token, nullptr, into(list));
            !st)
            return st;
        if (window_.inside(Clock::now())) ++tally.lists;
        MutexLock lock(d.mu);
        d.devicesRev = reply.devicesRev;
        return {};
    }

    // hub::HubClient::HubCheckinAndSync's call: the device's whole report.
    Status checkin(net::Client& client, const std::string& hubURL, const Job& job, Tally& tally) {
        PlayedDevice& d = devices_[job.device];
        int screenW;
        {
            MutexLock lock(d.mu);
            if (job.changesScreen) d.screenW = d.screenW == kScreenW ? kOtherScreenW : kScreenW;
            screenW = d.screenW;
        }
        const json::Value body = proto::toJSON(checkinReport(d.seeded, screenW));
        proto::HubCheckinReply reply;
        if (auto st = hub::hubJSON(client, requestContext(), proto::kHubCheckin.method, hubURL,
                                   proto::kHubCheckin.path, d.seeded.token, &body, into(reply));
            !st)
            return st;
        if (window_.inside(Clock::now())) ++tally.checkins;
        MutexLock lock(d.mu);
        d.devicesRev.clear();  // the check-in's list comes without a revision
        return {};
    }

    std::vector<PlayedDevice>& devices_;
    const Window window_;
};

std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

// The q-quantile of v (sorted here); -1 when it falls on a request never
// answered.
double percentile(std::vector<float>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    float x = v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    return std::isinf(x) ? -1.0 : x;
}

Clock::duration seconds(double s) { return std::chrono::duration_cast<Clock::duration>(duration<double>(s)); }

// The devices of the seed file, with what their agents remembered at the end
// of the last run when --state names a file that exists: a running agent
// knows its list's revision, and one that starts afresh fetches its list at
// its first heartbeat, which is no steady state.
std::vector<PlayedDevice> playedDevices(const Flags& flags) {
    const std::vector<std::string> seeded = lines(flags.text("devices"));
    if (seeded.empty()) die("no devices");
    std::vector<PlayedDevice> devices(seeded.size());
    for (std::size_t i = 0; i < seeded.size(); ++i) {
        std::istringstream in(seeded[i]);
        auto& s = devices[i].seeded;
        if (!(in >> s.token >> s.id >> s.syncToken >> s.hostname)) die("bad device line: " + seeded[i]);
    }
    std::ifstream state(flags.text("state", ""));
    for (auto& d : devices) {
        MutexLock lock(d.mu);
        if (!(state >> d.screenW >> d.devicesRev)) break;
        if (d.devicesRev == "-") d.devicesRev.clear();
    }
    return devices;
}

void saveState(const Flags& flags, std::vector<PlayedDevice>& devices) {
    const std::string path = flags.text("state", "");
    if (path.empty()) return;
    std::ofstream out(path);
    for (auto& d : devices) {
        MutexLock lock(d.mu);
        out << d.screenW << ' ' << (d.devicesRev.empty() ? "-" : d.devicesRev) << '\n';
    }
    if (!out) die("cannot write " + path);
}

// The connections of a run: `connections` of them for each hub, each taking
// the jobs of its hub's queue in turn. hubs outlives the object.
class Connections {
public:
    Connections(std::vector<PlayedDevice>& devices, const std::vector<std::string>& hubs, int connections,
                Window window)
        : player_(devices, window), queues_(hubs.size()), tallies_(hubs.size() * connections) {
        const auto giveUp = window.end + kDrainTime;
        for (std::size_t h = 0; h < hubs.size(); ++h)
            for (int c = 0; c < connections; ++c)
                threads_.emplace_back([this, &hubs, h, c, connections, giveUp] {
                    player_.serve(hubs[h], queues_[h], tallies_[h * connections + c], giveUp);
                });
    }
    void push(std::size_t hub, Job job) { queues_[hub].push(job); }
    // Waits for the jobs given; returns what all connections saw.
    Tally finish() {
        for (auto& q : queues_) q.close();
        for (auto& t : threads_) t.join();
        Tally all;
        for (auto& t : tallies_) {
            all.beatMs.insert(all.beatMs.end(), t.beatMs.begin(), t.beatMs.end());
            all.checkinMs.insert(all.checkinMs.end(), t.checkinMs.begin(), t.checkinMs.end());
            all.beats += t.beats;
            all.lists += t.lists;
            all.checkins += t.checkins;
            all.errors += t.errors;
            if (all.firstError.empty()) all.firstError = t.firstError;
        }
        return all;
    }

private:
    Player player_;
    std::vector<JobQueue> queues_;
    std::vector<Tally> tallies_;
    std::vector<std::thread> threads_;
};

// The requests one hub gets: due at random times at `rate`, each for a
// device drawn at random; every checkinEvery-th a check-in, every
// changeEvery-th of those with a new screen size.
struct Schedule {
    std::int64_t dueInWindow = 0;
    std::int64_t late = 0;  // requests sent over 5 ms after they were due
    double lateMsMax = 0;

    void play(Connections& conns, std::size_t hub, double rate, std::uint64_t seed, std::size_t devices,
              std::uint64_t checkinEvery, std::uint64_t changeEvery, Clock::time_point begin, const Window& window) {
        // Ahead of the connections' threads on its cores, so that the
        // schedule holds when they are busy; without the privilege it runs
        // as it is, and lateness shows in "schedule_late".
        sched_param realtime{};
        realtime.sched_priority = 1;
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        std::mt19937_64 rng(seed);
        std::exponential_distribution<double> gap(rate);
        std::uniform_int_distribution<std::size_t> pick(0, devices - 1);
        std::uint64_t n = 0, checkins = 0;
        for (auto due = begin + seconds(gap(rng)); due < window.end; due += seconds(gap(rng))) {
            std::this_thread::sleep_until(due);
            const double lateMs = duration<double, std::milli>(Clock::now() - due).count();
            lateMsMax = std::max(lateMsMax, lateMs);
            if (lateMs > 5) ++late;
            Job job{pick(rng), due, false, false};
            if (++n % checkinEvery == 0) {
                job.checkin = true;
                job.changesScreen = ++checkins % changeEvery == 0;
            }
            if (window.inside(due)) ++dueInWindow;
            conns.push(hub, job);
        }
    }
};

// One heartbeat of every device, as fast as the connections go, so that each
// one knows its list's revision before the runs.
int prime(const Flags& flags) {
    std::vector<PlayedDevice> devices = playedDevices(flags);
    const auto begin = Clock::now();
    const Window always{begin, begin + std::chrono::hours(24)};
    const std::vector<std::string> hubs = splitComma(flags.text("hubs"));
    Connections conns(devices, hubs, static_cast<int>(flags.number("connections", 48)), always);
    for (std::size_t i = 0; i < devices.size(); ++i) conns.push(i % hubs.size(), Job{i, begin, false, false});
    Tally all = conns.finish();
    if (all.errors > 0) die("prime: " + all.firstError);
    saveState(flags, devices);
    return 0;
}

int run(const Flags& flags) {
    const std::vector<std::string> hubs = splitComma(flags.text("hubs"));
    const double rate = flags.number("rate");
    const double measured = flags.number("seconds");
    const double warmup = flags.number("warmup", 1);
    const int connections = static_cast<int>(flags.number("connections", 48));
    const auto checkinEvery = static_cast<std::uint64_t>(flags.number("checkin-every", 1000));
    const auto changeEvery = static_cast<std::uint64_t>(flags.number("change-every", 10));
    if (hubs.empty() || rate <= 0 || measured <= 0 || connections < 1 || checkinEvery < 1 || changeEvery < 1)
        die("run needs hubs, and a positive rate, time, connection count and shares");
    std::vector<PlayedDevice> devices = playedDevices(flags);

    const auto begin = Clock::now();
    const Window window{begin + seconds(warmup), begin + seconds(warmup + measured)};
    Connections conns(devices, hubs, connections, window);

    // A schedule for each hub at its share of the rate: exponential gaps make
    // each one's arrivals a Poisson process, and so are they all together.
    const auto seed = static_cast<std::uint64_t>(flags.number("seed", 1));
    std::vector<Schedule> schedules(hubs.size());
    std::vector<std::thread> schedulers;
    for (std::size_t h = 0; h < hubs.size(); ++h)
        schedulers.emplace_back([&, h] {
            schedules[h].play(conns, h, rate / static_cast<double>(hubs.size()), seed + h, devices.size(),
                              checkinEvery, changeEvery, begin, window);
        });
    std::this_thread::sleep_until(window.start);
    std::cout << "window start" << std::endl;
    std::this_thread::sleep_until(window.end);
    std::cout << "window end" << std::endl;
    for (auto& t : schedulers) t.join();
    std::int64_t dueInWindow = 0, late = 0;
    double lateMsMax = 0;
    for (const auto& sc : schedules) {
        dueInWindow += sc.dueInWindow;
        late += sc.late;
        lateMsMax = std::max(lateMsMax, sc.lateMsMax);
    }
    Tally all = conns.finish();
    saveState(flags, devices);

    // Requests due in the window that never completed count as the slowest.
    const std::int64_t lost = dueInWindow - static_cast<std::int64_t>(all.beatMs.size() + all.checkinMs.size());
    for (std::int64_t i = 0; i < lost; ++i) all.beatMs.push_back(std::numeric_limits<float>::infinity());
    json::Value out = json::Value::object();
    out["offered"] = rate;
    out["seconds"] = measured;
    // What the random schedule made of the rate within the window.
    out["due_per_s"] = static_cast<double>(dueInWindow) / measured;
    out["beats_per_s"] = static_cast<double>(all.beats) / measured;
    out["lists_per_s"] = static_cast<double>(all.lists) / measured;
    out["checkins_per_s"] = static_cast<double>(all.checkins) / measured;
    out["requests"] = all.beats + all.lists + all.checkins;
    out["errors"] = all.errors;
    out["unanswered"] = lost;
    out["first_error"] = all.firstError;
    out["beat_p50_ms"] = percentile(all.beatMs, 0.5);
    out["beat_p99_ms"] = percentile(all.beatMs, 0.99);
    out["beat_p999_ms"] = percentile(all.beatMs, 0.999);
    out["checkin_p99_ms"] = percentile(all.checkinMs, 0.99);
    out["schedule_late"] = late;
    out["schedule_late_max_ms"] = lateMsMax;
    std::cout << json::encode(out) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    Flags flags(argc, argv);
    if (mode == "seed") return seed(flags);
    if (mode == "prime") return prime(flags);
    if (mode == "run") return run(flags);
    die("usage: hub_load seed|prime|run --flag value ... (see the source's head)");
}
