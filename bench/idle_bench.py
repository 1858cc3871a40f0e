#!/usr/bin/env python3
"""What keep-alive connections that wait between requests cost the hub, two
builds side by side in one run:

  paced: heartbeats on many keep-alive connections, each sent a while after
         the last reply (longer than a connection's thread waits for a next
         request before the connection is parked), so that every one of
         them finds its connection waiting: the hub's CPU time per heartbeat
         and the latency percentiles, with the hub on one core and the
         senders on another, the builds taking turns for a few rounds;
  idle:  the hub's threads and resident memory while it holds many idle
         keep-alive connections (a build whose help lists -max-conns only:
         an older one holds 256 at most), from several loopback addresses.

Usage: bench/idle_bench.py --hub build/wendaro-hub [--ref OTHER/wendaro-hub] [--conns 200]
                           [--interval-ms 50] [--seconds 5] [--rounds 3] [--idle 19000]
"""
import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import subprocess
import time

from benchlib import cpu_seconds, proc_status
from hub_bench import HubProcess, call

SOURCES = ["127.0.0.%d" % i for i in range(2, 6)]
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def beat_request(token, device_id):
    body = ('{"device_id":"%s","screen_w":1920,"screen_h":1080,"apollo_installed":false}' % device_id).encode()
    return (b"POST /api/devices/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            token.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)


def reply_length(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return 0
    length = int(buf[:end].decode("latin-1").lower().split("content-length:")[1].split("\r\n")[0])
    return end + 4 + length if len(buf) >= end + 4 + length else 0


def paced_driver(port, request, conns, interval, seconds, result):
    """Keeps conns connections, each sending request `interval` seconds after
    its last reply; puts the latencies."""
    sel = selectors.DefaultSelector()
    socks = []
    for i in range(conns):
        # Spread over addresses: an older hub takes 64 from one at most.
        s = socket.create_connection(("127.0.0.1", port), source_address=(SOURCES[i % len(SOURCES)], 0))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        socks.append(s)
    now = time.perf_counter()
    # Spread over the interval, so that the hub sees a steady rate.
    due = {s: now + interval * i / conns for i, s in enumerate(socks)}
    sent, bufs, latencies = {}, {s: b"" for s in socks}, []
    end = now + seconds
    while True:
        now = time.perf_counter()
        if now >= end and not sent:
            break
        for s, t in list(due.items()):
            if t <= now and now < end:
                s.send(request)
                sent[s] = now
                del due[s]
                sel.register(s, selectors.EVENT_READ)
        wait = min(due.values(), default=now + 0.01) - now
        for key, _ in sel.select(timeout=max(0.0, min(wait, 0.01))):
            s = key.fileobj
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            bufs[s] += chunk
            n = reply_length(bufs[s])
            if n:
                if not bufs[s].startswith(b"HTTP/1.1 200"):
                    raise RuntimeError(bufs[s][:200])
                bufs[s] = bufs[s][n:]
                got = time.perf_counter()
                latencies.append(got - sent.pop(s))
                sel.unregister(s)
                due[s] = got + interval
    for s in socks:
        s.close()
    result.put(latencies)


def paced_round(binary, args):
    hub = HubProcess(binary, cpu=0)
    try:
        token = hub.register("paced")
        device = call(hub.port, "POST", "/api/devices/checkin", {"hostname": "pc"}, token)["device"]["id"]
        request = beat_request(token, device)
        result = multiprocessing.Queue()
        drivers = 2
        procs = [multiprocessing.Process(target=paced_driver, args=(hub.port, request, args.conns // drivers,
                                                                     args.interval_ms / 1000, args.seconds, result))
                 for _ in range(drivers)]
        for p in procs:
            p.start()
            os.sched_setaffinity(p.pid, {1})
        time.sleep(0.5)  # connections open and pacing steady
        cpu0 = cpu_seconds([hub.proc.pid])
        latencies = []
        for _ in procs:
            latencies += result.get(timeout=args.seconds + 30)
        cpu = cpu_seconds([hub.proc.pid]) - cpu0
        for p in procs:
            p.join()
        latencies.sort()
        # The CPU counted misses the first half second; scale to the beats in it.
        counted = len(latencies) * (args.seconds - 0.5) / args.seconds
        return {"beats": len(latencies) / args.seconds, "cpu_us": cpu / counted * 1e6,
                "p50": latencies[len(latencies) // 2] * 1e3, "p99": latencies[int(len(latencies) * 0.99)] * 1e3}
    finally:
        hub.stop()


def idle_hold(binary, count):
    hub = HubProcess(binary, cpu=None)
    socks = []
    try:
        base_rss = proc_status(hub.proc.pid, "VmRSS")
        token = hub.register("idle")
        device = call(hub.port, "POST", "/api/devices/checkin", {"hostname": "pc"}, token)["device"]["id"]
        request = beat_request(token, device)
        sel = selectors.DefaultSelector()
        done = 0
        while done < count:
            while len(socks) < count and len(socks) - done < 1000:
                s = socket.socket()
                s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((SOURCES[len(socks) % len(SOURCES)], 0))
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", hub.port))
                socks.append(s)
                sel.register(s, selectors.EVENT_WRITE, [b""])
            for key, ev in sel.select(timeout=1):
                s, state = key.fileobj, key.data
                if ev & selectors.EVENT_WRITE:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ, state)
                    continue
                state[0] += s.recv(65536)
                if reply_length(state[0]):
                    sel.unregister(s)
                    done += 1
        time.sleep(3)  # spare threads leave
        return {"threads": proc_status(hub.proc.pid, "Threads"), "rss_mib": proc_status(hub.proc.pid, "VmRSS") / 1024,
                "per_conn_kib": (proc_status(hub.proc.pid, "VmRSS") - base_rss) / count}
    finally:
        for s in socks:
            s.close()
        hub.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hub", required=True)
    p.add_argument("--ref", help="another build's wendaro-hub to compare with")
    p.add_argument("--conns", type=int, default=200)
    p.add_argument("--interval-ms", type=float, default=50)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--idle", type=int, default=19000)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    builds = [("hub", args.hub)] + ([("ref", args.ref)] if args.ref else [])
    runs = {name: [] for name, _ in builds}
    for _ in range(args.rounds):
        for name, binary in builds:
            runs[name].append(paced_round(binary, args))
    print("paced heartbeats: %d connections, one heartbeat each %.0f ms after its reply, hub on one core:"
          % (args.conns, args.interval_ms))
    print("  %-5s %9s %12s %8s %8s" % ("build", "beats/s", "CPU us/beat", "p50 ms", "p99 ms"))
    med = {}
    for name, _ in builds:
        med[name] = {k: statistics.median(r[k] for r in runs[name]) for k in ("beats", "cpu_us", "p50", "p99")}
        m = med[name]
        print("  %-5s %9.0f %12.1f %8.2f %8.2f" % (name, m["beats"], m["cpu_us"], m["p50"], m["p99"]))
    if args.ref:
        print("  hub/ref: CPU per beat %.2fx, p99 %.2fx" % (med["hub"]["cpu_us"] / med["ref"]["cpu_us"],
                                                         med["hub"]["p99"] / med["ref"]["p99"]))
    count = min(args.idle, hard - 300)
    for name, binary in builds if count > 0 else []:
        help_text = subprocess.run([binary, "-h"], capture_output=True, text=True).stderr
        if "-max-conns" not in help_text:
            print("idle: %s holds 256 connections at most; not measured" % name)
            continue
        r = idle_hold(binary, count)
        print("idle: %s holding %d keep-alive connections: %d threads, RSS %.0f MiB (%.1f KiB per connection)"
              % (name, count, r["threads"], r["rss_mib"], r["per_conn_kib"]))


if __name__ == "__main__":
    main()
