#!/usr/bin/env python3
"""The owner's requests while the peer port is under attack, against the same
with no attack, side by side in one run on loopback.

The owner asks /api/health with the right token, a new connection per request
(as a controller that has just been started would), for a fixed time. During
the attack, one process keeps 5,000 idle connections open (opening new ones
as the agent closes old ones) and another runs 8 clients that each send
headers of 200,000 tiny fields (about 1 MiB) in a loop. The agent keeps the
usual desktop limit of 1,024 descriptors. Reports the owner's requests per
second, failures, median and 99th-percentile latency, and the agent's peak
resident memory, thread count and CPU use in each phase. The attack runs twice: from
another loopback address (another host) and from the owner's own.

Usage: bench/hostile_bench.py [--seconds 8] [--idle 5000] [--flooders 8] [--bin build/wendaro]
"""
import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import subprocess
import threading
import time

from benchlib import ProcWatch, cpu_seconds, proc_status  # also puts the agent harness on the path
import agent as agentmod  # noqa: E402
from agent import Agent, Home  # noqa: E402


def connect_from(source, port):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def idle_flood(source, port, count, until, opened):
    """Keeps `count` idle connections from `source` open until `until`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, count + 512), hard), hard))
    sel = selectors.DefaultSelector()
    live = 0
    total = 0

    def connect():
        nonlocal live, total
        try:
            s = connect_from(source, port)
        except OSError:
            return False
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        live += 1
        total += 1
        return True

    while time.time() < until:
        while live < count and time.time() < until:
            if not connect():
                break
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # closed by the agent to make room
                sel.unregister(s)
                s.close()
                live -= 1
    opened.value = total
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def header_flood(source, port, clients, until, sent):
    flood = b"GET /api/health HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * 200000 + b"\r\n"
    count = [0] * clients

    def one(i):
        while time.time() < until:
            try:
                with connect_from(source, port) as s:
                    try:
                        s.sendall(flood)
                    except OSError:
                        pass
                    try:
                        while s.recv(65536):
                            pass
                    except OSError:
                        pass
                count[i] += 1
            except OSError:
                time.sleep(0.01)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sent.value = sum(count)


def owner(port, seconds):
    """Latencies (s) of the owner's requests, and the number that failed."""
    request = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Sync-Token: tok\r\nConnection: close\r\n\r\n"
    lat, failed = [], 0
    until = time.time() + seconds
    while time.time() < until:
        start = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.settimeout(5)
                s.sendall(request)
                reply = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            if reply.startswith(b"HTTP/1.1 200 "):
                lat.append(time.perf_counter() - start)
            else:
                failed += 1
        except OSError:
            failed += 1
    return lat, failed


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def phase(agent, seconds, idle, flooders, source="127.0.0.1"):
    ctx = multiprocessing.get_context("fork")
    until = time.time() + seconds + 3
    opened, sent = ctx.Value("l", 0), ctx.Value("l", 0)
    procs = []
    if idle:
        procs.append(ctx.Process(target=idle_flood, args=(source, agent.listen_port, idle, until, opened)))
    if flooders:
        procs.append(ctx.Process(target=header_flood, args=(source, agent.listen_port, flooders, until, sent)))
    for p in procs:
        p.start()
    if procs:
        time.sleep(2)  # let the attack reach its full size
    start, cpu0 = time.time(), cpu_seconds([agent.proc.pid])
    watch = ProcWatch(agent.proc.pid, interval=0.05)
    lat, failed = owner(agent.listen_port, seconds)
    watch.done()
    cpu = (cpu_seconds([agent.proc.pid]) - cpu0) / (time.time() - start) * 100
    for p in procs:
        p.join(timeout=seconds + 10)
        if p.is_alive():
            p.kill()
    return {
        "rps": len(lat) / seconds,
        "failed": failed,
        "p50_ms": percentile(lat, 50) * 1000,
        "p99_ms": percentile(lat, 99) * 1000,
        "rss_mib": watch.rss_mib,
        "threads": watch.threads,
        "cpu": cpu,
        "idle_opened": opened.value,
        "floods_sent": sent.value,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--flooders", type=int, default=8)
    ap.add_argument("--bin", default=None)
    args = ap.parse_args()
    if args.bin:
        agentmod.BIN = os.path.abspath(args.bin)

    home = Home()
    agent = Agent(home).wait_ready()
    try:
        # The usual desktop descriptor limit for the agent.
        subprocess.run(["prlimit", "--pid", str(agent.proc.pid), "--nofile=1024:1024"], check=True)
        phases = [
            ("quiet", phase(agent, args.seconds, 0, 0)),
            # Another host on the network (127.0.0.2): held to its share.
            ("attack from another host", phase(agent, args.seconds, args.idle, args.flooders, "127.0.0.2")),
            # The owner's own address (behind the same NAT, say): only the
            # order in which connections are closed protects the owner.
            ("attack from owner's host", phase(agent, args.seconds, args.idle, args.flooders, "127.0.0.1")),
        ]
        print("attack: %d idle connections and %d header-flooding clients" % (args.idle, args.flooders))
        print("%-26s %8s %7s %8s %8s %8s %8s %6s %12s %7s" % (
            "phase", "req/s", "failed", "p50 ms", "p99 ms", "RSS MiB", "threads", "CPU %", "idle opened", "floods"))
        for name, r in phases:
            print("%-26s %8.0f %7d %8.2f %8.2f %8.1f %8d %6.0f %12d %7d" % (
                name, r["rps"], r["failed"], r["p50_ms"], r["p99_ms"], r["rss_mib"], r["threads"], r["cpu"],
                r["idle_opened"], r["floods_sent"]))
        attacked = max(r["p99_ms"] for _, r in phases[1:])
        print("agent peak RSS over the run: %.1f MiB (target under 64); worst owner p99 under attack %.1f ms "
              "(target under 50)" % (proc_status(agent.proc.pid, "VmHWM") / 1024, attacked))
    finally:
        try:
            agent.stop()
        except subprocess.TimeoutExpired:
            agent.proc.kill()
        home.cleanup()


if __name__ == "__main__":
    main()
