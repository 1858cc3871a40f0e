#!/usr/bin/env python3
"""The console's peer proxy against the same work done straight at the peer.

Two agents on loopback: A's console forwards to B. Side by side in one run:
- upload of one file (multipart with curl) through A's /ui/upload against
  straight to B's /api/upload (B writes and hashes it in both cases);
- download through A's /ui/peer/download against B's /api/fs/download
  (curl writes to /dev/null);
- the motion-JPEG relay: a stand-in peer in this process streams 30 KB
  parts at 30 fps, each stamped with the time it was sent; the client reads
  them straight from it and through a console whose device it is, and the
  difference of the median delays is what the console adds per frame;
- /ui/status requests per second (with the peer probe) and, as reference,
  /ui/clipboard, which answers from the local node only.
The transfers run --rounds times, direct and through the console in turn,
and report medians: seconds, MB/s, the ratio (console / direct; target 0.8
or better), the console's peak resident memory and the CPU time the console
spent per transfer.

Usage: bench/console_bench.py [--size-mib 1024] [--rounds 3] [--bin build/wendaro]
"""
import argparse
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import threading
import time

from benchlib import ProcWatch, cpu_seconds, make_file  # also puts the agent harness on the path
from agent import Agent, Home  # noqa: E402


def curl_time(*args):
    start = time.perf_counter()
    out = subprocess.run(["curl", "-s", "-f", "-o", "/dev/null", "-w", "%{http_code}"] + list(args),
                         capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if out.returncode != 0 or out.stdout != "200":
        raise SystemExit("curl %s failed: %s %s" % (args, out.stdout, out.stderr))
    return elapsed


class StampingPeer:
    """A peer stand-in whose /api/screen/stream sends parts stamped with the
    time they were written (chunked, one part per chunk)."""

    def __init__(self, fps=30, part_size=30000):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    while True:
                        stamp = b"%.9f;" % time.perf_counter()
                        body = stamp + b"x" * (part_size - len(stamp))
                        part = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n%s\r\n" % (
                            len(body), body)
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                        self.wfile.flush()
                        time.sleep(1.0 / fps)
                except OSError:
                    return

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def stream_delays(host_port, path, headers, parts):
    """Delays from the stamp in each part to the moment it was complete here."""
    sock = socket.create_connection(host_port, timeout=30)
    req = "GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n" % (path, host_port[0], host_port[1],
                                                        "".join("%s: %s\r\n" % kv for kv in headers.items()))
    sock.sendall(req.encode())
    raw, body, delays = b"", b"", []
    with sock:
        while b"\r\n\r\n" not in raw:
            raw += sock.recv(65536)
        raw = raw.split(b"\r\n\r\n", 1)[1]
        while len(delays) < parts:
            # Undo the chunked framing of whatever has arrived.
            while True:
                line, sep, rest = raw.partition(b"\r\n")
                if not sep:
                    break
                size = int(line, 16)
                if len(rest) < size + 2:
                    break
                body += rest[:size]
                raw = rest[size + 2:]
            while True:
                head_end = body.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                length = int(body[:head_end].split(b"Content-Length: ")[1])
                start = head_end + 4
                if len(body) < start + length + 2:
                    break
                delays.append(time.perf_counter() - float(body[start:body.index(b";", start)]))
                body = body[start + length + 2:]
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            raw += chunk
    return delays


def per_second(url_host_port, path, key, seconds=3.0):
    conn = http.client.HTTPConnection(*url_host_port, timeout=10)
    count, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        conn.request("GET", path, headers={"Host": "%s:%d" % url_host_port, "X-Console-Key": key})
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            raise SystemExit("%s: %d" % (path, resp.status))
        count += 1
    conn.close()
    return count / seconds


def key_of(agent):
    """The agent's console key; "" for an older build that has none, which
    the same figures can then be taken from."""
    return agent.console_key or ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--rounds", type=int, default=3)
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
    key = ["-H", "X-Console-Key: " + key_of(a)]
    size = args.size_mib << 20
    try:
        src = os.path.join(home_a.root, "big.bin")
        make_file(src, size)
        target = os.path.join(home_b.root, "in")
        os.makedirs(target)
        remote = os.path.join(home_b.root, "out.bin")
        shutil.copy(src, remote)

        def upload(url, *extra):
            t = curl_time(*extra, "-F", "file=@%s" % src, url)
            os.remove(os.path.join(target, "big.bin"))
            return t

        def through_console(fn):
            """Seconds, the console's CPU seconds and its peak RSS in MiB."""
            watch = ProcWatch(a.proc.pid)
            cpu = cpu_seconds([a.proc.pid])
            t = fn()
            return t, cpu_seconds([a.proc.pid]) - cpu, watch.done().rss_kib // 1024

        # Direct and through the console take turns, so that other load on
        # the machine weighs on both alike.
        runs = {"upload": ([], []), "download": ([], [])}
        for _ in range(args.rounds):
            runs["upload"][0].append(upload(b.base + "/api/upload?dir=%s" % target, *token))
            runs["upload"][1].append(through_console(lambda: upload(ui + "/ui/upload?dir=%s" % target, *key)))
            runs["download"][0].append(curl_time(*token, b.base + "/api/fs/download?path=" + remote))
            runs["download"][1].append(through_console(lambda: curl_time(*key, ui + "/ui/peer/download?path=" + remote)))

        print("median of %d rounds" % args.rounds)
        print("%-9s %9s %9s %9s %9s %6s %9s %12s" % ("transfer", "direct s", "MB/s", "console s", "MB/s", "ratio",
                                                     "peak RSS", "console CPU"))
        for name, (direct, proxied) in runs.items():
            d = statistics.median(direct)
            c = statistics.median(t for t, _, _ in proxied)
            cpu = statistics.median(x for _, x, _ in proxied)
            rss = max(r for _, _, r in proxied)
            print("%-9s %9.2f %9.0f %9.2f %9.0f %6.2f %6d MiB %10.2f s" % (
                name, d, size / d / 1e6, c, size / c / 1e6, d / c, rss, cpu))

        # Stream relay, straight and through a console in turn.
        stamping = StampingPeer()
        home_s = Home()
        relay = Agent(home_s, "-peer", "127.0.0.1:%d" % stamping.port).wait_ready()
        try:
            direct_delay, console_delay = [], []
            for _ in range(3):
                direct_delay += stream_delays(("127.0.0.1", stamping.port), "/api/screen/stream", {}, 90)[10:]
                console_delay += stream_delays(("127.0.0.1", relay.ui_port), "/ui/peer/stream",
                                               {"X-Console-Key": key_of(relay)}, 90)[10:]
        finally:
            relay.stop()
            home_s.cleanup()
            stamping.close()
        d, c = statistics.median(direct_delay), statistics.median(console_delay)
        print("stream (30 KB parts, 30 fps): median delay direct %.3f ms, through the console %.3f ms, "
              "added %.3f ms per frame" % (d * 1e3, c * 1e3, (c - d) * 1e3))

        status_rps = per_second(("127.0.0.1", a.ui_port), "/ui/status", key_of(a))
        local_rps = per_second(("127.0.0.1", a.ui_port), "/ui/clipboard", key_of(a))
        print("/ui/status: %.0f requests/s (one client, keep-alive, live peer probe each); "
              "/ui/clipboard: %.0f requests/s" % (status_rps, local_rps))
    finally:
        a.stop()
        b.stop()
        home_a.cleanup()
        home_b.cleanup()


if __name__ == "__main__":
    main()
