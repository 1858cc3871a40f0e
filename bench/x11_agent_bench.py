#!/usr/bin/env python3
"""The agent on an X display (Xvfb 1920x1080 with a Tk window), each figure
beside the same run of an agent on the headless desktop:

- stream: /api/screen/stream at 30 fps, 1440 wide, quality 72, with the
  agent pinned to one core (taskset -c 0): frames per second reached and the
  agent's CPU share of that core.
- idle: both agents left alone for --idle seconds: CPU ticks (utime + stime
  from /proc/PID/stat), voluntary context switches of all their threads
  (each one a wake-up), and resident memory: at start, and after the
  stream, with the part shared with the X server (the capture's MIT-SHM
  segment, kept for the next capture).

Usage: bench/x11_agent_bench.py [--bin build/wendaro] [--stream 10] [--idle 60]
"""
import argparse
import glob
import os
import re
import socket
import time

import benchlib  # noqa: F401  runs the benchmark offline; puts the agent harness on the path
import agent as agent_module  # noqa: E402
from agent import Agent, Home  # noqa: E402
from benchlib import cpu_seconds, proc_status  # noqa: E402
from xsession import XServer  # noqa: E402

TOKEN = "X-Sync-Token: tok"


def ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wakeups(pid):
    """Voluntary context switches over every thread of the process."""
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass  # a thread that ended meanwhile
    return total


def stream(agent, seconds):
    """(frames per second, CPU share) of a 30 fps stream read for seconds."""
    sock = socket.create_connection(("127.0.0.1", agent.listen_port), timeout=15)
    with sock:
        sock.sendall(("GET /api/screen/stream?fps=30&w=1440&q=72 HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % TOKEN)
                     .encode())
        data, frames = b"", 0
        start, cpu0 = None, None
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("stream ended")
            data += chunk
            n = data.count(b"--frame\r\n")
            if n:
                # Counted from the first part on, so that start-up is left out.
                if start is None:
                    start, cpu0 = time.time(), cpu_seconds([agent.proc.pid])
                else:
                    frames += n
                data = data[data.rfind(b"--frame\r\n") + 9:]
            if start is not None and time.time() - start >= seconds:
                elapsed = time.time() - start
                return frames / elapsed, (cpu_seconds([agent.proc.pid]) - cpu0) / elapsed


def main():
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--bin", default=os.path.join(here, "..", "build", "wendaro"))
    p.add_argument("--stream", type=float, default=10)
    p.add_argument("--idle", type=float, default=60)
    args = p.parse_args()
    agent_module.BIN = os.path.abspath(args.bin)

    x = XServer("1920x1080x24")
    window = x.window("#3a7bd5", "900x600+200+150")
    homes = {"x11": Home(), "headless": Home()}
    env = {"x11": {"DISPLAY": x.display}, "headless": {"WENDARO_HEADLESS_SCREEN": "1920x1080"}}
    agents = {name: Agent(homes[name], prefix=("taskset", "-c", "0"), extra_env=env[name]).wait_ready()
              for name in homes}
    try:
        for name, agent in agents.items():
            print("start   %-8s  RSS %.1f MiB" % (name, proc_status(agent.proc.pid, "VmRSS") / 1024))
        for name, agent in agents.items():
            fps, cpu = stream(agent, args.stream)
            print("stream  %-8s  %5.1f fps   CPU %5.1f %% of one core" % (name, fps, cpu * 100))
        # The streams' connection threads end first; then nothing is asked of
        # either agent.
        time.sleep(3)
        before = {name: (ticks(a.proc.pid), wakeups(a.proc.pid)) for name, a in agents.items()}
        time.sleep(args.idle)
        for name, agent in agents.items():
            pid = agent.proc.pid
            print("idle    %-8s  %d ticks, %d wake-ups in %.0f s   RSS %.1f MiB (%.1f MiB shared memory)" % (
                name, ticks(pid) - before[name][0], wakeups(pid) - before[name][1], args.idle,
                proc_status(pid, "VmRSS") / 1024, proc_status(pid, "RssShmem") / 1024))
    finally:
        for agent in agents.values():
            agent.stop()
        window.close()
        x.stop()
        for home in homes.values():
            home.cleanup()


if __name__ == "__main__":
    main()
