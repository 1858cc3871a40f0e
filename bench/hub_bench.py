#!/usr/bin/env python3
"""Benchmarks of the account hub, each against its reference in the same run:

  relay: a 1 GiB download and a 1 GiB upload through the hub's relay next to
         the same transfer made directly to the agent, in pairs run back to
         back in alternating order so that a loaded machine weighs on both
         (target: relay at 0.8x of direct or better), with the CPU time per
         GiB of the agent, the hub and curl (steadier than wall time under
         load), the load average, and the hub's peak resident memory before
         and after (target: flat);
  heartbeats: heartbeats per second that the hub answers on one core with
         its SQLite store (target: 2,000/s or more), driven by keep-alive
         connections from processes on the other core, with the latency
         percentiles (p50, p99, p99.9) and the hub's CPU time per heartbeat;
         once heartbeats alone, once as agents send them (each followed by
         a device-list request when the list changed, or always, for a hub
         that does not say); with --postgres, with the PostgreSQL store
         instead, on a server of its own (Unix socket) on two further cores,
         with the server's CPU time per heartbeat too, and both together
         (target: under 50 us). Each connection waits for its answer, so a
         few of them measure the round trip more than the hub's core: with
         PostgreSQL that core fills only with more of them (--connections
         16), which also lets heartbeats go to the database together;
  downloads: one large file of a published release (--release-mib, 200)
         fetched with curl from a hub on one core, curl on another, served
         from the SQLite store and from the PostgreSQL store (its server on
         two further cores) next to the same file served from the file
         system: the release folder laid out by hand and, given --file-hub
         (a build of the hub that kept published releases as files), that
         hub's own published release; runs alternate in order. Rates as
         ratios to the file-served one, with the hub's CPU time per GiB and
         its peak resident memory during each download.

Usage: hub_bench.py [--hub build/wendaro-hub] [--agent build/wendaro]
                    [--size-mib 1024] [--runs 3] [--seconds 5] [--connections 4] [--postgres]
                    [--first-core 0] [--only relay|heartbeats|downloads] [--release-mib 200]
                    [--file-hub PATH]
"""
import argparse
import json
import multiprocessing
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import HERE, ProcWatch, cpu_seconds, free_port, proc_status


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def call(port, method, path, body=None, token=None):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body).encode() if body is not None else None, headers=headers)
    resp = conn.getresponse()
    data = json.loads(resp.read())
    conn.close()
    if resp.status != 200:
        raise RuntimeError("%s %s: %s %s" % (method, path, resp.status, data))
    return data


class HubProcess:
    def __init__(self, binary, cpu=None, db=None, data=None):
        self.data = data or tempfile.mkdtemp(prefix="hub-bench-")
        self.port = free_port()
        self.binary = binary
        # Where the invite command finds the hub's accounts.
        self.store = ["-db", db] if db else ["-data", self.data]
        # A device counts as online for the whole run without heartbeats.
        argv = [binary, "-listen", "127.0.0.1:%d" % self.port, "-data", self.data, "-online-window-ms", "86400000"]
        if db:
            argv += ["-db", db]
        if cpu is not None:
            argv = ["taskset", "-c", str(cpu)] + argv
        self.err = open(os.path.join(self.data, "stderr.log"), "w+")
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.time() + 10
        while time.time() < deadline:
            self.err.seek(0)
            if "hub listening on" in self.err.read():
                return
            time.sleep(0.05)
        raise RuntimeError("hub did not start")

    def register(self, user):
        code = subprocess.run([self.binary, "invite"] + self.store, capture_output=True, text=True,
                              check=True).stdout.strip()
        return call(self.port, "POST", "/api/auth/register",
                    {"username": user, "password": "bench-password", "invite_code": code})["token"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.data, ignore_errors=True)


