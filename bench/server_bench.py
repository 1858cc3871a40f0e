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
than requests per second when other work shares the machine), how busy wrk's
own threads were (near 100 % the client, not the server, sets the rate), the
agent's peak thread count during its runs and its peak resident memory.

wrk runs with its default two threads. One thread is enough for nginx's one
event loop, but it saturates against a server with a thread per connection:
each reply then has to wake a sleeping connection thread, and wrk's single
thread pays for every such wake-up in its send.

Usage: bench/server_bench.py [--seconds 5] [--rounds 3] [--conns 1,8,64] [--wrk-threads 2] [--bin build/wendaro]
"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import urllib.request

from benchlib import Nginx, ProcWatch, cpu_seconds, proc_status  # also puts the agent harness on the path
import agent as agentmod  # noqa: E402
from agent import Agent, Home  # noqa: E402

TOKEN = "tok"

NGINX_HTTP = """
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        location = /api/health {{
            default_type application/json;
            if ($http_x_sync_token != "TOKEN") {{
                return 401 '{{"error":"unauthorized"}}\n';
            }}
            return 200 'BODY';
        }}
    }}
"""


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
    threads = min(threads, conns)
    usage0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency",
                          "-H", "X-Sync-Token: " + TOKEN, url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    cpu = cpu_seconds(pids) - cpu0
    usage1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    wrk_cpu = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    done = re.search(r"(\d+) requests in", out)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if not rps or not p99 or not done:
        raise RuntimeError("unexpected wrk output:\n" + out)
    return {"rps": float(rps.group(1)), "p99_ms": to_ms(p99.group(1)),
            "cpu_us": cpu * 1e6 / max(1, int(done.group(1))),
            "wrk_busy": 100.0 * wrk_cpu / (seconds * threads),
            "non2xx": int(bad.group(1)) if bad else 0, "errors": errors.group(1) if errors else ""}


def start_nginx(body):
    if "'" in body or "$" in body or "\\" in body:
        raise RuntimeError("health reply needs quoting that the nginx template does not do: " + body)
    # Filled in here; Nginx fills in the port, so the reply's braces are doubled.
    http = NGINX_HTTP.replace("TOKEN", TOKEN).replace("BODY", body.replace("{", "{{").replace("}", "}}"))

    def ready(port):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/api/health" % port, timeout=1).close()
        except urllib.error.HTTPError:
            pass  # 401 without the token: it answers
        return True

    return Nginx(http, ready)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conns", default="1,8,64")
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--bin", default=None)
    args = ap.parse_args()
    if args.bin:
        agentmod.BIN = os.path.abspath(args.bin)

    home = Home()
    agent = Agent(home, token=TOKEN).wait_ready()
    nginx = None
    try:
        req = urllib.request.Request(agent.base + "/api/health", headers={"X-Sync-Token": TOKEN})
        with urllib.request.urlopen(req, timeout=5) as r:
            body = r.read().decode()
        nginx = start_nginx(body)
        nginx_port = nginx.port
        # Both must answer the same way before they are compared.
        req = urllib.request.Request("http://127.0.0.1:%d/api/health" % nginx_port, headers={"X-Sync-Token": TOKEN})
        with urllib.request.urlopen(req, timeout=5) as r:
            if r.read().decode() != body:
                raise RuntimeError("nginx answers differently")

        nginx_pids = with_children(nginx.proc.pid)
        print("%-6s %10s %10s %6s %10s %10s %10s %10s %9s %9s %8s" % (
            "conns", "nginx rps", "agent rps", "ratio", "nginx p99", "agent p99", "nginx cpu", "agent cpu",
            "wrk/nginx", "wrk/agent", "threads"))
        for conns in [int(c) for c in args.conns.split(",")]:
            refs, gots, threads = [], [], 0
            for _ in range(args.rounds):
                refs.append(run_wrk("http://127.0.0.1:%d/api/health" % nginx_port, conns, args.seconds,
                                    args.wrk_threads, nginx_pids))
                watch = ProcWatch(agent.proc.pid, interval=0.05)
                gots.append(run_wrk(agent.base + "/api/health", conns, args.seconds, args.wrk_threads,
                                    [agent.proc.pid]))
                threads = max(threads, watch.done().threads)
            keys = ("rps", "p99_ms", "cpu_us", "wrk_busy")
            ref = {k: statistics.median(r[k] for r in refs) for k in keys}
            got = {k: statistics.median(r[k] for r in gots) for k in keys}
            print("%-6d %10.0f %10.0f %5.2fx %8.2fms %8.2fms %8.1fus %8.1fus %8.0f%% %8.0f%% %8d" % (
                conns, ref["rps"], got["rps"], got["rps"] / ref["rps"], ref["p99_ms"], got["p99_ms"], ref["cpu_us"],
                got["cpu_us"], ref["wrk_busy"], got["wrk_busy"], threads))
            for name, runs in (("nginx", refs), ("agent", gots)):
                for r in runs:
                    if r["non2xx"] or r["errors"]:
                        print("  %s: %d non-2xx, socket errors: %s" % (name, r["non2xx"], r["errors"] or "none"))
        print("agent peak RSS: %.1f MiB" % (proc_status(agent.proc.pid, "VmHWM") / 1024))
    finally:
        if nginx:
            nginx.stop()
        agent.stop()
        home.cleanup()


if __name__ == "__main__":
    main()
