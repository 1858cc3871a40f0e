#!/usr/bin/env python3
"""The agent's /api/health under wrk against nginx serving the same reply,
side by side in one run on loopback.

nginx runs with one worker and a generated configuration: a location that
compares the token header and answers the agent's own health JSON (fetched
from the agent first, so both send the same bytes), access log off. The agent
runs with a temporary config and the headless desktop. wrk drives each with
1, 8 and 64 keep-alive connections in turn, alternating between the two
for a few rounds so that load from elsewhere on the machine hits both alike.
Reports the median over the rounds of requests per second and p99 latency,
the agent's ratio to nginx, the CPU time each spends per request (steadier
than requests per second when other work shares the machine), the agent's
peak thread count during its runs and its peak resident memory.

Usage: bench/server_bench.py [--seconds 5] [--rounds 3] [--conns 1,8,64] [--wrk-threads 1] [--bin build/wendaro]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
import agent as agentmod  # noqa: E402
from agent import Agent, Home, free_port  # noqa: E402

TOKEN = "tok"

NGINX_CONF = """
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        location = /api/health {{
            default_type application/json;
            if ($http_x_sync_token != "{token}") {{
                return 401 '{{"error":"unauthorized"}}\n';
            }}
            return 200 '{body}';
        }}
    }}
}}
"""


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Watch:
    """Samples a process's thread count while a run goes on."""

    def __init__(self, pid):
        self.pid, self.threads, self.stop = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                self.threads = max(self.threads, proc_status(self.pid, "Threads"))
            except OSError:
                return
            time.sleep(0.05)

    def done(self):
        self.stop = True
        self.thread.join()
        return self.threads


def cpu_seconds(pids):
    """User and system time of the given processes."""
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def with_children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [pid] + [int(c) for c in f.read().split()]


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        return float("nan")
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]
    return float(m.group(1)) * scale


def run_wrk(url, conns, seconds, threads, pids):
    cpu0 = cpu_seconds(pids)
    out = subprocess.run(["wrk", "-t%d" % min(threads, conns), "-c%d" % conns, "-d%ds" % seconds, "--latency",
                          "-H", "X-Sync-Token: " + TOKEN, url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    cpu = cpu_seconds(pids) - cpu0
    done = re.search(r"(\d+) requests in", out)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if not rps or not p99 or not done:
        raise RuntimeError("unexpected wrk output:\n" + out)
    return {"rps": float(rps.group(1)), "p99_ms": to_ms(p99.group(1)),
            "cpu_us": cpu * 1e6 / max(1, int(done.group(1))),
            "non2xx": int(bad.group(1)) if bad else 0, "errors": errors.group(1) if errors else ""}


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/api/health" % port, timeout=1).close()
        except urllib.error.HTTPError:
            return
        except OSError:
            time.sleep(0.05)
            continue
        return
    raise RuntimeError("nginx did not start")


def start_nginx(body):
    if "'" in body or "$" in body or "\\" in body:
        raise RuntimeError("health reply needs quoting that the nginx template does not do: " + body)
    root = tempfile.mkdtemp(prefix="wendaro-nginx-")
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(root=root, port=port, token=TOKEN, body=body))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", root], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(root, "stderr.log"), "w"))
    wait_port(port)
    return proc, port, root


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conns", default="1,8,64")
    ap.add_argument("--wrk-threads", type=int, default=1)
    ap.add_argument("--bin", default=None)
    args = ap.parse_args()
    if args.bin:
        agentmod.BIN = os.path.abspath(args.bin)

    home = Home()
    agent = Agent(home, token=TOKEN).wait_ready()
    nginx = None
    nginx_root = None
    try:
        req = urllib.request.Request(agent.base + "/api/health", headers={"X-Sync-Token": TOKEN})
        with urllib.request.urlopen(req, timeout=5) as r:
            body = r.read().decode()
        nginx, nginx_port, nginx_root = start_nginx(body)
        # Both must answer the same way before they are compared.
        req = urllib.request.Request("http://127.0.0.1:%d/api/health" % nginx_port, headers={"X-Sync-Token": TOKEN})
        with urllib.request.urlopen(req, timeout=5) as r:
            if r.read().decode() != body:
                raise RuntimeError("nginx answers differently")

        nginx_pids = with_children(nginx.pid)
        print("%-6s %10s %10s %6s %10s %10s %10s %10s %8s" % ("conns", "nginx rps", "agent rps", "ratio", "nginx p99",
                                                              "agent p99", "nginx cpu", "agent cpu", "threads"))
        for conns in [int(c) for c in args.conns.split(",")]:
            refs, gots, threads = [], [], 0
            for _ in range(args.rounds):
                refs.append(run_wrk("http://127.0.0.1:%d/api/health" % nginx_port, conns, args.seconds,
                                    args.wrk_threads, nginx_pids))
                watch = Watch(agent.proc.pid)
                gots.append(run_wrk(agent.base + "/api/health", conns, args.seconds, args.wrk_threads,
                                    [agent.proc.pid]))
                threads = max(threads, watch.done())
            keys = ("rps", "p99_ms", "cpu_us")
            ref = {k: statistics.median(r[k] for r in refs) for k in keys}
            got = {k: statistics.median(r[k] for r in gots) for k in keys}
            print("%-6d %10.0f %10.0f %5.2fx %8.2fms %8.2fms %8.1fus %8.1fus %8d" % (
                conns, ref["rps"], got["rps"], got["rps"] / ref["rps"], ref["p99_ms"], got["p99_ms"], ref["cpu_us"],
                got["cpu_us"], threads))
            for name, runs in (("nginx", refs), ("agent", gots)):
                for r in runs:
                    if r["non2xx"] or r["errors"]:
                        print("  %s: %d non-2xx, socket errors: %s" % (name, r["non2xx"], r["errors"] or "none"))
        print("agent peak RSS: %.1f MiB" % (proc_status(agent.proc.pid, "VmHWM") / 1024))
    finally:
        if nginx:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                nginx.kill()
        if nginx_root:
            shutil.rmtree(nginx_root, ignore_errors=True)
        agent.stop()
        home.cleanup()


if __name__ == "__main__":
    main()