def timed_curl(args, cpu=None):
    """Runs curl (on the given core); returns its wall time and its own CPU
    time (user + system)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    out = subprocess.run(pin + ["curl", "-s", "-S", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}"] + args,
                         capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if out.returncode != 0 or out.stdout != "200":
        raise RuntimeError("curl failed: %s %s" % (out.stdout, out.stderr))
    return elapsed, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def relay_bench(args):
    from agent import Agent, Home
    home = Home()
    agent = Agent(home, token="bench-tok").wait_ready()
    hub = HubProcess(args.hub)
    try:
        token = hub.register("bench")
        dev = call(hub.port, "POST", "/api/devices/checkin",
                   {"hostname": "bench", "sync_port": agent.listen_port, "sync_token": "bench-tok"}, token)["device"]
        size = args.size_mib << 20
        src = os.path.join(home.root, "big.bin")
        block = os.urandom(1 << 20)
        with open(src, "wb") as f:
            for _ in range(args.size_mib):
                f.write(block)
        recv = os.path.join(home.root, "recv")
        os.makedirs(recv)
        direct = "http://127.0.0.1:%d" % agent.listen_port
        relay = "http://127.0.0.1:%d/api/node/%s" % (hub.port, dev["id"])
        auth = ["-H", "X-Sync-Token: bench-tok"]
        relay_auth = auth + ["-H", "Authorization: Bearer " + token]
        rss_before = proc_status(hub.proc.pid, "VmHWM")
        print("relay, %d MiB, %d side-by-side pairs (order alternating), load average %s:"
              % (args.size_mib, args.runs, load_average()))
        print("  %-9s %4s %12s %12s %8s   %-28s %s" % ("transfer", "run", "direct MB/s", "relay MB/s", "ratio",
                                                     "CPU s/GiB direct: agent curl", "relay: agent hub curl"))
        gib = size / (1 << 30)
        for name, path, extra in (("download", "/api/fs/download?path=" + src, []),
                                  ("upload", "/api/upload?dir=" + recv, ["-F", "file=@" + src])):
            ratios = []
            for run in range(args.runs):
                order = (("direct", direct, auth), ("relay", relay, relay_auth))
                times, cpu = {}, {}
                for via, base, hdr in (order if run % 2 == 0 else order[::-1]):
                    agent0, hub0 = cpu_seconds([agent.proc.pid]), cpu_seconds([hub.proc.pid])
                    times[via], curl_cpu = timed_curl(hdr + extra + [base + path])
                    cpu[via] = [cpu_seconds([agent.proc.pid]) - agent0, cpu_seconds([hub.proc.pid]) - hub0, curl_cpu]
                    for f in os.listdir(recv):
                        os.remove(os.path.join(recv, f))
                ratios.append(times["direct"] / times["relay"])
                d, r = cpu["direct"], cpu["relay"]
                print("  %-9s %4d %12.0f %12.0f %7.2fx   %14.2f %5.2f        %14.2f %4.2f %4.2f"
                      % (name, run + 1, size / times["direct"] / 1e6, size / times["relay"] / 1e6, ratios[-1],
                         d[0] / gib, d[2] / gib, r[0] / gib, r[1] / gib, r[2] / gib))
            print("  %-9s median ratio %.2fx" % (name, statistics.median(ratios)))
        rss_after = proc_status(hub.proc.pid, "VmHWM")
        print("  load average after: %s" % load_average())
        print("  hub peak RSS: %.1f MiB before, %.1f MiB after the transfers" % (rss_before / 1024, rss_after / 1024))
    finally:
        hub.stop()
        agent.stop()
        home.cleanup()


def heartbeat_driver(port, token, device_id, seconds, follow_list, result):
    """Sends heartbeats back to back on one keep-alive connection and records
    each one's latency. With follow_list it behaves as an agent does: a
    device-list request after each heartbeat whose reply has no device-list
    revision (an older hub) or one that moved since the last fetch."""
    body = json.dumps({"device_id": device_id, "screen_w": 1920, "screen_h": 1080,
                       "apollo_installed": False}).encode()
    auth = b"Authorization: Bearer " + token.encode() + b"\r\n"
    beat = (b"POST /api/devices/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
            b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    listing = b"GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"\r\n"
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""

    def exchange(req):
        nonlocal buf
        s.sendall(req)
        while True:
            head_end = buf.find(b"\r\n\r\n")
            if head_end >= 0:
                head = buf[:head_end].decode("latin-1")
                length = int(head.lower().split("content-length:")[1].split("\r\n")[0])
                if len(buf) >= head_end + 4 + length:
                    if not head.startswith("HTTP/1.1 200"):
                        raise RuntimeError(head)
                    reply = buf[head_end + 4:head_end + 4 + length]
                    buf = buf[head_end + 4 + length:]
                    return reply
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk

    latencies, lists = [], 0
    seen_rev = None
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter()
        reply = exchange(beat)
        if follow_list:
            rev = json.loads(reply).get("devices_rev")
            if rev is None or rev != seen_rev:
                exchange(listing)
                lists += 1
                seen_rev = rev
        latencies.append(time.perf_counter() - start)
    s.close()
    result.put((latencies, lists))

def download_bench(args):
    """See the module's text: the hubs are made first, each with the same
    file published its own way, and then downloaded from in turn."""
    pg = postgres_server({2, 3})
    work = tempfile.mkdtemp(prefix="hub-bench-release-")
    size = args.release_mib << 20
    build = os.path.join(work, "build")
    os.makedirs(build)
    big = os.path.join(build, "big.bin")
    with open(big, "wb") as f:
        for _ in range(args.release_mib):
            f.write(os.urandom(1 << 20))
    hubs = []

    def published(name, binary, store, data=None):
        data = data or tempfile.mkdtemp(prefix="hub-bench-")
        for command in (["keygen"], ["release", "-version", "1.0", "-build", "1"]):
            tail = [build] if command[0] == "release" else []
            subprocess.run([binary] + command + ["-data", data] + (store or []) + tail, check=True,
                           capture_output=True, text=True)
        hubs.append((name, HubProcess(binary, cpu=0, db=store[1] if store else None, data=data)))

    try:
        if args.file_hub:
            published("files (--file-hub)", args.file_hub, None)
        laid = tempfile.mkdtemp(prefix="hub-bench-")
        os.makedirs(os.path.join(laid, "releases", "desktop"))
        os.link(big, os.path.join(laid, "releases", "desktop", "big.bin"))
        with open(os.path.join(laid, "releases", "desktop.json"), "w") as f:
            json.dump({"version": "1.0"}, f)
        hubs.append(("files (laid by hand)", HubProcess(args.hub, cpu=0, data=laid)))
        published("SQLite store", args.hub, None)
        db = pg.new_database()
        published("PostgreSQL store", args.hub, ["-db", db])
        print("downloads of a %d MiB release file, hub on core 0, curl on core 1, %d runs (order alternating), "
              "load average %s:" % (args.release_mib, args.runs, load_average()))
        print("  %-22s %10s %8s %14s %14s" % ("served from", "MB/s", "ratio", "hub CPU s/GiB", "hub peak RSS"))
        rates = {name: [] for name, _ in hubs}
        cpu = {name: [] for name, _ in hubs}
        rss = {name: 0.0 for name, _ in hubs}
        for run in range(args.runs):
            for name, hub in (hubs if run % 2 == 0 else hubs[::-1]):
                watch = ProcWatch(hub.proc.pid)
                cpu0 = cpu_seconds([hub.proc.pid])
                elapsed, _ = timed_curl(["--max-time", "300", "http://127.0.0.1:%d/downloads/desktop/big.bin" % hub.port],
                                        cpu=1)
                cpu[name].append((cpu_seconds([hub.proc.pid]) - cpu0) / (size / (1 << 30)))
                rss[name] = max(rss[name], watch.done().rss_mib)
                rates[name].append(size / elapsed / 1e6)
        reference = statistics.median(rates[hubs[0][0]])
        for name, _ in hubs:
            rate = statistics.median(rates[name])
            print("  %-22s %10.0f %7.2fx %14.2f %11.1f MiB" % (name, rate, rate / reference,
                                                               statistics.median(cpu[name]), rss[name]))
    finally:
        for _, hub in hubs:
            hub.stop()
        pg.close()
        shutil.rmtree(work, ignore_errors=True)


def percentile(sorted_values, q):
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def postgres_server(cores):
    """The tests' throwaway PostgreSQL server, on the given cores."""
    sys.path.insert(0, os.path.join(HERE, "../tests/integration"))
    from postgres import PostgresServer
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        return PostgresServer()
    finally:
        os.sched_setaffinity(0, own)


