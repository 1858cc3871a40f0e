"""Screen frames, the motion-JPEG stream and remote input against a real agent:
curl and a raw socket as clients, djpeg as an independent JPEG decoder."""
import json
import os
import re
import socket
import subprocess
import time
import unittest

from agent import Agent, Home, curl

TOKEN_HEADER = "X-Sync-Token: tok"


def jpeg_size(data):
    """Decodes a JPEG with djpeg; returns (width, height) of the decoded picture."""
    out = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True, timeout=20)
    if out.returncode != 0:
        raise AssertionError("djpeg: " + out.stderr.decode(errors="replace"))
    # P6 or P5 header: magic, width, height, maxval, each followed by blanks.
    fields = out.stdout.split(None, 4)
    return int(fields[1]), int(fields[2])


def headers_dict(head):
    lines = head.split("\r\n")
    found = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        found[name.strip().lower()] = value.strip()
    return found


class ChunkedStream:
    """Reads an HTTP/1.1 response with a chunked body from a raw socket."""

    def __init__(self, sock):
        self.sock = sock
        self.raw = b""
        self.body = b""
        self.ended = False

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.raw += data

    def head(self):
        while b"\r\n\r\n" not in self.raw:
            self._fill()
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        return head.decode("latin-1")

    def _chunk(self):
        while b"\r\n" not in self.raw:
            self._fill()
        size_line, _, rest = self.raw.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        while len(rest) < size + 2:
            self._fill()
            size_line, _, rest = self.raw.partition(b"\r\n")
        if rest[size:size + 2] != b"\r\n":
            raise AssertionError("bad chunk framing")
        self.body += rest[:size]
        self.raw = rest[size + 2:]
        if size == 0:
            self.ended = True

    def take(self, n):
        while len(self.body) < n:
            if self.ended:
                raise EOFError("body ended")
            self._chunk()
        out, self.body = self.body[:n], self.body[n:]
        return out

    def take_until(self, marker, limit=256):
        while marker not in self.body:
            if len(self.body) > limit:
                raise AssertionError("no %r in %r" % (marker, self.body[:limit]))
            self._chunk()
        out, _, self.body = self.body.partition(marker)
        return out + marker


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime in clock ticks


def proc_threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def settled_threads(pid, still=2.5, limit=10):
    """The thread count once it has not changed for `still` seconds: the
    server's spare threads from earlier requests have left (after 2 s)."""
    count, since, deadline = proc_threads(pid), time.time(), time.time() + limit
    while time.time() - since < still and time.time() < deadline:
        time.sleep(0.05)
        now = proc_threads(pid)
        if now != count:
            count, since = now, time.time()
    return count


class RemoteScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.agent = Agent(cls.home, extra_env={"WENDARO_HEADLESS_SCREEN": "1920x1080"}).wait_ready()
        cls.input_log = os.path.join(cls.home.root, "desktop", "input.jsonl")

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()

    def api(self, path, *args):
        return curl(self.agent.base + path, "-H", TOKEN_HEADER, *args)

    def test_frame_headers_and_picture(self):
        for query, frame in [("?w=4000", "1920x1080"), ("", "1440x810"), ("?w=800x&q=30", "800x450"),
                             ("?w=&q=", "1440x810")]:
            status, head, body = self.api("/api/screen/frame" + query)
            self.assertEqual(status, 200, (query, body[:200]))
            h = headers_dict(head)
            self.assertEqual(h["content-type"], "image/jpeg")
            self.assertEqual(h["cache-control"], "no-store")
            self.assertEqual(h["x-screen-source"], "1920x1080")
            self.assertEqual(h["x-screen-frame"], frame, query)
            self.assertEqual(int(h["content-length"]), len(body))
            self.assertEqual("%dx%d" % jpeg_size(body), frame)

    def test_wrong_methods_and_token(self):
        for method, path, text in [("POST", "/api/screen/frame", "GET required"),
                                   ("PUT", "/api/screen/stream", "GET required"),
                                   ("GET", "/api/input", "POST required")]:
            status, _, body = self.api(path, "-X", method)
            self.assertEqual(status, 405, path)
            self.assertEqual(json.loads(body), {"error": text, "ok": False})
        status, _, _ = curl(self.agent.base + "/api/screen/frame")
        self.assertEqual(status, 401)

    def open_stream(self, query):
        sock = socket.create_connection(("127.0.0.1", self.agent.listen_port), timeout=15)
        sock.sendall(("GET /api/screen/stream%s HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % (query, TOKEN_HEADER))
                     .encode())
        return sock, ChunkedStream(sock)

    def read_part(self, stream):
        head = stream.take_until(b"\r\n\r\n")
        m = re.fullmatch(rb"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ([0-9]+)\r\n\r\n", head)
        self.assertIsNotNone(m, head)
        jpeg = stream.take(int(m.group(1)))
        self.assertEqual(stream.take(2), b"\r\n")
        return jpeg

    def test_stream_parts(self):
        sock, stream = self.open_stream("?fps=30&w=320&q=50")
        with sock:
            head = stream.head()
            self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
            h = headers_dict(head)
            self.assertEqual(h["content-type"], "multipart/x-mixed-replace; boundary=frame")
            self.assertEqual(h["cache-control"], "no-store")
            self.assertEqual(h["pragma"], "no-cache")
            self.assertEqual(h["x-accel-buffering"], "no")
            self.assertEqual(h["transfer-encoding"], "chunked")
            frames = [self.read_part(stream) for _ in range(5)]
        for jpeg in frames:
            self.assertEqual(jpeg_size(jpeg), (320, 180))
        # The synthetic screen moves: the stream captures anew for every part.
        self.assertGreater(len(set(frames)), 1)

    def test_stream_stops_when_the_client_leaves(self):
        pid = self.agent.proc.pid
        idle_threads = settled_threads(pid)
        sock, stream = self.open_stream("?fps=30&w=1920&q=90")
        with sock:
            stream.head()
            self.read_part(stream)
            self.assertGreater(proc_threads(pid), idle_threads)
            # Reference: what the agent spends in one second of streaming.
            before = proc_stat(pid)
            deadline = time.time() + 1
            while time.time() < deadline:
                self.read_part(stream)
            streaming = proc_stat(pid) - before
        # The connection's threads end once the stream handler has returned.
        deadline = time.time() + 5
        while proc_threads(pid) > idle_threads and time.time() < deadline:
            time.sleep(0.02)
        self.assertLessEqual(proc_threads(pid), idle_threads)
        before = proc_stat(pid)
        time.sleep(1)
        idle = proc_stat(pid) - before
        self.assertLess(idle * 4, max(streaming, 4), (idle, streaming))

    def last_input(self):
        with open(self.input_log) as f:
            return json.loads(f.read().splitlines()[-1])

    def test_input_events_reach_the_desktop(self):
        cases = [
            ({"type": "click", "x": 0.5, "y": 0.5, "button": "left"},
             [("mouse", 0xC001), ("mouse", 0x0002), ("mouse", 0x0004)], {"x": 960, "y": 540}),
            ({"type": "key", "key": "delete"}, [("keyboard", 0x0001), ("keyboard", 0x0003)], None),
            ({"type": "text", "text": "hi"},
             [("keyboard", 4), ("keyboard", 6), ("keyboard", 4), ("keyboard", 6)], None),
        ]
        for event, records, cursor in cases:
            status, _, body = self.api("/api/input", "-H", "Content-Type: application/json",
                                       "--data-binary", json.dumps(event))
            self.assertEqual(status, 200, body)
            self.assertEqual(body, b'{"ok":true}\n')
            line = self.last_input()
            self.assertEqual([(r["type"], r["dwFlags"]) for r in line["records"]], records, event)
            if cursor:
                self.assertEqual(line["cursor"], cursor)

    def test_input_errors(self):
        big_click = json.dumps({"type": "click", "button": "left", "text": "x" * 65536})
        at_limit = '{"type":"move","text":"%s"}' % ("y" * (65536 - 25))
        self.assertEqual(len(at_limit), 65536)
        cases = [
            ("not json", 400, "invalid json: "),
            ("[1, 2]", 400, "invalid json: "),
            (big_click, 400, "invalid json: body too large"),
            ('{"type":"fly"}', 400, "未知输入类型: fly"),
            ('{"type":"click","button":"thumb"}', 400, "不支持的鼠标按键: thumb"),
            ('{"x":1}', 400, "缺少输入类型 type"),
            (at_limit, 200, None),
        ]
        for data, want, text in cases:
            with open(os.path.join(self.home.root, "body"), "w") as f:
                f.write(data)
            status, _, body = self.api("/api/input", "--data-binary", "@" + os.path.join(self.home.root, "body"))
            self.assertEqual(status, want, (data[:40], body))
            reply = json.loads(body)
            if text is None:
                self.assertEqual(reply, {"ok": True})
            elif text.endswith(": "):
                self.assertTrue(reply["error"].startswith(text) and len(reply["error"]) > len(text), reply)
            else:
                self.assertEqual(reply, {"error": text, "ok": False})


if __name__ == "__main__":
    unittest.main()
