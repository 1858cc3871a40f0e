#!/usr/bin/env python3
"""Port tunnel throughput and latency against direct loopback and socat.

Runs side by side in one go, on loopback:
- iperf3 with one and with four streams: direct to the iperf3 server, through
  an agent's tunnel, and through `socat -b 262144`;
- a 1-byte ping-pong (one byte out, one byte back, TCP_NODELAY) against an
  echo server: direct, through the tunnel and through socat; the added
  round-trip time is the median minus the direct median.
Each measurement is repeated (--repeat), the paths taking turns, and the best
run of each path counts, so that other load on the machine weighs less.
Reports throughput ratios to direct, added round-trip times and the agent's
peak resident memory.

Usage: bench/tunnel_bench.py [--seconds 5] [--rounds 20000] [--repeat 3] [--bin build/wendaro]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

from benchlib import proc_status  # also puts the agent harness on the path
import agent as agentmod  # noqa: E402
from agent import Agent, Home, free_port  # noqa: E402

# The echo server runs in a process of its own so that client and server do
# not share one interpreter lock.
ECHO_SERVER = r"""
import socket, sys, threading
ln = socket.socket()
ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ln.bind(("127.0.0.1", int(sys.argv[1])))
ln.listen(16)
print("ready", flush=True)
def echo(c):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while True:
        d = c.recv(65536)
        if not d:
            return c.close()
        c.sendall(d)
while True:
    c, _ = ln.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
"""


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("port %d did not open" % port)


def iperf(port, streams, seconds):
    # The server runs one test at a time and may still be closing the last
    # one ("the server is busy"): try again shortly.
    for _ in range(10):
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P", str(streams),
                              "-J"], capture_output=True, text=True, timeout=seconds + 30)
        report = json.loads(out.stdout)
        if out.returncode == 0 and "sum_received" in report.get("end", {}):
            return report["end"]["sum_received"]["bits_per_second"] / 1e9
        time.sleep(0.5)
    raise SystemExit("iperf3 failed: " + out.stdout + out.stderr)


def ping_pong(port, rounds):
    with socket.create_connection(("127.0.0.1", port)) as c:
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            c.sendall(b"x")
            if c.recv(1) != b"x":
                raise SystemExit("echo lost")
            times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "wendaro"))
    args = ap.parse_args()
    agentmod.BIN = os.path.abspath(args.bin)

    procs = []
    home = Home()
    try:
        iperf_port, echo_port = free_port(), free_port()
        # Its complaints about the readiness probes below are noise.
        procs.append(subprocess.Popen(["iperf3", "-s", "-p", str(iperf_port)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        echo = subprocess.Popen([sys.executable, "-c", ECHO_SERVER, str(echo_port)], stdout=subprocess.PIPE, text=True)
        procs.append(echo)
        echo.stdout.readline()

        socat_iperf, socat_echo = free_port(), free_port()
        for listen, target in ((socat_iperf, iperf_port), (socat_echo, echo_port)):
            procs.append(subprocess.Popen(["socat", "-b", "262144", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,nodelay" % listen,
                                           "TCP:127.0.0.1:%d,nodelay" % target]))

        tunnel_iperf, tunnel_echo = free_port(), free_port()
        os.makedirs(os.path.dirname(home.config), exist_ok=True)
        with open(os.path.join(os.path.dirname(home.config), "tunnels.json"), "w") as f:
            json.dump([{"id": "iperf", "name": "iperf", "local_port": tunnel_iperf, "remote_host": "127.0.0.1",
                        "remote_port": iperf_port, "enabled": True},
                       {"id": "echo", "name": "echo", "local_port": tunnel_echo, "remote_host": "127.0.0.1",
                        "remote_port": echo_port, "enabled": True}], f)
        agent = Agent(home).wait_ready()
        for port in (iperf_port, socat_iperf, socat_echo, tunnel_iperf, tunnel_echo):
            wait_port(port)

        paths = [("direct", iperf_port, echo_port), ("tunnel", tunnel_iperf, tunnel_echo),
                 ("socat -b 262144", socat_iperf, socat_echo)]
        print("iperf3, %d s each (Gbit/s, ratio to direct)" % args.seconds)
        for streams in (1, 4):
            rates = {name: 0.0 for name, _, _ in paths}
            for _ in range(args.repeat):
                for name, ip, _ in paths:
                    rates[name] = max(rates[name], iperf(ip, streams, args.seconds))
            for name, _, _ in paths:
                print("  %d stream%s  %-16s %7.2f  %.2fx" % (streams, "s" if streams > 1 else " ", name, rates[name],
                                                          rates[name] / rates["direct"]))

        print("1-byte ping-pong, %d rounds (median round trip, added to direct)" % args.rounds)
        rtts = {name: float("inf") for name, _, _ in paths}
        for _ in range(args.repeat):
            for name, _, ep in paths:
                rtts[name] = min(rtts[name], ping_pong(ep, args.rounds))
        for name, _, _ in paths:
            print("  %-16s %7.1f us  +%.1f us" % (name, rtts[name], rtts[name] - rtts["direct"]))
        added_tunnel = rtts["tunnel"] - rtts["direct"]
        added_socat = rtts["socat -b 262144"] - rtts["direct"]
        print("  added round trip, tunnel / socat: %.2fx" % (added_tunnel / added_socat if added_socat > 0 else 0))
        print("agent peak RSS: %.1f MiB" % (proc_status(agent.proc.pid, "VmHWM") / 1024))
        agent.stop()
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        home.cleanup()


if __name__ == "__main__":
    main()
