#!/usr/bin/env python3
"""Transfers of a 1 GiB file on loopback against a raw socat file copy.

Runs side by side in one go: the reference (socat -b 262144 from a file into a
TCP listener that writes a file), then push (one-shot upload into an agent),
pull (one-shot download from it) and a plain HTTP download with curl. Every
transfer writes the file to disk and, for ours, hashes it. Reports seconds,
MB/s, the ratio to the reference and the agent's peak resident memory.

Usage: bench/transfer_bench.py [--size-mib 1024] [--bin build/wendaro]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from agent import Agent, Home, free_port  # noqa: E402


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


class RssWatch:
    """Samples a process's resident memory while a transfer runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.peak = max(self.peak, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.02)

    def done(self):
        self.stop = True
        self.thread.join()
        return self.peak // 1024


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def socat_copy(src, dst):
    port = free_port()
    server = subprocess.Popen(["socat", "-u", "-b", "262144", "TCP-LISTEN:%d,reuseaddr" % port,
                               "OPEN:%s,creat,trunc" % dst])
    time.sleep(0.2)

    def run():
        subprocess.run(["socat", "-u", "-b", "262144", "OPEN:%s" % src, "TCP:127.0.0.1:%d" % port], check=True)
        server.wait()
    return timed(run)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "wendaro"))
    args = p.parse_args()
    os.environ["WENDARO_BIN"] = os.path.abspath(args.bin)
    import agent as agent_module
    agent_module.BIN = os.environ["WENDARO_BIN"]

    work = tempfile.mkdtemp(prefix="wendaro-bench-")
    home = Home()
    try:
        size = args.size_mib << 20
        src = os.path.join(work, "big.bin")
        make_file(src, size)
        remote = Agent(home).wait_ready()
        peer = "127.0.0.1:%d" % remote.listen_port
        inbox = os.path.join(home.root, "inbox")
        os.makedirs(inbox)

        results = []
        ref = socat_copy(src, os.path.join(work, "socat.out"))
        os.remove(os.path.join(work, "socat.out"))
        results.append(("socat -b 262144 copy (reference)", ref, None))

        def cli(*a):
            subprocess.run([agent_module.BIN, "-config", os.path.join(work, "cfg.json"), "-peer", peer,
                            "-token", "tok"] + list(a), check=True, stdout=subprocess.DEVNULL)

        watch = RssWatch(remote.proc.pid)
        t = timed(lambda: cli("-op", "push", "-src", src, "-dst", inbox))
        results.append(("push (one-shot upload)", t, watch.done()))

        pulled = os.path.join(work, "pulled")
        watch = RssWatch(remote.proc.pid)
        t = timed(lambda: cli("-op", "pull", "-src", os.path.join(inbox, "big.bin"), "-dst", pulled))
        results.append(("pull (one-shot download)", t, watch.done()))
        shutil.rmtree(pulled)

        out = os.path.join(work, "curl.out")
        watch = RssWatch(remote.proc.pid)
        t = timed(lambda: subprocess.run(["curl", "-s", "-o", out, "-H", "X-Sync-Token: tok",
                                          remote.base + "/api/fs/download?path=" + os.path.join(inbox, "big.bin")],
                                         check=True))
        results.append(("download (curl)", t, watch.done()))
        remote.stop()

        print("%-36s %8s %9s %8s %9s" % ("transfer of %d MiB" % args.size_mib, "seconds", "MB/s", "ratio", "peak RSS"))
        for name, secs, rss in results:
            print("%-36s %8.2f %9.0f %7.2fx %9s" % (name, secs, size / secs / 1e6, ref / secs,
                                                   "%d MiB" % rss if rss is not None else "-"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        home.cleanup()


if __name__ == "__main__":
    main()
