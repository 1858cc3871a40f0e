#!/usr/bin/env python3
"""How many devices the account hub serves, on one machine and spread over
instances: accounts with their devices, created through the hub's own API
(invitations from `wendaro-hub invite`, registration and check-ins as agents
send them) into SQLite and copied into PostgreSQL with `wendaro-hub
migrate`, then an open-loop load (bench/hub_load: every device heartbeats at
random times, at a chosen total rate, over keep-alive connections, fetching
its device list only when "devices_rev" moved, with occasional check-ins),
side by side on these set-ups:

  sqlite1  one hub on its SQLite store
  pg1, pg2, pg4  one, two and four hubs on one PostgreSQL database (the
           tests' server, tests/fixtures/postgres-server, on a Unix socket)

The load generator spreads the requests over the instances itself, each
taking an even share of the rate, as a balancer would; no balancer sits in
the measured path (tests/integration/test_hub_haproxy.py runs hubs behind
haproxy). Before the steps every device beats once on each store (hub_load
prime), so that the steps meet agents that know their lists' revisions, as
running agents do. Each set-up climbs a ladder of offered rates, all
set-ups taking their steps in turn so that a change in the machine weighs
on each, until a step is not sustained: p99 over 50 ms, fewer requests
answered than the random schedule made due (3% slack), or any error. A
step reports heartbeats, lists and check-ins per second, p50/p99, the CPU
the hubs and the PostgreSQL server's processes used per request (from
/proc), their memory (RSS of the hubs, PSS of the server's processes, whose
shared buffers RSS would count once per process) and the server's client
connections (pg_stat_activity). Per set-up: the highest sustained
heartbeat rate, the devices it serves at one heartbeat per 25 s (rate x 25)
and per core (25 s / CPU per heartbeat, the lists and check-ins of the mix
included).

Every device counts as online for the whole run (-online-window-ms of a
day): the steady state of agents beating every 25 s in a 75 s window, which
a rate below devices/25 would otherwise break.

Cores: --hub-cores, --db-cores and --load-cores pin the hubs (each instance
on --cores-per-hub of the hub cores, the next ones for the next instance),
the PostgreSQL server and the load generator; e.g. --hub-cores 3,4
--cores-per-hub 2 --db-cores 3,4 --setups sqlite1,pg1 plays one 2-core
machine that runs the hub and its database. Cores outside this process's
affinity are refused.

Usage: hub_scale.py [--accounts 1000] [--devices-per-account 100] [--setups sqlite1,pg1,pg2,pg4]
                    [--hub-cores 3-6] [--cores-per-hub 1] [--db-cores 7-12] [--load-cores 0-2]
                    [--start-rate 2000] [--factor 1.4] [--seconds 5] [--warmup 2]
                    [--connections 48] [--db-conns 8] [--checkin-every 1000] [--change-every 10]
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from benchlib import HERE, cpu_seconds, free_port, proc_status
from postgres import PostgresServer

INTERVAL_S = 25  # an agent's heartbeat interval
P99_LIMIT_MS = 50
SLACK = 0.97  # share of the offered rate that must be answered


def core_list(text):
    """"0-3,6" -> [0, 1, 2, 3, 6], each core one this process may use."""
    cores = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores += range(int(lo), int(hi or lo) + 1)
    allowed = os.sched_getaffinity(0)
    outside = sorted(set(cores) - allowed)
    if outside:
        raise SystemExit("cores %s are outside this process's affinity %s" % (outside, sorted(allowed)))
    return cores


def pinned(cores, argv):
    return ["taskset", "-c", ",".join(map(str, cores))] + argv


def proc_pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


class Postgres:
    """The tests' PostgreSQL server, started on the database cores, with what
    its processes use."""

    def __init__(self, cores):
        # The server's processes inherit the cores of the one starting it.
        allowed = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cores)
        try:
            self.server = PostgresServer()
        finally:
            os.sched_setaffinity(0, allowed)
        with open(os.path.join(self.server.dir, "data", "postmaster.pid")) as f:
            self.main = int(f.readline())

    def cpu(self):
        """The server's CPU seconds so far: the postmaster with its children
        reaped (their time passes into its own) and those still running."""
        with open("/proc/%d/stat" % self.main) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = sum(int(x) for x in fields[11:15])
        total = ticks / os.sysconf("SC_CLK_TCK")
        for pid in children(self.main):
            try:
                total += cpu_seconds([pid])
            except OSError:
                pass  # ended meanwhile; its time is in the postmaster's now
        return total

    def pss_mib(self):
        total = 0
        for pid in [self.main] + children(self.main):
            try:
                total += proc_pss_kib(pid)
            except OSError:
                pass
        return total / 1024

    def connections(self):
        rows = PostgresServer.sql(self.server.conninfo, "SELECT count(*) FROM pg_stat_activity WHERE "
                                  "backend_type = 'client backend' AND pid <> pg_backend_pid()")
        return int(rows[0])

    def close(self):
        self.server.close()


class Hub:
    def __init__(self, binary, cores, data, db=None, db_conns=8):
        self.port = free_port()
        argv = [binary, "-listen", "127.0.0.1:%d" % self.port, "-data", data, "-online-window-ms", "86400000"]
        if db:
            argv += ["-db", db, "-db-conns", str(db_conns)]
        self.err_path = os.path.join(data, "hub-%d.log" % self.port)
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(pinned(cores, argv), stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + 20
        while "hub listening on" not in self.log():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("hub did not start:\n" + self.log())
            time.sleep(0.02)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def log(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=15)


def seed(args, data, pg):
    """Accounts and devices through the hub's API into data/hub.db, copied
    into a new PostgreSQL database when pg is given; returns the devices file
    and the database's connection string."""
    started = time.time()

    def invite(_):
        return subprocess.run([args.hub, "invite", "-data", data], capture_output=True, text=True,
                              check=True).stdout.strip()

    # The first alone, as it creates the store; then several at a time, as
    # each command hashes a password once as it starts.
    codes = [invite(0)]
    with concurrent.futures.ThreadPoolExecutor(len(args.hub_cores)) as pool:
        codes += pool.map(invite, range(1, args.accounts))
    invites = os.path.join(data, "invites.txt")
    with open(invites, "w") as f:
        f.write("\n".join(codes) + "\n")
    hub = Hub(args.hub, sorted(set(args.hub_cores + args.db_cores)), data)
    devices = os.path.join(data, "devices.txt")
    try:
        subprocess.run(pinned(args.load_cores, [args.load, "seed", "--hub", hub.url, "--invites", invites,
                                                "--devices-per-account", str(args.devices_per_account),
                                                "--out", devices]), check=True)
    finally:
        hub.stop()
    db = None
    if pg:
        db = pg.server.new_database()
        out = subprocess.run([args.hub, "migrate", "-data", data, "-db", db], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("migrate: " + out.stderr)
    print("seeded %d accounts with %d devices each in %.0f s%s" % (
        args.accounts, args.devices_per_account, time.time() - started, ", copied into PostgreSQL" if pg else ""))
    return devices, db


def state_file(data, store):
    """What the devices' agents remember between steps on this store."""
    return os.path.join(data, "state-%s.txt" % store)


def prime(args, data, devices, store, db):
    """One heartbeat of every device on the store, so that the steps find
    agents that know their lists' revisions, as running agents do."""
    started = time.time()
    hub = Hub(args.hub, args.hub_cores, data, db if store == "pg" else None, args.db_conns)
    try:
        subprocess.run(pinned(args.load_cores, [args.load, "prime", "--hubs", hub.url, "--devices", devices,
                                                "--state", state_file(data, store),
                                                "--connections", str(args.connections)]), check=True)
    finally:
        hub.stop()
    print("every device beat once on %s in %.0f s" % (store, time.time() - started))


class SetUp:
    def __init__(self, name, args):
        self.name = name
        self.store = "sqlite" if name.startswith("sqlite") else "pg"
        self.instances = int(name[len(self.store):] or 1)
        if self.store == "sqlite" and self.instances != 1:
            raise SystemExit("SQLite serves one instance only: " + name)
        self.rate = args.start_rate
        self.good = None  # the last sustained step
        self.bad_rate = None
        self.refined = False
        self.done = False
        self.note = ""

    def cores(self, args, i):
        k = args.cores_per_hub
        return [args.hub_cores[(i * k + j) % len(args.hub_cores)] for j in range(k)]


def run_step(args, setup, devices, data, db, pg):
    hubs = [Hub(args.hub, setup.cores(args, i), data, db if setup.store == "pg" else None, args.db_conns)
            for i in range(setup.instances)]
    try:
        load = subprocess.Popen(pinned(args.load_cores, [
            args.load, "run", "--hubs", ",".join(h.url for h in hubs), "--devices", devices,
            "--state", state_file(data, setup.store),
            "--rate", str(setup.rate), "--seconds", str(args.seconds), "--warmup", str(args.warmup),
            "--connections", str(args.connections), "--checkin-every", str(args.checkin_every),
            "--change-every", str(args.change_every), "--seed", str(int(setup.rate))]),
            stdout=subprocess.PIPE, text=True)
        pids = [h.proc.pid for h in hubs]
        line = load.stdout.readline()
        assert line.strip() == "window start", line
        hub0, pg0, load0, t0 = cpu_seconds(pids), pg.cpu() if pg else 0, cpu_seconds([load.pid]), time.time()
        line = load.stdout.readline()
        assert line.strip() == "window end", line
        hub1, pg1, load1, t1 = cpu_seconds(pids), pg.cpu() if pg else 0, cpu_seconds([load.pid]), time.time()
        rss = sum(proc_status(p, "VmRSS") for p in pids) / 1024
        pss = pg.pss_mib() if pg else 0
        conns = pg.connections() if pg else 0
        result = json.loads(load.stdout.readline())
        if load.wait(timeout=60) != 0:
            raise RuntimeError("hub_load failed")
    finally:
        for h in hubs:
            h.stop()
    wall = t1 - t0
    result.update(hub_cpu=hub1 - hub0, pg_cpu=pg1 - pg0, load_cpu=load1 - load0, wall=wall, hub_rss_mib=rss,
                  pg_pss_mib=pss, pg_conns=conns)
    answered = result["beats_per_s"] + result["checkins_per_s"]
    p99 = result["beat_p99_ms"]
    result["sustained"] = (result["errors"] == 0 and result["unanswered"] == 0 and 0 <= p99 <= P99_LIMIT_MS
                           and answered >= SLACK * result["due_per_s"])
    # Requests sent over 5 ms late, more than a few, mean that the
    # generator, not the hubs, set the pace.
    result["generator_limited"] = result["schedule_late"] > 0.01 * setup.rate * args.seconds
    return result


def cpu_us(result, what):
    per_s = result["requests"] / result["seconds"] if what == "request" else result["beats_per_s"]
    return (result["hub_cpu"] + result["pg_cpu"]) / result["wall"] / per_s * 1e6 if per_s else 0


def print_step(setup, r):
    print("  %-8s %8.0f %8.0f %7.0f %6.1f %7.2f %7.2f %8.1f %8.1f %6.2f %6.2f %6.2f %7.0f %7.0f %5d  %s%s" % (
        setup.name, setup.rate, r["beats_per_s"], r["lists_per_s"], r["checkins_per_s"], r["beat_p50_ms"],
        r["beat_p99_ms"], cpu_us(r, "request"), cpu_us(r, "heartbeat"), r["hub_cpu"] / r["wall"],
        r["pg_cpu"] / r["wall"], r["load_cpu"] / r["wall"], r["hub_rss_mib"], r["pg_pss_mib"], r["pg_conns"],
        "ok" if r["sustained"] else "NOT SUSTAINED",
        " (generator behind)" if r["generator_limited"] else "") +
        ("  [%d errors: %s]" % (r["errors"], r["first_error"]) if r["errors"] else ""), flush=True)


def next_rate(setup, r, args):
    """Moves setup along its ladder after a step with result r: up by the
    factor while sustained; after the first failure one step halfway (in
    ratio) between the last sustained rate and the failed one."""
    if r["sustained"]:
        setup.good = (setup.rate, r)
    else:
        setup.bad_rate = setup.rate
    if r["generator_limited"]:
        setup.note = "the load generator fell behind at %.0f/s: add --load-cores" % setup.rate
        setup.done = True
    elif setup.bad_rate is None:
        setup.rate = round(setup.rate * args.factor)
    elif setup.good is None or setup.refined:
        setup.done = True
    else:
        setup.refined = True
        setup.rate = round((setup.good[0] * setup.bad_rate) ** 0.5)
        if setup.rate <= setup.good[0]:
            setup.done = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hub", default=os.path.join(HERE, "../build/wendaro-hub"))
    p.add_argument("--load", default=os.path.join(HERE, "../build/bench/hub_load"))
    p.add_argument("--accounts", type=int, default=1000)
    p.add_argument("--devices-per-account", type=int, default=100)
    p.add_argument("--setups", default="sqlite1,pg1,pg2,pg4")
    p.add_argument("--hub-cores", type=core_list, default="3-6")
    p.add_argument("--cores-per-hub", type=int, default=1)
    p.add_argument("--db-cores", type=core_list, default="7-12")
    p.add_argument("--load-cores", type=core_list, default="0-2")
    p.add_argument("--start-rate", type=int, default=2000)
    p.add_argument("--factor", type=float, default=1.4)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--warmup", type=float, default=2)
    p.add_argument("--connections", type=int, default=48,
                   help="per hub; the hub takes 64 connections from one address")
    p.add_argument("--db-conns", type=int, default=8)
    p.add_argument("--checkin-every", type=int, default=1000)
    p.add_argument("--change-every", type=int, default=10)
    args = p.parse_args()
    setups = [SetUp(name, args) for name in args.setups.split(",")]

    # Stopped, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    data = tempfile.mkdtemp(prefix="hub-scale-")
    pg = Postgres(args.db_cores) if any(s.store == "pg" for s in setups) else None
    try:
        devices, db = seed(args, data, pg)
        for store in sorted({s.store for s in setups}):
            prime(args, data, devices, store, db)
        print("hubs on cores %s (%d per instance), PostgreSQL on %s, load on %s; %d connections per hub, "
              "one request in %d a check-in, one check-in in %d with a new screen size; %.0f s steps after %.0f s"
              % (args.hub_cores, args.cores_per_hub, args.db_cores, args.load_cores, args.connections,
                 args.checkin_every, args.change_every, args.seconds, args.warmup))
        print("  %-8s %8s %8s %7s %6s %7s %7s %8s %8s %6s %6s %6s %7s %7s %5s" % (
            "set-up", "offered", "beats/s", "lists/s", "ckin/s", "p50 ms", "p99 ms", "us/req", "us/beat",
            "hub c", "pg c", "load c", "hub MiB", "pg MiB", "conns"))
        while not all(s.done for s in setups):
            for s in setups:
                if not s.done:
                    r = run_step(args, s, devices, data, db, pg)
                    print_step(s, r)
                    next_rate(s, r, args)
        print("\nper set-up, at its highest sustained step (CPU: hubs and PostgreSQL together):")
        print("  %-8s %10s %7s %10s %14s %16s" % ("set-up", "beats/s", "p99 ms", "us/beat", "devices @25s",
                                                  "devices per core"))
        base = {}
        for s in setups:
            if not s.good:
                print("  %-8s no step sustained%s" % (s.name, "; " + s.note if s.note else ""))
                continue
            rate, r = s.good
            us = cpu_us(r, "heartbeat")
            base[s.name] = r["beats_per_s"]
            print("  %-8s %10.0f %7.2f %10.1f %14.0f %16.0f%s" % (
                s.name, r["beats_per_s"], r["beat_p99_ms"], us, r["beats_per_s"] * INTERVAL_S,
                INTERVAL_S / (us / 1e6) if us else 0, "  " + s.note if s.note else ""))
        if "sqlite1" in base and "pg1" in base:
            print("  pg1 / sqlite1: %.2fx (target 0.8x or better)" % (base["pg1"] / base["sqlite1"]))
        if "pg1" in base and "pg4" in base:
            print("  pg4 / pg1: %.2fx (target 3x or better where the cores exist)" % (base["pg4"] / base["pg1"]))
        if "pg1" in base and "pg2" in base:
            print("  pg2 / pg1: %.2fx" % (base["pg2"] / base["pg1"]))
    finally:
        if pg:
            pg.close()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