def postgres_cpu_seconds(pg):
    """CPU time the PostgreSQL server has used: its processes' own, and that
    of its backends that have ended, which the postmaster has reaped."""
    with open(os.path.join(pg.dir, "data", "postmaster.pid")) as f:
        main = int(f.readline())
    total = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if int(name) == main:
            total += sum(int(v) for v in fields[11:15])  # utime, stime, cutime, cstime
        elif int(fields[1]) == main:
            total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def heartbeat_bench(args):
    first = args.first_core
    pg = postgres_server({first + 2, first + 3}) if args.postgres else None
    hub = HubProcess(args.hub, cpu=first, db=pg.new_database() if pg else None)
    try:
        token = hub.register("beats")
        devices = [call(hub.port, "POST", "/api/devices/checkin", {"hostname": "pc%d" % i}, token)["device"]["id"]
                   for i in range(args.connections)]
        print("heartbeats (%s) over %d keep-alive connections, hub on one core, %.0f s each:"
              % ("PostgreSQL" if pg else "SQLite", args.connections, args.seconds))
        print("  %-22s %8s %9s %8s %8s %9s %12s%s" % ("driven as", "beats/s", "lists/s", "p50 ms", "p99 ms",
                                                    "p99.9 ms", "CPU us/beat",
                                                    " %11s %11s" % ("db us/beat", "both us") if pg else ""))
        for name, follow_list in (("heartbeats alone", False), ("agent (beat + list)", True)):
            result = multiprocessing.Queue()
            procs = [multiprocessing.Process(target=heartbeat_driver,
                                             args=(hub.port, token, devices[i], args.seconds, follow_list, result))
                     for i in range(args.connections)]
            cpu0 = cpu_seconds([hub.proc.pid])
            db0 = postgres_cpu_seconds(pg) if pg else 0
            start = time.perf_counter()
            for p in procs:
                p.start()
                os.sched_setaffinity(p.pid, {first + 1})
            latencies, lists = [], 0
            for _ in procs:
                lat, n = result.get()
                latencies += lat
                lists += n
            for p in procs:
                p.join()
            elapsed = time.perf_counter() - start
            cpu = cpu_seconds([hub.proc.pid]) - cpu0
            db = postgres_cpu_seconds(pg) - db0 if pg else 0
            latencies.sort()
            total = len(latencies)
            print("  %-22s %8.0f %9.0f %8.2f %8.2f %9.2f %12.0f%s"
                  % (name, total / elapsed, lists / elapsed, percentile(latencies, 0.5) * 1e3,
                     percentile(latencies, 0.99) * 1e3, percentile(latencies, 0.999) * 1e3, cpu / total * 1e6,
                     " %11.0f %11.0f" % (db / total * 1e6, (cpu + db) / total * 1e6) if pg else ""))
    finally:
        hub.stop()
        if pg:
            pg.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hub", default=os.path.join(HERE, "../build/wendaro-hub"))
    p.add_argument("--agent", default=os.path.join(HERE, "../build/wendaro"))
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--connections", type=int, default=4)
    p.add_argument("--only", choices=["relay", "heartbeats", "downloads"])
    p.add_argument("--postgres", action="store_true", help="heartbeats with the PostgreSQL store")
    p.add_argument("--first-core", type=int, default=0,
                   help="heartbeats: the hub's core; its clients take the next one, PostgreSQL the two after")
    p.add_argument("--release-mib", type=int, default=200, help="the release file of the downloads")
    p.add_argument("--file-hub", help="a hub that kept published releases as files, for the downloads")
    args = p.parse_args()
    os.environ.setdefault("WENDARO_BIN", os.path.abspath(args.agent))
    if args.only in (None, "relay"):
        relay_bench(args)
    if args.only in (None, "heartbeats"):
        heartbeat_bench(args)
    if args.only in (None, "downloads"):
        download_bench(args)


if __name__ == "__main__":
    main()
