"""The local web console against real agents on loopback.

Agent A is driven through its console; its active device is agent B. A
third agent, C, has no device at first and serves the failure cases. A
stand-in Moonlight (tools/moonlight_standin) on A's search path records how
it was started.
"""
import hashlib
import http.client
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from agent import Agent, Home, LoopbackHTTPServer, curl, free_port

TOOLS = os.environ.get("WENDARO_TOOLS") or os.path.join(os.path.dirname(__file__), "../../build/tools")
GET_ONLY = "该接口仅支持 GET 请求"
POST_ONLY = "该接口仅支持 POST 请求"
NO_DEVICE = "未配置远端设备"


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (key, pid))


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime in clock ticks


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


class Console:
    """Requests to one agent's console with full control of the headers."""

    def __init__(self, agent):
        self.agent = agent
        self.port = agent.ui_port

    def request(self, method, path, body=None, headers=None, timeout=60, with_key=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            hdrs = {"Host": "127.0.0.1:%d" % self.port}
            if with_key:
                hdrs["X-Console-Key"] = self.agent.console_key
            hdrs.update(headers or {})
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            if body is not None:
                hdrs.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def json(self, method, path, body=None, want=200, headers=None, timeout=60):
        status, hdrs, data = self.request(method, path, body, headers, timeout)
        if want is not None:
            assert status == want, (method, path, status, data[:300])
        assert hdrs.get("content-type") == "application/json; charset=utf-8", (path, hdrs)
        return json.loads(data)

    def open_stream(self, query="", timeout=15):
        """A raw connection with the stream request sent; returns it and what
        has arrived once the reply's head is in."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        sock.sendall(("GET /ui/peer/stream%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Console-Key: %s\r\n\r\n"
                      % (query, self.port, self.agent.console_key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += sock.recv(4096)
        return sock, head


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home_b = Home()
        cls.b = Agent(cls.home_b, extra_env={"WENDARO_HEADLESS_SCREEN": "1280x720"}).wait_ready()
        cls.home_a = Home()
        cls.moonlight_log = os.path.join(cls.home_a.root, "moonlight.jsonl")
        cls.moonlight = os.path.join(cls.home_a.bin, "moonlight")
        shutil.copy(os.path.join(TOOLS, "moonlight_standin"), cls.moonlight)
        cls.a = Agent(cls.home_a, "-peer", "127.0.0.1:%d" % cls.b.listen_port,
                      extra_env={"MOONLIGHT_RECORD": cls.moonlight_log}).wait_ready()
        cls.ui = Console(cls.a)
        cls.recv_a = cls.ui.json("GET", "/ui/status")["recv_dir"]
        cls.recv_b = cls.ui.json("GET", "/ui/status")["peer_info"]["recv_dir"]

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()
        cls.home_a.cleanup()
        cls.home_b.cleanup()

    def b_file(self, name, data):
        path = os.path.join(self.home_b.root, "files", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def events_a(self):
        return self.ui.json("GET", "/ui/status")["events"]

    # ---- status, settings, local endpoints

    def test_status_with_the_peer(self):
        s = self.ui.json("GET", "/ui/status")
        self.assertTrue(s["ok"])
        self.assertEqual((s["app_version"], s["app_build"]), ("1.0.1", 2))
        self.assertEqual(s["peer_addr"], "127.0.0.1:%d" % self.b.listen_port)
        self.assertEqual(s["listen_addr"], "127.0.0.1:%d" % self.a.listen_port)
        self.assertTrue(s["peer_online"], s)
        self.assertEqual(s["peer_error"], "")
        self.assertGreaterEqual(s["peer_rtt_ms"], 0)
        self.assertEqual(s["peer_info"]["listen_addr"], "127.0.0.1:%d" % self.b.listen_port)
        self.assertEqual(s["config_path"], self.home_a.config)
        self.assertNotEqual(s["active_peer_id"], "")
        self.assertIsInstance(s["events"], list)
        # Any method is served.
        self.assertTrue(self.ui.json("POST", "/ui/status")["ok"])

    def test_method_rules_and_unknown_paths(self):
        cases = [("POST", "/ui/devices", 405, GET_ONLY), ("HEAD", "/ui/devices", 405, None),
                 ("GET", "/ui/toggle", 405, POST_ONLY), ("PUT", "/ui/exec", 405, POST_ONLY),
                 ("POST", "/ui/peer/stream", 405, GET_ONLY), ("GET", "/ui/input", 405, POST_ONLY)]
        for method, path, want, text in cases:
            status, hdrs, body = self.ui.request(method, path)
            self.assertEqual(status, want, (method, path))
            if text:
                self.assertEqual(json.loads(body), {"ok": False, "error": text})
        for path in ("/index.html", "/favicon.ico", "/ui/nothing", "/ui/status/"):
            status, hdrs, body = self.ui.request("GET", path)
            self.assertEqual((status, body), (404, b"404 page not found\n"), path)
            self.assertEqual(hdrs["content-type"], "text/plain; charset=utf-8")

    def test_page_files(self):
        web = os.path.join(os.path.dirname(__file__), "../../web")
        for path, name, ctype in [("/", "index.html", "text/html; charset=utf-8"),
                                  ("/app.css", "app.css", "text/css; charset=utf-8"),
                                  ("/app.js", "app.js", "application/javascript; charset=utf-8")]:
            status, hdrs, body = self.ui.request("GET", path)
            source = os.path.join(web, name)
            if not os.path.exists(source):
                self.assertEqual((status, body), (404, b"404 page not found\n"), path)
                continue
            with open(source, "rb") as f:
                self.assertEqual((status, hdrs["content-type"], body), (200, ctype, f.read()), path)

    def test_send_text_reaches_the_peer_clipboard(self):
        text = "来自控制台 %f" % time.time()
        self.assertEqual(self.ui.json("POST", "/ui/send-text", {"text": text}), {"ok": True})
        clip = subprocess.run([os.path.join(TOOLS, "clip_tool"), "get"], env=self.home_b.env(),
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(json.loads(clip.stdout)["text"], text)
        for body in (b"", b"{", b'{"text": 5}'):
            reply = self.ui.json("POST", "/ui/send-text", body, want=400)
            self.assertTrue(reply["error"].startswith("参数解析失败: "), reply)

    def test_open_local_dir_and_clipboard(self):
        reply = self.ui.json("POST", "/ui/open-local-dir")
        self.assertEqual(reply, {"ok": True, "path": self.recv_a})
        self.assertIn("xdg-open " + self.recv_a, self.home_a.wait_browser_log(self.recv_a))
        clip = self.ui.json("GET", "/ui/clipboard")
        self.assertTrue(clip["ok"])
        self.assertIn(clip["kind"], ("none", "text", "image", "files"))

    # ---- the loopback gate

    def test_foreign_host_and_cross_site_requests_are_refused(self):
        before = self.ui.json("GET", "/ui/status")["auto_file_mb"]
        own = "http://127.0.0.1:%d" % self.ui.port
        cases = [
            ("GET", "/ui/status", {"Host": "evil.example:%d" % self.ui.port}),
            ("GET", "/", {"Host": "attacker.test"}),
            ("POST", "/ui/toggle", {"Origin": "http://evil.example"}),
            ("POST", "/ui/toggle", {"Origin": "null"}),
            ("POST", "/ui/toggle", {"Sec-Fetch-Site": "cross-site"}),
            ("POST", "/ui/toggle", {"Host": "rebound.example:%d" % self.ui.port, "Origin":
                                    "http://rebound.example:%d" % self.ui.port}),
        ]
        for method, path, headers in cases:
            status, hdrs, body = self.ui.request(method, path, {"auto_file_max_mb": before + 1}, headers)
            self.assertEqual(status, 403, headers)
            reply = json.loads(body)
            self.assertEqual(reply["ok"], False)
            self.assertTrue(reply["error"].startswith("拒绝访问: "), reply)
        self.assertEqual(self.ui.json("GET", "/ui/status")["auto_file_mb"], before)
        # The page itself, and clients that send no Origin, go on working.
        for headers in ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, {},
                        {"Host": "localhost:%d" % self.ui.port}):
            reply = self.ui.json("POST", "/ui/toggle", {}, headers=headers)
            self.assertEqual(reply["auto_file_mb"], before)
        status, _, _ = curl("http://127.0.0.1:%d/ui/status" % self.ui.port)
        self.assertEqual(status, 200)

    # ---- the peer proxy

    def test_upload_streams_to_the_peer(self):
        src = os.path.join(self.home_a.root, "up.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(3 << 20))
        target = os.path.join(self.home_b.root, "uploads")
        status, _, body = curl("http://127.0.0.1:%d/ui/upload?dir=%s" % (self.ui.port, target), "-F",
                               "file=@%s" % src)
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["files"][0]["sha256"], sha256_file(src))
        self.assertEqual(sha256_file(os.path.join(target, "up.bin")), sha256_file(src))
        # Only "1" overwrites; without dir the peer's receive folder is used.
        for query, want in [("&overwrite=true", "up (1).bin"), ("&overwrite=1", "up.bin")]:
            status, _, body = curl("http://127.0.0.1:%d/ui/upload?dir=%s%s" % (self.ui.port, target, query),
                                   "-F", "file=@%s" % src)
            self.assertEqual(json.loads(body)["files"][0]["name"], want, query)
        status, hdrs, body = curl("http://127.0.0.1:%d/ui/upload" % self.ui.port, "-F", "file=@%s" % src)
        self.assertEqual(json.loads(body)["dir"], self.recv_b)
        self.assertIn("content-type: application/json; charset=utf-8", hdrs.lower())
        # The peer's refusal passes through with its status.
        status, _, body = curl("http://127.0.0.1:%d/ui/upload" % self.ui.port, "-F", "note=no file")
        self.assertEqual((status, json.loads(body)), (400, {"error": "no files in upload", "ok": False}))

    def test_upload_cut_off_by_the_browser_leaves_nothing_on_the_peer(self):
        target = os.path.join(self.home_b.root, "cut")
        os.makedirs(target)
        head = (b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"cut.bin\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n")
        sock = socket.create_connection(("127.0.0.1", self.ui.port), timeout=15)
        with sock:
            sock.sendall(b"POST /ui/upload?dir=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Console-Key: %s\r\n"
                         b"Content-Type: multipart/form-data; boundary=B\r\nContent-Length: %d\r\n\r\n"
                         % (target.encode(), self.ui.port, self.a.console_key.encode(), 50 << 20)
                         + head + os.urandom(2 << 20))
            deadline = time.time() + 5
            while not os.listdir(target) and time.time() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.listdir(target), "the upload never reached the peer")
        # The browser left: the forwarded request ends short and the peer
        # removes what it had started.
        deadline = time.time() + 10
        while os.listdir(target) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(os.listdir(target), [])

    def test_large_upload_keeps_the_console_flat(self):
        size = 400 << 20
        src = os.path.join(self.home_a.root, "large.bin")
        with open(src, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                f.write(block)
        target = os.path.join(self.home_b.root, "large")
        pid = self.a.proc.pid
        before = proc_status(pid, "VmRSS")
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], proc_status(pid, "VmRSS"))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            out = subprocess.run(["curl", "-s", "--max-time", "300", "-F", "file=@%s" % src,
                                  "-H", "X-Console-Key: " + self.a.console_key,
                                  "http://127.0.0.1:%d/ui/upload?dir=%s" % (self.ui.port, target)],
                                 capture_output=True, timeout=320)
        finally:
            done.set()
            sampler.join()
        reply = json.loads(out.stdout)
        self.assertTrue(reply["ok"], reply)
        want = sha256_file(src)
        self.assertEqual(reply["files"][0]["sha256"], want)
        self.assertEqual(sha256_file(os.path.join(target, "large.bin")), want)
        # Streamed: the console holds a few buffers, never the file.
        self.assertLess((peak[0] - before) * 1024, 48 << 20, (before, peak[0]))
        os.remove(os.path.join(target, "large.bin"))

    def test_download_passes_the_headers_through(self):
        data = os.urandom(300000)
        path = self.b_file("report 1.bin", data)
        q = "/ui/peer/download?path=" + path.replace(" ", "%20")
        status, hdrs, body = self.ui.request("GET", q)
        self.assertEqual((status, body), (200, data))
        direct = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "-H", "X-Sync-Token: tok",
                                 self.b.base + "/api/fs/download?path=" + path.replace(" ", "%20")],
                                capture_output=True, text=True, timeout=20).stdout.lower()
        for key in ("content-type", "content-disposition", "content-length"):
            self.assertIn("%s: %s" % (key, hdrs[key].lower()), direct, key)
        self.assertEqual(int(hdrs["content-length"]), len(data))
        # An error of the peer passes through unchanged.
        status, hdrs, body = self.ui.request("GET", "/ui/peer/download?path=/no/such/file")
        self.assertGreaterEqual(status, 400)
        self.assertEqual(json.loads(body)["ok"], False)

    def test_download_resumes_through_the_console(self):
        data = os.urandom(3 << 20)
        path = self.b_file("resume.bin", data)
        q = "/ui/peer/download?path=" + path
        status, hdrs, body = self.ui.request("GET", q, headers={"Range": "bytes=100-199"})
        self.assertEqual((status, body), (206, data[100:200]))
        self.assertEqual(hdrs["content-range"], "bytes 100-199/%d" % len(data))
        self.assertEqual(hdrs["accept-ranges"], "bytes")
        self.assertTrue(hdrs["last-modified"])
        # The peer's validator, given back, still takes the range.
        status, _, body = self.ui.request("GET", q, headers={"Range": "bytes=0-9", "If-Range": hdrs["last-modified"]})
        self.assertEqual((status, body), (206, data[:10]))
        # A stale validator gets the whole file; a range past the end 416.
        status, _, body = self.ui.request("GET", q, headers={"Range": "bytes=100-199", "If-Range": '"stale"'})
        self.assertEqual((status, len(body)), (200, len(data)))
        status, hdrs, _ = self.ui.request("GET", q, headers={"Range": "bytes=%d-" % (len(data) + 5)})
        self.assertEqual(status, 416)
        self.assertEqual(hdrs["content-range"], "bytes */%d" % len(data))
        # curl -C - picks up a cut download where it stopped.
        out = os.path.join(self.home_a.root, "resumed.bin")
        with open(out, "wb") as f:
            f.write(data[:1 << 20])
        subprocess.run(["curl", "-s", "-f", "-C", "-", "-o", out, "-H", "X-Console-Key: " + self.a.console_key,
                        "http://127.0.0.1:%d%s" % (self.ui.port, q)], check=True, timeout=60)
        self.assertEqual(sha256_file(out), hashlib.sha256(data).hexdigest())

    def test_list(self):
        folder = os.path.dirname(self.b_file("listed.txt", b"12345"))
        reply = self.ui.json("GET", "/ui/peer/list?path=" + folder)
        self.assertIn("listed.txt", [e["name"] for e in reply["entries"]])
        # The peer's refusal comes back as 200 with its own reply.
        reply = self.ui.json("POST", "/ui/peer/list?path=/no/such/dir")
        self.assertEqual(reply["ok"], False)

    def test_pull_files_and_folders(self):
        data = os.urandom(100000)
        path = self.b_file("pull/doc.txt", data)
        reply = self.ui.json("POST", "/ui/peer/pull", {"path": path, "is_dir": False})
        saved = reply["file"]
        self.assertEqual((saved["name"], saved["size"]), ("doc.txt", len(data)))
        self.assertEqual(saved["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(sha256_file(os.path.join(self.recv_a, "doc.txt")), saved["sha256"])
        # The same name again gets a free variant.
        again = self.ui.json("POST", "/ui/peer/pull", {"path": path})["file"]
        self.assertEqual(again["name"], "doc (1).txt")
        folder = self.ui.json("POST", "/ui/peer/pull", {"path": os.path.dirname(path), "is_dir": True})["file"]
        self.assertEqual(folder["name"], "pull.zip")
        names = subprocess.run(["unzip", "-Z1", folder["path"]], capture_output=True, text=True).stdout.split()
        self.assertIn("doc.txt", names)
        self.assertIn({"direction": "download", "kind": "pull",
                       "summary": "拉取到本机: %s (%d B)" % (saved["path"], len(data))},
                      [{k: e[k] for k in ("direction", "kind", "summary")} for e in self.events_a()])
        # A refusal of the peer: its status and its text.
        status, _, body = self.ui.request("POST", "/ui/peer/pull", {"path": "/no/such/file"})
        reply = json.loads(body)
        self.assertEqual((status, reply["ok"]), (404, False))
        self.assertIn("no such file", reply["error"].lower())
        before = sorted(os.listdir(self.recv_a))
        reply = self.ui.json("POST", "/ui/peer/pull", b"{", want=400)
        self.assertTrue(reply["error"].startswith("参数解析失败: "))
        self.assertEqual(sorted(os.listdir(self.recv_a)), before)

    def test_frame(self):
        status, hdrs, body = self.ui.request("GET", "/ui/peer/frame?w=640&q=60&_t=123")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["content-type"], "image/jpeg")
        self.assertEqual(hdrs["cache-control"], "no-store")
        self.assertEqual(hdrs["x-screen-source"], "1280x720")
        self.assertEqual(hdrs["x-screen-frame"], "640x360")
        self.assertEqual(int(hdrs["content-length"]), len(body))
        self.assertEqual(body[:2], b"\xff\xd8")
        status, hdrs, _ = self.ui.request("GET", "/ui/peer/frame")
        self.assertEqual(hdrs["x-screen-frame"], "1280x720")

    def test_stream_relay_ends_when_the_browser_leaves(self):
        pid_b = self.b.proc.pid
        sock, head = self.ui.open_stream("?fps=30&w=1280&q=90")
        with sock:
            text = head.decode("latin-1").lower()
            self.assertTrue(text.startswith("http/1.1 200"), text)
            self.assertIn("content-type: multipart/x-mixed-replace; boundary=frame", text)
            self.assertIn("cache-control: no-store", text)
            self.assertIn("x-accel-buffering: no", text)
            got = head
            while got.count(b"--frame") < 3:
                chunk = sock.recv(65536)
                self.assertTrue(chunk)
                got += chunk
            streaming_threads = proc_status(pid_b, "Threads")
            # Reference: what B spends in one second of capturing.
            before = proc_cpu(pid_b)
            end = time.time() + 1
            while time.time() < end:
                self.assertTrue(sock.recv(65536))
            streaming = proc_cpu(pid_b) - before
        # The console drops the peer's stream, so B's handler returns and
        # its connection thread ends, and the capture stops.
        deadline = time.time() + 5
        while proc_status(pid_b, "Threads") >= streaming_threads and time.time() < deadline:
            time.sleep(0.02)
        self.assertLess(proc_status(pid_b, "Threads"), streaming_threads)
        before = proc_cpu(pid_b)
        time.sleep(1)
        idle = proc_cpu(pid_b) - before
        self.assertLess(idle * 4, max(streaming, 4), (idle, streaming))

    def test_screenshot(self):
        for body, clip in [({"w": 320, "q": 50, "to_clipboard": False}, False), (b"not json", False)]:
            reply = self.ui.json("POST", "/ui/peer/screenshot", body)
            self.assertEqual(reply["clip"], clip)
            self.assertEqual(sha256_file(reply["path"]), reply["sha256"])
            self.assertEqual(os.path.getsize(reply["path"]), reply["size"])
            self.assertEqual(os.path.dirname(reply["path"]), self.recv_a)

    def test_a_screenshot_on_the_clipboard_is_not_sent_back(self):
        reply = self.ui.json("POST", "/ui/peer/screenshot", {"w": 320, "q": 50, "to_clipboard": True})
        self.assertTrue(reply["clip"])
        self.assertEqual(self.ui.json("GET", "/ui/clipboard")["kind"], "image")
        # The clipboard's change notice comes and goes without a push to B.
        time.sleep(1.5)
        sent = [e for e in self.events_a() if e["direction"] in ("send", "error") and e["kind"] == "image"]
        self.assertEqual(sent, [])

    def test_exec_launch_and_input(self):
        reply = self.ui.json("POST", "/ui/exec", {"command": "echo console", "shell": "cmd"})
        self.assertEqual(reply["stdout"].strip(), "console")
        # A body past 2 MiB is cut; the peer refuses the cut JSON with its status.
        big = json.dumps({"command": "echo x", "pad": "y" * (3 << 20)}).encode()
        status, hdrs, body = self.ui.request("POST", "/ui/exec", big)
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(body)["error"].startswith("invalid json"), body)
        status, hdrs, body = self.ui.request("POST", "/ui/launch", {"target": "/no/such/program"})
        self.assertGreaterEqual(status, 400)
        self.assertEqual(hdrs["content-type"], "application/json; charset=utf-8")
        self.assertEqual(json.loads(body)["ok"], False)
        log = os.path.join(self.home_b.root, "desktop", "input.jsonl")
        reply = self.ui.json("POST", "/ui/input", {"type": "key", "key": "delete"})
        self.assertEqual(reply, {"ok": True})
        with open(log) as f:
            self.assertEqual(json.loads(f.read().splitlines()[-1])["records"][0]["type"], "keyboard")
        status, _, body = self.ui.request("POST", "/ui/input", {"type": "fly"})
        self.assertEqual((status, json.loads(body)), (400, {"error": "未知输入类型: fly", "ok": False}))

    def test_desktop_open_starts_moonlight(self):
        reply = self.ui.json("POST", "/ui/desktop/open")
        self.assertEqual(reply["host"], "127.0.0.1")
        self.assertGreater(reply["pid"], 0)
        deadline = time.time() + 5
        while not os.path.exists(self.moonlight_log) and time.time() < deadline:
            time.sleep(0.05)
        with open(self.moonlight_log) as f:
            self.assertEqual(json.loads(f.read().splitlines()[-1]),
                             ["--display-mode", "windowed", "stream", "127.0.0.1", "Desktop"])
        self.assertIn("打开远端桌面: 127.0.0.1", [e["summary"] for e in self.events_a()])
        os.rename(self.moonlight, self.moonlight + ".off")
        try:
            reply = self.ui.json("POST", "/ui/desktop/open", want=424)
            self.assertEqual(reply["error"],
                             "未找到本机 Moonlight 客户端，请先安装 Moonlight Game Streaming 后再打开远端桌面")
        finally:
            os.rename(self.moonlight + ".off", self.moonlight)

    # ---- devices and quick apps

    def test_devices(self):
        reply = self.ui.json("GET", "/ui/devices")
        self.assertEqual(reply["listen_addr"], "127.0.0.1:%d" % self.a.listen_port)
        [dev] = [d for d in reply["devices"] if d["id"] == reply["active_peer_id"]]
        self.assertTrue(dev["online"], dev)
        self.assertTrue(dev["active"])

    def test_quick_apps(self):
        saved = self.ui.json("POST", "/ui/quick-apps/save",
                             {"name": "missing", "target": "/no/such/program", "args": ["-x"]})
        app = saved["app"]
        self.assertTrue(app["id"])
        self.assertIn(app, saved["apps"])
        self.assertIn(app, self.ui.json("GET", "/ui/quick-apps")["apps"])
        # The peer cannot find the target: its own status and reply come back.
        status, hdrs, body = self.ui.request("POST", "/ui/quick-apps/run", {"id": app["id"]})
        direct = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "-H", "X-Sync-Token: tok", "-d",
                                 json.dumps({"args": ["-x"], "target": "/no/such/program"}),
                                 self.b.base + "/api/launch"], capture_output=True, timeout=20).stdout
        direct_body, _, direct_status = direct.rpartition(b"\n")
        self.assertEqual((status, body), (int(direct_status), direct_body))
        self.assertEqual(hdrs["content-type"], "application/json; charset=utf-8")
        reply = self.ui.json("POST", "/ui/quick-apps/delete", {"id": app["id"]})
        self.assertNotIn(app["id"], [a["id"] for a in reply["apps"]])
        reply = self.ui.json("POST", "/ui/quick-apps/run", {"id": app["id"]}, want=404)
        self.assertEqual(reply["error"], "快捷应用不存在: " + app["id"])


class RecordingPeer(LoopbackHTTPServer):
    """A peer API stand-in that records what the console forwards and answers
    every request with a small JSON reply (a JPEG for frames)."""

    def __init__(self, health_status=200, health_delay=0.0):
        import http.server

        peer = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        body += self.rfile.read(size)
                        self.rfile.readline()
                        if size == 0:
                            break
                peer.requests.append((self.command, self.path, dict(self.headers), body))
                if self.path.startswith("/api/health") and health_status != 200:
                    time.sleep(health_delay)
                    self.send_response(health_status)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path.startswith("/api/screen/frame"):
                    reply, ctype = b"\xff\xd8fake\xff\xd9", "image/jpeg"
                else:
                    reply, ctype = b'{"ok":true,"echo":%d}' % len(body), "text/plain"
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(reply)))
                self.send_header("X-Screen-Source", "1x1")
                self.send_header("X-Unrelated", "dropped")
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = handle_one

        self.serve(Handler)

    def last(self):
        return self.requests[-1]


class StandInPeerTest(unittest.TestCase):
    """One agent whose active device is a stand-in peer made by make_peer(),
    driven through its console."""

    @classmethod
    def setUpClass(cls):
        cls.peer = cls.make_peer()
        cls.home = Home()
        cls.a = Agent(cls.home, "-peer", "127.0.0.1:%d" % cls.peer.port).wait_ready()
        cls.ui = Console(cls.a)

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.home.cleanup()
        cls.peer.close()


class ConsoleForwardingTest(StandInPeerTest):
    """What exactly the console sends to the peer, seen by a recording peer."""

    make_peer = RecordingPeer

    def test_forwarded_paths_and_bodies(self):
        form = b"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a b.txt\"\r\n\r\nhello\r\n--XyZ--\r\n"
        cases = [
            ("POST", "/ui/upload?overwrite=1&dir=C:%5Cx%20y", form, "/api/upload?dir=C%3A%5Cx+y&overwrite=1"),
            ("POST", "/ui/upload?overwrite=true", form, "/api/upload?dir="),
            ("GET", "/ui/peer/list", None, "/api/fs/list?path="),
            ("GET", "/ui/peer/list?path=D:%5Ca%26b", None, "/api/fs/list?path=D%3A%5Ca%26b"),
            ("GET", "/ui/peer/download?path=/x/y%20z&extra=1", None, "/api/fs/download?path=%2Fx%2Fy+z"),
            ("GET", "/ui/peer/frame?w=960&q=70&_t=123", None, "/api/screen/frame?q=70&w=960"),
            ("GET", "/ui/peer/frame?_t=5", None, "/api/screen/frame"),
            ("GET", "/ui/peer/stream?fps=abc&q=", None, "/api/screen/stream?fps=24&q=72&w=0"),
            ("GET", "/ui/peer/stream?fps=%2015%20&w=-3&q=50", None, "/api/screen/stream?fps=15&q=50&w=-3"),
            ("POST", "/ui/exec", b'{"command":"x"}', "/api/exec"),
            ("POST", "/ui/launch", b'{"target":"x"}', "/api/launch"),
            ("POST", "/ui/input", b'{"type":"move"}', "/api/input"),
        ]
        for method, path, body, want in cases:
            headers = {"Content-Type": "multipart/form-data; boundary=XyZ"} if body == form else {}
            status, hdrs, data = self.ui.request(method, path, body, headers)
            self.assertEqual(status, 200, (path, data))
            got_method, got_path, got_headers, got_body = self.peer.last()
            self.assertEqual((got_method, got_path), ("POST" if body else "GET", want), path)
            self.assertEqual(got_headers.get("X-Sync-Token"), "tok")
            self.assertEqual(got_body, body or b"", path)
            if body == form:
                self.assertEqual(got_headers["Content-Type"], "multipart/form-data; boundary=XyZ")
            elif body:
                self.assertEqual(got_headers["Content-Type"], "application/json")
            if path.startswith("/ui/peer/frame"):
                self.assertEqual((hdrs["content-type"], hdrs["cache-control"], hdrs["x-screen-source"]),
                                 ("image/jpeg", "no-store", "1x1"))
                self.assertNotIn("x-unrelated", hdrs)
            elif path.startswith("/ui/peer/stream"):
                # The peer's type carries the multipart boundary.
                self.assertEqual((hdrs["content-type"], hdrs["cache-control"]), ("text/plain", "no-store"))
            elif path.startswith("/ui/peer/download"):
                self.assertEqual((hdrs["content-type"], hdrs["content-length"]), ("text/plain", str(len(data))))
                self.assertNotIn("x-unrelated", hdrs)
            else:
                # The console's own content type, whatever the peer sent.
                self.assertEqual(hdrs["content-type"], "application/json; charset=utf-8", path)

    def test_bodies_are_cut_at_their_limits(self):
        for path, limit in [("/ui/exec", 2 << 20), ("/ui/launch", 1 << 20), ("/ui/input", 64 << 10)]:
            status, _, data = self.ui.request("POST", path, b"a" * (limit + 12345))
            self.assertEqual(status, 200, path)
            self.assertEqual(len(self.peer.last()[3]), limit, path)
            self.assertEqual(json.loads(data)["echo"], limit)

    def test_quick_app_run_sends_args_then_target(self):
        app = self.ui.json("POST", "/ui/quick-apps/save", {"name": "n", "target": "notepad", "args": ["a b", "c"]})
        self.ui.json("POST", "/ui/quick-apps/run", {"id": app["app"]["id"]})
        method, path, _, body = self.peer.last()
        self.assertEqual((method, path, body), ("POST", "/api/launch", b'{"args":["a b","c"],"target":"notepad"}'))


class StreamPeer:
    """A peer API stand-in whose screen stream sends one frame and then, as
    `mode` says, ends its reply ("end"), breaks the connection off ("cut")
    or goes silent ("stall"); with "mute" it never answers at all."""

    PART = b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xff\xd8\xff\xd9\r\n"

    def __init__(self):
        self.mode = "end"
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn, self.mode), daemon=True).start()

    def answer(self, conn, mode):
        conn.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                conn.close()
                return
            head += data
        if mode != "mute":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (len(self.PART), self.PART))
        if mode == "end":
            conn.sendall(b"0\r\n\r\n")
        if mode in ("stall", "mute"):
            self.held.append(conn)  # open and silent until close()
        else:
            conn.close()

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


class ConsoleStreamEndTest(StandInPeerTest):
    """How the console's stream relay ends when the peer's stream ends."""

    make_peer = StreamPeer

    def test_a_broken_or_stalled_peer_stream_cuts_the_relay(self):
        # A clean end stays clean (final chunk); a peer that breaks off or
        # sends nothing for 5 s gets the browser's connection cut, which a
        # browser shows as a broken picture instead of freezing on the
        # last frame.
        # The relay counts the silence from its own last read, a moment
        # before this test sees the frame, hence 4.5 and not 5.
        cases = [("end", True, 0, 3), ("cut", False, 0, 3), ("stall", False, 4.5, 8)]
        for mode, clean, least, most in cases:
            with self.subTest(mode=mode):
                self.peer.mode = mode
                sock, got = self.ui.open_stream(timeout=20)
                with sock:
                    self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
                    while b"\xff\xd9" not in got:
                        got += sock.recv(65536)
                    start = time.time()
                    while not got.endswith(b"\r\n0\r\n\r\n"):
                        data = sock.recv(65536)
                        if not data:
                            break
                        got += data
                    took = time.time() - start
                self.assertEqual(got.endswith(b"\r\n0\r\n\r\n"), clean)
                self.assertTrue(least <= took < most, took)

    def test_a_peer_that_never_answers_fails_the_stream(self):
        self.peer.mode = "mute"
        start = time.time()
        status, _, body = self.ui.request("GET", "/ui/peer/stream")
        took = time.time() - start
        self.assertEqual(status, 502)
        self.assertTrue(json.loads(body)["error"].startswith("连接远端画面流失败: "), body)
        self.assertTrue(15 <= took < 20, took)


class ConsoleWithoutPeerTest(unittest.TestCase):
    """An agent with no device, then one that cannot be reached."""

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.c = Agent(cls.home).wait_ready()
        cls.ui = Console(cls.c)

    @classmethod
    def tearDownClass(cls):
        cls.c.stop()
        cls.home.cleanup()

    def config(self):
        with open(self.home.config) as f:
            return f.read()

    FORWARDERS = [
        ("POST", "/ui/upload", b"x", "上传失败，无法连接对端: "),
        ("GET", "/ui/peer/list?path=/", None, "读取对端目录失败: "),
        ("GET", "/ui/peer/download?path=/x", None, "下载失败，无法连接对端: "),
        ("POST", "/ui/peer/pull", {"path": "/x"}, "拉取失败，无法连接对端: "),
        ("GET", "/ui/peer/frame", None, "获取远端画面失败: "),
        ("GET", "/ui/peer/stream", None, "连接远端画面流失败: "),
        ("POST", "/ui/exec", {"command": "echo"}, "执行远端命令失败: "),
        ("POST", "/ui/launch", {"target": "x"}, "启动远端程序失败: "),
        ("POST", "/ui/input", {"type": "key"}, "转发输入失败: "),
        ("POST", "/ui/send-text", {"text": "hi"}, "发送失败: "),
    ]

    def test_1_no_device(self):
        s = self.ui.json("GET", "/ui/status")
        self.assertEqual((s["peer_online"], s["peer_error"], s["peer_rtt_ms"], s["peer_info"], s["active_peer_id"],
                          s["peer_addr"]), (False, NO_DEVICE, 0, None, "", ""))
        for method, path, body, prefix in self.FORWARDERS:
            reply = self.ui.json(method, path, body, want=502)
            self.assertEqual(reply, {"ok": False, "error": prefix + NO_DEVICE}, path)
        reply = self.ui.json("POST", "/ui/peer/screenshot", {}, want=502)
        self.assertIn(NO_DEVICE, reply["error"])
        reply = self.ui.json("POST", "/ui/desktop/open", want=400)
        self.assertEqual(reply["error"], "未配置对端地址，无法打开远端桌面")

    def test_2_unreachable_device(self):
        closed = free_port()
        saved = self.ui.json("POST", "/ui/devices/save", {"name": "gone", "addr": "127.0.0.1:%d" % closed})
        self.assertEqual(saved["device"]["name"], "gone")
        s = self.ui.json("GET", "/ui/status")
        self.assertEqual((s["peer_online"], s["peer_rtt_ms"], s["peer_info"]), (False, 0, None))
        self.assertNotEqual(s["peer_error"], "")
        for method, path, body, prefix in self.FORWARDERS:
            reply = self.ui.json(method, path, body, want=502)
            self.assertTrue(reply["error"].startswith(prefix) and len(reply["error"]) > len(prefix), reply)
            self.assertNotIn(NO_DEVICE, reply["error"])
        devices = self.ui.json("GET", "/ui/devices")["devices"]
        self.assertEqual([(d["name"], d["online"]) for d in devices], [("gone", False)])
        self.ui.json("POST", "/ui/devices/delete", {"id": saved["device"]["id"]})

    def test_3_device_errors_leave_config_alone(self):
        before = self.config()
        cases = [
            ("/ui/devices/select", {"id": "nope"}, 404, "未找到设备: nope"),
            ("/ui/devices/delete", {"id": "nope"}, 404, "设备不存在: nope"),
            ("/ui/devices/save", {"name": "x"}, 400, "地址与中继地址至少填写一个"),
            ("/ui/devices/save", b"[", 400, None),
            ("/ui/config/update", {"auto_file_max_mb": -1}, 400, "自动同步上限不能为负数"),
            ("/ui/config/update", b"", 400, None),
            ("/ui/config/update", {"auto_file_max_mb": "ten"}, 400, None),
            ("/ui/quick-apps/run", {"id": "nope"}, 404, "快捷应用不存在: nope"),
        ]
        for path, body, want, text in cases:
            reply = self.ui.json("POST", path, body, want=want)
            if text:
                self.assertEqual(reply, {"ok": False, "error": text}, path)
            else:
                self.assertTrue(reply["error"].startswith("参数解析失败: "), reply)
        self.assertEqual(self.config(), before)

    def test_4_settings_survive_a_restart(self):
        with open(self.home.config) as f:
            cfg = json.load(f)
        cfg["foreign_key"] = {"kept": True}
        with open(self.home.config, "w") as f:
            json.dump(cfg, f)
        recv = os.path.join(self.home.root, "new recv")
        reply = self.ui.json("POST", "/ui/config/update",
                             {"clip_enabled": False, "auto_file_max_mb": 42, "recv_dir": recv})
        self.assertEqual(reply, {"ok": True, "clip_enabled": False, "auto_file_mb": 42, "recv_dir": recv,
                                 "persisted": True, "config_path": self.home.config})
        dev = self.ui.json("POST", "/ui/devices/save", {"name": "kept", "addr": "10.9.9.9:7802"})["device"]
        self.ui.json("POST", "/ui/devices/select", {"id": dev["id"]})
        self.assertIn("本机设置已更新", [e["summary"] for e in self.ui.json("GET", "/ui/status")["events"]])
        # A quick change is not saved.
        self.ui.json("POST", "/ui/toggle", {"auto_file_max_mb": 7})
        type(self).c.stop()
        type(self).c = Agent(self.home, ui=self.c.ui_port).wait_ready()
        s = self.ui.json("GET", "/ui/status")
        self.assertEqual((s["clip_enabled"], s["auto_file_mb"], s["recv_dir"], s["active_peer_id"]),
                         (False, 42, recv, dev["id"]))
        self.assertEqual(s["peer_addr"], "10.9.9.9:7802")
        with open(self.home.config) as f:
            cfg = json.load(f)
        self.assertEqual(cfg["foreign_key"], {"kept": True})
        self.assertEqual(oct(os.stat(self.home.config).st_mode & 0o777), "0o600")

    def test_5_status_when_the_peer_refuses(self):
        peer = RecordingPeer(health_status=401, health_delay=0.2)
        try:
            dev = self.ui.json("POST", "/ui/devices/save", {"name": "refuses", "addr": "127.0.0.1:%d" % peer.port})
            self.ui.json("POST", "/ui/devices/select", {"id": dev["device"]["id"]})
            s = self.ui.json("GET", "/ui/status")
            self.assertEqual((s["peer_online"], s["peer_error"], s["peer_info"]), (False, "HTTP 401", None))
            # The refusal took a round trip, which is reported.
            self.assertGreaterEqual(s["peer_rtt_ms"], 150)
        finally:
            peer.close()

    def test_6_a_silent_peer_holds_the_status_only_briefly(self):
        # A device that accepts connections and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        try:
            dev = self.ui.json("POST", "/ui/devices/save",
                               {"name": "silent", "addr": "127.0.0.1:%d" % silent.getsockname()[1]})
            self.ui.json("POST", "/ui/devices/select", {"id": dev["device"]["id"]})
            started = time.monotonic()
            local = self.ui.json("GET", "/ui/settings")
            local_took = time.monotonic() - started
            started = time.monotonic()
            s = self.ui.json("GET", "/ui/status")
            status_took = time.monotonic() - started
            # The local half has every key of the status but the peer's.
            peer_keys = {"peer_online", "peer_rtt_ms", "peer_error", "peer_info", "events", "transfers"}
            self.assertEqual(set(local), set(s) - peer_keys)
            self.assertEqual(local, {k: v for k, v in s.items() if k not in peer_keys})
            self.assertEqual(local["active_peer_id"], dev["device"]["id"])
            self.assertLess(local_took, 1.0)
            self.assertEqual((s["peer_online"], s["peer_info"]), (False, None))
            self.assertNotEqual(s["peer_error"], "")
            # Bounded well inside the page's 4 s poll.
            self.assertLess(status_took, 3.5)
            self.assertEqual(self.ui.json("POST", "/ui/settings", {}, want=405)["error"], GET_ONLY)
            self.ui.json("POST", "/ui/devices/delete", {"id": dev["device"]["id"]})
        finally:
            silent.close()


class TricklePeer(LoopbackHTTPServer):
    """A peer API stand-in whose downloads send one piece each time the test
    releases one, with a length or chunked (as a folder's archive comes)."""

    PIECE = 64 << 10

    def __init__(self, pieces):
        import http.server

        peer = self
        self.pieces = pieces
        self.sized = True
        self.release = threading.Semaphore(0)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if not self.path.startswith("/api/fs/download"):
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                if peer.sized:
                    self.send_header("Content-Length", str(peer.pieces * peer.PIECE))
                else:
                    self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.flush()
                for i in range(peer.pieces):
                    if not peer.release.acquire(timeout=30):
                        return
                    piece = bytes([i]) * peer.PIECE
                    if peer.sized:
                        self.wfile.write(piece)
                    else:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                if not peer.sized:
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()

        self.serve(Handler)


class ConsolePullProgressTest(StandInPeerTest):
    """A pull is listed in the status, with its bytes so far, while it runs."""

    PIECES = 4

    @classmethod
    def make_peer(cls):
        return TricklePeer(cls.PIECES)

    def transfers(self):
        return self.ui.json("GET", "/ui/status")["transfers"]

    def wait_transfers(self, want):
        deadline = time.time() + 10
        while (seen := self.transfers()) != want and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(seen, want)

    def test_a_running_pull_is_listed_with_its_progress(self):
        size = self.PIECES * TricklePeer.PIECE
        cases = [("/share/big.bin", False, "big.bin", size), ("/share/folder", True, "folder.zip", None)]
        self.assertEqual(self.transfers(), [])
        for path, is_dir, name, total in cases:
            with self.subTest(name=name):
                self.peer.sized = total is not None
                reply = {}
                pull = threading.Thread(target=lambda: reply.update(
                    self.ui.json("POST", "/ui/peer/pull", {"path": path, "is_dir": is_dir})))
                pull.start()
                try:
                    # Listed from the peer's answer on, each piece counted as it lands.
                    for piece in range(self.PIECES - 1):
                        self.wait_transfers([{"name": name, "bytes": piece * TricklePeer.PIECE, "total": total}])
                        self.peer.release.release()
                    self.wait_transfers([{"name": name, "bytes": (self.PIECES - 1) * TricklePeer.PIECE,
                                          "total": total}])
                finally:
                    self.peer.release.release()
                    pull.join(30)
                self.assertTrue(reply.get("ok"), reply)
                self.assertEqual((reply["file"]["name"], reply["file"]["size"]), (name, size))
                self.assertEqual(self.transfers(), [])


class ConsoleTunnelTest(unittest.TestCase):
    """The tunnel routes over a real listener and a real echo target."""

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.c = Agent(cls.home).wait_ready()
        cls.ui = Console(cls.c)
        cls.target = socket.socket()
        cls.target.bind(("127.0.0.1", 0))
        cls.target.listen(8)
        threading.Thread(target=cls.echo, daemon=True).start()

    @classmethod
    def echo(cls):
        while True:
            try:
                conn, _ = cls.target.accept()
            except OSError:
                return
            with conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)

    @classmethod
    def tearDownClass(cls):
        cls.target.close()
        cls.c.stop()
        cls.home.cleanup()

    def tunnels_file(self):
        with open(os.path.join(self.home.root, "cfg", "tunnels.json"), "rb") as f:
            return f.read()

    def test_save_forward_toggle_delete(self):
        ids = [t["id"] for t in self.ui.json("GET", "/ui/tunnels")["tunnels"]]
        self.assertEqual(ids, ["tunnel-apollo", "tunnel-agent", "tunnel-rdp"])
        local = free_port()
        reply = self.ui.json("POST", "/ui/tunnels/save", {
            "name": "", "local_port": local, "remote_host": "127.0.0.1",
            "remote_port": self.target.getsockname()[1], "enabled": True})
        tunnel = reply["tunnel"]
        self.assertEqual((tunnel["running"], tunnel["bound_port"], tunnel["active_conns"]), (True, local, 0))
        self.assertEqual(tunnel["name"], "端口映射 %d → %d" % (local, self.target.getsockname()[1]))
        with socket.create_connection(("127.0.0.1", local), timeout=5) as s:
            s.sendall(b"x" * 100000)
            got = b""
            while len(got) < 100000:
                got += s.recv(65536)
        self.assertEqual(got, b"x" * 100000)

        def view():
            return next(t for t in self.ui.json("GET", "/ui/tunnels")["tunnels"] if t["id"] == tunnel["id"])
        deadline = time.time() + 5
        while view()["active_conns"] != 0 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual((view()["bytes_tx"], view()["bytes_rx"], view()["active_conns"]), (100000, 100000, 0))

        listed = self.ui.json("POST", "/ui/tunnels/toggle", {"id": tunnel["id"], "enabled": False})["tunnels"]
        self.assertFalse(next(t for t in listed if t["id"] == tunnel["id"])["running"])
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", local), timeout=2).close()
        listed = self.ui.json("POST", "/ui/tunnels/delete", {"id": tunnel["id"]})["tunnels"]
        self.assertNotIn(tunnel["id"], [t["id"] for t in listed])
        self.assertNotIn(tunnel["id"].encode(), self.tunnels_file())

    def test_refusals_leave_the_file_alone(self):
        before = self.tunnels_file()
        cases = [
            ("/ui/tunnels/save", {"local_port": 0, "remote_port": 80}, "本地端口必须在 1-65535 之间"),
            ("/ui/tunnels/save", {"local_port": 8080, "remote_port": 65536}, "远端端口必须在 1-65535 之间"),
            ("/ui/tunnels/toggle", {"id": "tunnel-none", "enabled": True}, "端口映射不存在: tunnel-none"),
            ("/ui/tunnels/delete", {"id": "tunnel-none"}, "端口映射不存在: tunnel-none"),
        ]
        for path, body, text in cases:
            reply = self.ui.json("POST", path, body, want=400)
            self.assertEqual(reply, {"error": text, "ok": False}, path)
        reply = self.ui.json("POST", "/ui/tunnels/save", b"{", want=400)
        self.assertTrue(reply["error"].startswith("参数解析失败: "))
        self.assertEqual(self.tunnels_file(), before)


class ConsoleListenerTest(unittest.TestCase):
    def test_console_stays_on_loopback(self):
        home = Home()
        try:
            port = free_port()
            # The later -ui wins over the loopback one the test agent passes.
            a = Agent(home, "-ui", "0.0.0.0:%d" % port, ui=port).wait_ready()
            self.assertIn("控制台只在本机回环地址上监听: 127.0.0.1:%d" % a.ui_port, a.stderr())
            self.assertIn("web ui listening on http://127.0.0.1:%d" % a.ui_port, a.stderr())
            ui = Console(a)
            self.assertTrue(ui.json("GET", "/ui/status")["ok"])
            status, _, _ = ui.request("GET", "/ui/status", headers={"Host": "0.0.0.0:%d" % a.ui_port})
            self.assertEqual(status, 403)
            # A second start opens the console where it listens.
            second = Agent(home, "-ui", "0.0.0.0:%d" % a.ui_port, listen=free_port())
            self.assertEqual(second.proc.wait(timeout=20), 0)
            launch = "--app=http://127.0.0.1:%d/?key=" % a.ui_port
            self.assertIn(launch, home.wait_browser_log(launch))
            a.stop()
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
