#!/usr/bin/env python3
"""The console's peer proxy against the same work done straight at the peer.

Two agents on loopback: A's console forwards to B. Side by side in one run:
- upload of one file (multipart with curl) through A's /ui/upload against
  straight to B's /api/upload (B writes and hashes it in both cases);
- download through A's /ui/peer/download against B's /api/fs/download
  (curl writes to /dev/null);
- the motion-JPEG relay: over a stream at 10 fps, how late each part
  arrives against its due time (start + i/fps), straight from the peer and
  through the console; the difference of the medians is the delay the
  console adds per frame;
- /ui/status requests per second (with the peer probe) and, as reference,
  /ui/clipboard, which answers from the local node only.
Reports seconds, MB/s, the ratio (console / direct; target 0.8 or better)
and the console's peak resident memory during the transfers.

Usage: bench/console_bench.py [--size-mib 1024] [--bin build/wendaro]
"""
import argparse
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from agent import Agent, Home  # noqa: E402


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


def curl_time(*args):
    start = time.perf_counter()
    out = subprocess.run(["curl", "-s", "-f", "-o", "/dev/null", "-w", "%{http_code}"] + list(args),
                         capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if out.returncode != 0 or out.stdout != "200":
        raise SystemExit("curl %s failed: %s %s" % (args, out.stdout, out.stderr))
    return elapsed


def stream_part_times(host_port, path, headers, parts):
    """Arrival times of the first byte of each multipart part of a stream."""
    sock = socket.create_connection(host_port, timeout=30)
    req = "GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n" % (path, host_port[0], host_port[1],
                                                        "".join("%s: %s\r\n" % kv for kv in headers.items()))
    sock.sendall(req.encode())
    data, times = b"", []
    with sock:
        while len(times) < parts:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            now = time.perf_counter()
            data += chunk
            times += [now] * (data.count(b"--frame\r\n") - len(times))
    return times


def per_second(url_host_port, path, seconds=3.0):
    conn = http.client.HTTPConnection(*url_host_port, timeout=10)
    count, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        conn.request("GET", path, headers={"Host": "%s:%d" % url_host_port})
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            raise SystemExit("%s: %d" % (path, resp.status))
        count += 1
    conn.close()
    return count / seconds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "wendaro"))
    args = p.parse_args()
    os.environ["WENDARO_BIN"] = os.path.abspath(args.bin)
    import agent as agent_module
    agent_module.BIN = os.environ["WENDARO_BIN"]

    home_b, home_a = Home(), Home()
    b = Agent(home_b, extra_env={"WENDARO_HEADLESS_SCREEN": "1280x720"}).wait_ready()
    a = Agent(home_a, "-peer", "127.0.0.1:%d" % b.listen_port).wait_ready()
    ui = "http://127.0.0.1:%d" % a.ui_port
    token = ["-H", "X-Sync-Token: tok"]
    size = args.size_mib << 20
    try:
        src = os.path.join(home_a.root, "big.bin")
        make_file(src, size)
        target = os.path.join(home_b.root, "in")
        os.makedirs(target)
        rows = []

        def upload(url):
            t = curl_time("-F", "file=@%s" % src, url)
            os.remove(os.path.join(target, "big.bin"))
            return t

        direct = curl_time(*token, "-F", "file=@%s" % src, b.base + "/api/upload?dir=%s" % target)
        os.remove(os.path.join(target, "big.bin"))
        watch = RssWatch(a.proc.pid)
        proxied = upload(ui + "/ui/upload?dir=%s" % target)
        rows.append(("upload", direct, proxied, watch.done()))

        remote = os.path.join(home_b.root, "out.bin")
        shutil.copy(src, remote)
        direct = curl_time(*token, b.base + "/api/fs/download?path=" + remote)
        watch = RssWatch(a.proc.pid)
        proxied = curl_time(ui + "/ui/peer/download?path=" + remote)
        rows.append(("download", direct, proxied, watch.done()))

        print("%-9s %9s %9s %9s %9s %6s %9s" % ("transfer", "direct s", "MB/s", "console s", "MB/s", "ratio",
                                                "peak RSS"))
        for name, d, c, rss in rows:
            print("%-9s %9.2f %9.0f %9.2f %9.0f %6.2f %6d MiB" % (name, d, size / d / 1e6, c, size / c / 1e6,
                                                                  d / c, rss))

        # Stream relay, direct and through the console in turn.
        parts = 60
        direct_lat, console_lat = [], []
        for _ in range(3):
            for target_list, hp, path, hdrs in [
                    (direct_lat, ("127.0.0.1", b.listen_port), "/api/screen/stream?fps=10&q=50&w=320",
                     {"X-Sync-Token": "tok"}),
                    (console_lat, ("127.0.0.1", a.ui_port), "/ui/peer/stream?fps=10&q=50&w=320", {})]:
                start = time.perf_counter()
                times = stream_part_times(hp, path, hdrs, parts)
                # Each part is due at start + i/fps; its lateness is what the
                # path (capture, encode, relay) added.
                late = [t - start - i / 10.0 for i, t in enumerate(times)]
                target_list.append(statistics.median(late[5:]))
        d, c = statistics.median(direct_lat), statistics.median(console_lat)
        print("stream: median part lateness direct %.2f ms, console %.2f ms, added %.2f ms per frame"
              % (d * 1e3, c * 1e3, (c - d) * 1e3))

        status_rps = per_second(("127.0.0.1", a.ui_port), "/ui/status")
        local_rps = per_second(("127.0.0.1", a.ui_port), "/ui/clipboard")
        print("/ui/status: %.0f requests/s (one client, keep-alive, live peer probe each); "
              "/ui/clipboard: %.0f requests/s" % (status_rps, local_rps))
    finally:
        a.stop()
        b.stop()
        home_a.cleanup()
        home_b.cleanup()


if __name__ == "__main__":
    main()
