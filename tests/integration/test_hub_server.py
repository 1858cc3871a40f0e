"""The account hub program against real clients: curl and Python on
loopback, and a real agent behind the relay."""
import hashlib
import http.client
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from agent import Agent, Home, LoopbackHTTPServer, curl, free_port
from test_hostile import proc_status

HUB_BIN = os.environ.get("WENDARO_HUB_BIN") or os.path.join(os.path.dirname(__file__), "../../build/wendaro-hub")


class Hub:
    """A wendaro-hub process with a data folder of its own."""

    def __init__(self, *args, online_window_ms=60000, data=None, host="127.0.0.1"):
        self.data = data or tempfile.mkdtemp(prefix="wendaro-hub-")
        self.port = free_port()
        self.stderr_path = os.path.join(self.data, "stderr-%d.log" % self.port)
        argv = [HUB_BIN, "-listen", "%s:%d" % (host, self.port), "-data", self.data,
                "-online-window-ms", str(online_window_ms)] + list(args)
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err)
        self.wait_ready()

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("hub exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
            if "hub listening on" in self.stderr():
                return
            time.sleep(0.05)
        raise AssertionError("hub not ready:\n" + self.stderr())

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=10)

    def invite(self):
        out = subprocess.run([HUB_BIN, "invite", "-data", self.data], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout

    def call(self, method, path, body=None, token=None, headers=None, raw=None, source=None):
        """One request, from the loopback address source if given; returns
        (status, decoded JSON or raw bytes, headers)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(source, 0) if source else None)
        h = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        if token:
            h["Authorization"] = "Bearer " + token
        conn.request(method, path, body=data, headers=h)
        resp = conn.getresponse()
        payload = resp.read()
        conn.close()
        if resp.getheader("Content-Type", "").startswith("application/json"):
            payload = json.loads(payload)
        return resp.status, payload, resp.headers

    def register(self, user, password="secret-pw"):
        code = self.invite().strip()
        status, reply, _ = self.call("POST", "/api/auth/register",
                                     {"username": user, "password": password, "invite_code": code})
        assert status == 200, reply
        return reply["token"]

    def checkin(self, token, **fields):
        status, reply, _ = self.call("POST", "/api/devices/checkin", fields, token=token)
        assert status == 200, reply
        return reply


def refused(test, status_reply, status):
    got, reply, _ = status_reply
    test.assertEqual(got, status, reply)
    test.assertIs(reply["ok"], False)
    test.assertTrue(reply["error"].strip())


class HubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = Hub("-server-peer", "tcp://peer-a.example:11010", "-server-peer", "udp://peer-b.example:11010")

    @classmethod
    def tearDownClass(cls):
        code = cls.hub.stop()
        shutil.rmtree(cls.hub.data, ignore_errors=True)
        assert code == 0, cls.hub.stderr()


class CommandLineTest(unittest.TestCase):
    def test_help_lists_every_option(self):
        out = subprocess.run([HUB_BIN, "-h"], capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        for flag in ("-listen", "-data", "-tls-cert", "-tls-key", "-server-peer", "-trusted-proxy", "invite", "revoke",
                     "-user"):
            self.assertIn(flag, out.stderr)
        # The test clocks stay out of it.
        for hidden in ("-online-window-ms", "-time-offset-ms"):
            self.assertNotIn(hidden, out.stderr)

    def test_bad_flags_exit_2(self):
        for args in (["-nope"], ["-listen"], ["-tls-cert", "x.pem"], ["invite", "-listen", "x:1"],
                     ["-trusted-proxy", "10.0.0.0/33"]):
            out = subprocess.run([HUB_BIN] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(out.returncode, 2, args)

    def test_plain_http_off_loopback_warns(self):
        folder = tempfile.mkdtemp(prefix="hub-tls-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        _, cert, key = make_test_ca(folder)
        cases = [("127.0.0.1", [], False), ("0.0.0.0", [], True),
                 ("0.0.0.0", ["-tls-cert", cert, "-tls-key", key], False)]
        for host, args, warns in cases:
            with self.subTest(host=host, tls=bool(args)):
                hub = Hub(*args, host=host)
                try:
                    self.assertEqual("密码和登录令牌将以明文经过网络" in hub.stderr(), warns, hub.stderr())
                finally:
                    hub.stop()
                    shutil.rmtree(hub.data, ignore_errors=True)

    def test_sigint_stops_cleanly(self):
        hub = Hub()
        try:
            hub.proc.send_signal(signal.SIGINT)
            self.assertEqual(hub.proc.wait(timeout=10), 0)
        finally:
            shutil.rmtree(hub.data, ignore_errors=True)


class AccountTest(HubTest):
    def test_invite_prints_one_code_alone(self):
        a, b = self.hub.invite(), self.hub.invite()
        self.assertRegex(a, r"^[A-Z2-9]{5}(-[A-Z2-9]{5}){3}\n$")
        self.assertNotEqual(a, b)

    def test_invites_run_at_once_on_a_new_folder_all_succeed(self):
        data = tempfile.mkdtemp(prefix="wendaro-hub-new-")
        self.addCleanup(shutil.rmtree, data, ignore_errors=True)
        runs = [subprocess.Popen([HUB_BIN, "invite", "-data", data], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(6)]
        outs = [run.communicate(timeout=30) for run in runs]
        self.assertEqual([(run.returncode, err) for run, (_, err) in zip(runs, outs)], [(0, "")] * 6)
        self.assertEqual(len({out for out, _ in outs}), 6)

    def test_register(self):
        code = self.hub.invite().strip()
        status, reply, headers = self.hub.call("POST", "/api/auth/register",
                                               {"username": " reg-user ", "password": "pw-123456",
                                                "invite_code": code.lower()})
        self.assertEqual(status, 200, reply)
        self.assertTrue(headers["Content-Type"].startswith("application/json"))
        self.assertRegex(reply["token"], r"^[0-9a-f]{64}$")
        self.assertEqual(reply["user"]["username"], "reg-user")
        self.assertIs(reply["ok"], True)
        # The code is used up; unknown codes and taken names are refused.
        refused(self, self.hub.call("POST", "/api/auth/register",
                                    {"username": "other", "password": "pw-123456", "invite_code": code}), 403)
        refused(self, self.hub.call("POST", "/api/auth/register",
                                    {"username": "other", "password": "pw-123456", "invite_code": "AAAAA-BBBBB"}), 403)
        refused(self, self.hub.call("POST", "/api/auth/register",
                                    {"username": "REG-USER", "password": "pw-123456",
                                     "invite_code": self.hub.invite().strip()}), 409)
        # The token works at once.
        status, reply, _ = self.hub.call("GET", "/api/devices", token=reply["token"])
        self.assertEqual((status, reply["devices"]), (200, []))

    def test_login_and_lockout(self):
        self.hub.register("login-user", "right-pw")
        status, reply, _ = self.hub.call("POST", "/api/auth/login", {"username": "login-user", "password": "right-pw"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["user"]["username"], "login-user")
        self.assertRegex(reply["token"], r"^[0-9a-f]{64}$")
        for _ in range(5):
            refused(self, self.hub.call("POST", "/api/auth/login", {"username": "login-user", "password": "wrong"}),
                    401)
        refused(self, self.hub.call("POST", "/api/auth/login", {"username": "login-user", "password": "right-pw"}),
                429)
        refused(self, self.hub.call("POST", "/api/auth/login", {"username": "", "password": "x"}), 400)
        refused(self, self.hub.call("GET", "/api/auth/login"), 405)

    def test_behind_a_trusted_proxy_the_forwarded_address_counts(self):
        hub = Hub("-trusted-proxy", "127.0.0.1,10.0.0.0/8")
        self.addCleanup(lambda: shutil.rmtree(hub.data, ignore_errors=True))
        self.addCleanup(hub.stop)
        hub.register("proxied", "right-pw")

        def login(password, forwarded, source=None):
            return hub.call("POST", "/api/auth/login", {"username": "proxied", "password": password},
                            headers={"X-Forwarded-For": forwarded}, source=source)[0]

        self.assertEqual([login("wrong", "203.0.113.9") for _ in range(5)], [401] * 5)
        # That client is held back, the others behind the same proxy are not.
        self.assertEqual(login("right-pw", "203.0.113.9"), 429)
        self.assertEqual(login("right-pw", "198.51.100.1, 203.0.113.10"), 200)
        # A peer that is not trusted names no other address: its own tries count.
        self.assertEqual([login("wrong", "203.0.113.%d" % (20 + i), source="127.0.0.2") for i in range(5)], [401] * 5)
        self.assertEqual(login("right-pw", "203.0.113.30", source="127.0.0.2"), 429)
        status, reply, _ = hub.call("POST", "/api/auth/login", {"username": "proxied", "password": "right-pw"},
                                    source="127.0.0.3")
        self.assertEqual(status, 200, reply)

    def test_logout_revokes_the_token(self):
        first = self.hub.register("logout-user")
        _, second, _ = self.hub.call("POST", "/api/auth/login", {"username": "logout-user", "password": "secret-pw"})
        status, reply, _ = self.hub.call("POST", "/api/auth/logout", token=first)
        self.assertEqual((status, reply), (200, {"ok": True}))
        refused(self, self.hub.call("GET", "/api/devices", token=first), 401)
        self.assertEqual(self.hub.call("GET", "/api/devices", token=second["token"])[0], 200)
        refused(self, self.hub.call("GET", "/api/devices"), 401)
        refused(self, self.hub.call("GET", "/api/devices", token="0" * 64), 401)

    def test_oversized_bodies_are_refused(self):
        big = {"username": "x" * (70 * 1024), "password": "y"}
        refused(self, self.hub.call("POST", "/api/auth/login", big), 413)
        # The same without a declared length.
        def chunks():
            yield json.dumps(big).encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.hub.port, timeout=10)
        conn.request("POST", "/api/auth/login", body=chunks(), headers={"Content-Type": "application/json"},
                     encode_chunked=True)
        resp = conn.getresponse()
        self.assertEqual(resp.status, 413)
        self.assertIs(json.loads(resp.read())["ok"], False)
        conn.close()
        refused(self, self.hub.call("POST", "/api/auth/login", raw=b"[1,2]"), 400)


def parallel(n, fn):
    """fn(0) ... fn(n - 1) all at once; their results in that order."""
    results = [None] * n
    start = threading.Barrier(n)

    def run(i):
        start.wait()
        results[i] = fn(i)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def counted(statuses):
    return {s: statuses.count(s) for s in set(statuses)}


# What one password hash with the hub's parameters holds while it runs.
HASH_MIB = 32


class ParallelAttemptsTest(unittest.TestCase):
    """Bursts of wrong registrations and logins against a fresh hub, with its
    peak memory (VmHWM) before and after. AddressSanitizer's quarantine keeps
    freed hash buffers resident, so the memory bounds hold for a plain build
    only; the refusals are counted in every build."""

    def setUp(self):
        self.hub = Hub()
        self.addCleanup(lambda: shutil.rmtree(self.hub.data, ignore_errors=True))
        self.addCleanup(self.hub.stop)

    def peak_mib(self):
        return proc_status(self.hub.proc.pid, "VmHWM") / 1024

    def assert_grew_less(self, before, mib):
        if os.environ.get("WENDARO_SANITIZED", "0") != "1":
            self.assertLess(self.peak_mib() - before, mib)

    def login(self, user, password, source):
        return self.hub.call("POST", "/api/auth/login", {"username": user, "password": password}, source=source)

    def test_wrong_invitation_codes_cost_no_password_hash(self):
        before = self.peak_mib()
        # From four addresses: 64 from one would fill the server's own cap of
        # connections per address, where one still sending may give way.
        statuses = parallel(64, lambda i: self.hub.call(
            "POST", "/api/auth/register",
            {"username": "u%d" % i, "password": "secret-pw", "invite_code": "AAAAA-BBBBB-CCCCC-DDDDD"},
            source="127.0.0.%d" % (2 + i % 4))[0])
        self.assertEqual(counted(statuses), {403: 64})
        self.assert_grew_less(before, HASH_MIB)

    def test_parallel_wrong_passwords_are_refused_before_they_are_checked(self):
        self.hub.register("alice", "right-pw")
        before = self.peak_mib()
        statuses = parallel(40, lambda i: self.login("alice", "wrong", "127.0.0.3")[0])
        # Five tries for one name from one address, the rest refused at once.
        self.assertEqual(counted(statuses), {401: 5, 429: 35})
        self.assert_grew_less(before, 6 * HASH_MIB)
        # The owner, elsewhere, is not kept out by it.
        status, reply, _ = self.login("alice", "right-pw", "127.0.0.1")
        self.assertEqual(status, 200, reply)
        refused(self, self.login("alice", "right-pw", "127.0.0.3"), 429)

    def test_no_more_hashes_at_once_than_cores(self):
        cores = os.cpu_count() or 1
        # Four for every core: enough to show the bound, few enough that a
        # small machine finishes them before any waits 10 s for a slot.
        n = min(64, 4 * cores)
        before = self.peak_mib()
        # From as many addresses, so that no limit refuses any of them.
        statuses = parallel(n, lambda i: self.login("nobody-%d" % i, "wrong", "127.0.1.%d" % (i + 1))[0])
        self.assertEqual(counted(statuses), {401: n})
        self.assert_grew_less(before, (cores + 1) * (HASH_MIB + 1))


class TokenLifetimeTest(unittest.TestCase):
    DAY_MS = 24 * 3600 * 1000

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="wendaro-hub-")
        self.addCleanup(shutil.rmtree, self.data, ignore_errors=True)

    def hub_at(self, days):
        """The hub on this data, its clock the given days ahead."""
        hub = Hub("-time-offset-ms", str(days * self.DAY_MS), data=self.data)
        self.addCleanup(hub.stop)
        return hub

    def test_tokens_end_after_90_days_without_use(self):
        hub = self.hub_at(0)
        idle = hub.register("alice")
        _, used, _ = hub.call("POST", "/api/auth/login", {"username": "alice", "password": "secret-pw"})
        hub.stop()
        # Day 60: one of them is used, which starts its 90 days afresh.
        hub = self.hub_at(60)
        self.assertEqual(hub.call("GET", "/api/devices", token=used["token"])[0], 200)
        hub.stop()
        hub = self.hub_at(91)
        refused(self, hub.call("GET", "/api/devices", token=idle), 401)
        self.assertEqual(hub.call("GET", "/api/devices", token=used["token"])[0], 200)
        # A new login works as ever.
        status, reply, _ = hub.call("POST", "/api/auth/login", {"username": "alice", "password": "secret-pw"})
        self.assertEqual(status, 200, reply)

    def test_revoke_ends_every_token_of_one_account(self):
        hub = self.hub_at(0)
        a1 = hub.register("alice")
        _, a2, _ = hub.call("POST", "/api/auth/login", {"username": "alice", "password": "secret-pw"})
        bob = hub.register("bob")

        def revoke(*args):
            return subprocess.run([HUB_BIN, "revoke", "-data", self.data] + list(args), capture_output=True,
                                  text=True, timeout=30)
        out = revoke("-user", "alice")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("revoked 2 login tokens of alice", out.stdout)
        # At once, on the hub that is running.
        for token in (a1, a2["token"]):
            refused(self, hub.call("GET", "/api/devices", token=token), 401)
        self.assertEqual(hub.call("GET", "/api/devices", token=bob)[0], 200)

        out = revoke("-user", "nobody")
        self.assertEqual(out.returncode, 1)
        self.assertIn("error: no user named nobody", out.stderr)
        self.assertEqual(revoke().returncode, 2)


class DeviceTest(HubTest):
    def test_checkin_devices_heartbeat_rename(self):
        token = self.hub.register("dev-user")
        one = self.hub.checkin(token, name="书房", hostname="pc1", os="linux", arch="amd64", sync_port=7802,
                               sync_token="t1", screen_w=1920, screen_h=1080, apollo_installed=False,
                               version="wendaro/1.0", current_easytier_ip="", device_id="")
        dev = one["device"]
        self.assertEqual(dev["name"], "书房")
        self.assertEqual(dev["easytier_ip"], "10.144.144.1")
        self.assertIs(dev["online"], True)
        self.assertEqual(one["peers"], [])
        net = one["easytier_config"]
        self.assertEqual(net["easytier_ip"], "10.144.144.1")
        self.assertEqual(net["server_peers"], ["tcp://peer-a.example:11010", "udp://peer-b.example:11010"])
        self.assertTrue(net["network_name"] and net["network_secret"])

        two = self.hub.checkin(token, hostname="pc2", sync_port=9000, sync_token="t2")
        self.assertEqual(two["device"]["easytier_ip"], "10.144.144.2")
        self.assertEqual([p["id"] for p in two["peers"]], [dev["id"]])
        self.assertEqual(two["peers"][0]["sync_token"], "t1")

        # Checking in again keeps the id and the address.
        again = self.hub.checkin(token, device_id=dev["id"], name="ignored", hostname="pc1", sync_port=7803)
        self.assertEqual((again["device"]["id"], again["device"]["easytier_ip"]), (dev["id"], "10.144.144.1"))
        self.assertEqual(again["device"]["sync_port"], 7803)
        self.assertEqual(again["easytier_config"], net)

        status, reply, _ = self.hub.call("POST", "/api/devices/heartbeat",
                                         {"device_id": dev["id"], "screen_w": 800, "screen_h": 600,
                                          "apollo_installed": True}, token=token)
        self.assertEqual((status, reply["ok"]), (200, True))
        status, reply, _ = self.hub.call("POST", "/api/devices/rename", {"device_id": dev["id"], "name": "客厅"},
                                         token=token)
        self.assertEqual(status, 200, reply)
        _, listing, _ = self.hub.call("GET", "/api/devices", token=token)
        byid = {d["id"]: d for d in listing["devices"]}
        self.assertEqual(byid[dev["id"]]["name"], "客厅")
        self.assertEqual(byid[dev["id"]]["screen_w"], 800)
        self.assertIs(byid[dev["id"]]["apollo_installed"], True)

        # Another account can neither rename nor beat for these devices.
        other = self.hub.register("dev-other")
        refused(self, self.hub.call("POST", "/api/devices/rename", {"device_id": dev["id"], "name": "x"},
                                    token=other), 404)
        refused(self, self.hub.call("POST", "/api/devices/heartbeat", {"device_id": dev["id"]}, token=other), 404)
        refused(self, self.hub.call("POST", "/api/devices/rename", {"device_id": dev["id"], "name": ""},
                                    token=token), 400)
        refused(self, self.hub.call("POST", "/api/devices/checkin", {"sync_port": "x"}, token=token), 400)
        refused(self, self.hub.call("POST", "/api/devices/checkin", {}), 401)
        self.assertEqual(self.hub.call("GET", "/api/devices", token=other)[1]["devices"], [])

    def test_online_window(self):
        hub = Hub(online_window_ms=800)
        try:
            token = hub.register("window-user")
            dev = hub.checkin(token, hostname="pc")["device"]
            online = lambda: hub.call("GET", "/api/devices", token=token)[1]["devices"][0]["online"]
            self.assertIs(online(), True)
            time.sleep(1.0)
            self.assertIs(online(), False)
            hub.call("POST", "/api/devices/heartbeat", {"device_id": dev["id"]}, token=token)
            self.assertIs(online(), True)
        finally:
            hub.stop()
            shutil.rmtree(hub.data, ignore_errors=True)


def peer_pattern(n):
    """n bytes that differ from one offset to the next."""
    return (hashlib.sha256(b"%d" % n).digest() * (n // 32 + 1))[:n]


class RecordingPeer(LoopbackHTTPServer):
    """A stand-in peer API that records the headers it receives. "/big?n=N"
    answers N bytes with their length, "/short?n=N" promises N bytes and
    hangs up after half of them."""

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                seen.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                if self.path.startswith(("/big?n=", "/short?n=")):
                    n = int(self.path.split("=")[1])
                    body = peer_pattern(n)
                    self.send_response(200)
                    self.send_header("Content-Length", str(n))
                    self.end_headers()
                    if self.path.startswith("/short"):
                        self.wfile.write(body[:n // 2])
                        self.close_connection = True
                        return
                    self.wfile.write(body)
                    return
                body = b'{"ok":true}\n'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "X-Private")
                self.send_header("X-Private", "hop")
                self.send_header("X-Peer", "kept")
                self.end_headers()
                self.wfile.write(body)

        self.serve(Handler)


class RelayTest(HubTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = Home()
        cls.agent = Agent(cls.home, token="agent-tok").wait_ready()
        cls.token = cls.hub.register("relay-user")
        cls.device = cls.hub.checkin(cls.token, hostname="agent", sync_port=cls.agent.listen_port,
                                     sync_token="agent-tok")["device"]
        cls.node = "/api/node/" + cls.device["id"]

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()
        super().tearDownClass()

    def relay_curl(self, path, *args):
        return curl("-H", "Authorization: Bearer " + self.token, "-H", "X-Sync-Token: agent-tok",
                    self.hub.base + self.node + path, *args, timeout=120)

    def test_get_reaches_the_agent(self):
        status, head, body = self.relay_curl("/api/health")
        self.assertEqual(status, 200, body)
        health = json.loads(body)
        self.assertIn("hostname", health)

    def test_the_account_token_alone_commands_no_device(self):
        # The hub stands in no token of its own for a missing or blank one:
        # each reaches the agent as sent, and the agent refuses it.
        for headers in ({}, {"X-Sync-Token": ""}, {"X-Sync-Token": "wrong"}):
            with self.subTest(headers=headers):
                status, reply, _ = self.hub.call("GET", self.node + "/api/health", token=self.token, headers=headers)
                self.assertEqual(status, 401, reply)

    def test_streamed_upload_and_download(self):
        src = os.path.join(self.home.root, "upload.bin")
        with open(src, "wb") as f:
            for _ in range(40):
                f.write(os.urandom(1 << 20))
        with open(src, "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        recv = os.path.join(self.home.root, "recv-here")
        os.makedirs(recv)
        status, _, body = self.relay_curl("/api/upload?dir=" + recv, "-F", "file=@" + src)
        self.assertEqual(status, 200, body)
        saved = json.loads(body)["files"][0]
        self.assertEqual((saved["sha256"], saved["size"]), (want, 40 << 20))
        with open(saved["path"], "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), want)

        # The same with a body of unknown length, sent in chunks.
        status, _, body = self.relay_curl("/api/upload?dir=" + recv, "-H", "Transfer-Encoding: chunked",
                                          "-F", "file=@%s;filename=chunked.bin" % src)
        self.assertEqual(status, 200, body)
        chunked = json.loads(body)["files"][0]
        self.assertEqual((chunked["sha256"], chunked["size"]), (want, 40 << 20))

        status, head, body = self.relay_curl("/api/fs/download?path=" + saved["path"])
        self.assertEqual(status, 200, head)
        self.assertEqual(hashlib.sha256(body).hexdigest(), want)
        self.assertIn("content-length: %d" % (40 << 20), head.lower())

    def test_refusals(self):
        other = self.hub.register("relay-other")
        refused(self, self.hub.call("GET", self.node + "/api/health", token=other), 403)
        refused(self, self.hub.call("GET", "/api/node/dev-nope/api/health", token=self.token), 404)
        refused(self, self.hub.call("GET", self.node + "/api/health"), 401)
        # A device that stopped reporting is offline: refused at once.
        hub = Hub(online_window_ms=300)
        try:
            token = hub.register("offline-user")
            dev = hub.checkin(token, hostname="agent", sync_port=self.agent.listen_port, sync_token="agent-tok")
            path = "/api/node/%s/api/health" % dev["device"]["id"]
            sync = {"X-Sync-Token": "agent-tok"}
            self.assertEqual(hub.call("GET", path, token=token, headers=sync)[0], 200)
            time.sleep(0.5)
            refused(self, hub.call("GET", path, token=token, headers=sync), 504)
        finally:
            hub.stop()
            shutil.rmtree(hub.data, ignore_errors=True)
        # Online but nothing answers at any of its addresses.
        dead = self.hub.checkin(self.token, hostname="dead", sync_port=free_port())["device"]
        refused(self, self.hub.call("GET", "/api/node/%s/api/health" % dead["id"], token=self.token), 502)

    def test_headers_forwarded_and_dropped(self):
        peer = RecordingPeer()
        try:
            dev = self.hub.checkin(self.token, hostname="rec", sync_port=peer.port, sync_token="stored")["device"]
            status, reply, headers = self.hub.call(
                "GET", "/api/node/%s/some/path%%20x?a=1&b=%%2F" % dev["id"], token=self.token,
                headers={"Connection": "keep-alive, X-Drop", "X-Drop": "1", "X-Custom": "yes",
                         "X-Sync-Token": "from-caller"})
            self.assertEqual(status, 200, reply)
            path, seen = peer.seen[-1]
            self.assertEqual(path, "/some/path%20x?a=1&b=%2F")
            self.assertNotIn("authorization", seen)
            self.assertNotIn("x-drop", seen)
            self.assertEqual(seen["x-sync-token"], "from-caller")
            self.assertEqual(seen["x-custom"], "yes")
            self.assertEqual(seen["host"], "127.0.0.1:%d" % peer.port)
            self.assertEqual(headers["X-Peer"], "kept")
            self.assertIsNone(headers["X-Private"])
            # Without one, none: the token the device reported stays with the hub.
            self.assertEqual(self.hub.call("GET", "/api/node/%s/x" % dev["id"], token=self.token)[0], 200)
            self.assertNotIn("x-sync-token", peer.seen[-1][1])
        finally:
            peer.close()

    def test_large_replies_whole_and_short_ones_cut(self):
        peer = RecordingPeer()
        try:
            dev = self.hub.checkin(self.token, hostname="big", sync_port=peer.port, sync_token="t")["device"]
            base = self.hub.base + "/api/node/%s" % dev["id"]
            auth = ["-H", "Authorization: Bearer " + self.token]
            # Several on one connection each way: every reply must leave both
            # the caller's and the device's connection fit for the next one.
            sizes = [(3 << 20) + 5, 100, 300 * 1024, 0, 9 << 20]
            out = subprocess.run(["curl", "-s", "--http1.1", "--max-time", "60"] + auth +
                                 [arg for n in sizes for arg in ("-o", "/dev/stdout", base + "/big?n=%d" % n)],
                                 capture_output=True, timeout=90)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertTrue(out.stdout == b"".join(peer_pattern(n) for n in sizes))
            # A device that breaks off mid-reply: the caller's transfer is cut
            # too (curl 18: partial file), never completed as if whole.
            for n in (8 << 20, 200000):
                out = subprocess.run(["curl", "-s", "--http1.1", "--max-time", "30", "-o", "/dev/null"] + auth +
                                     [base + "/short?n=%d" % n], capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 18, n)
        finally:
            peer.close()

    def test_screen_stream_flows_through(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.hub.port, timeout=20)
        conn.request("GET", self.node + "/api/screen/stream?fps=10&w=320&q=50",
                     headers={"Authorization": "Bearer " + self.token, "X-Sync-Token": "agent-tok"})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertIn("multipart/x-mixed-replace", resp.getheader("Content-Type"))
        # Frames arrive while the stream is open: the relay does not wait
        # for an end.
        seen = b""
        deadline = time.time() + 10
        while seen.count(b"\xff\xd8") < 3 and time.time() < deadline:
            seen += resp.read1(65536)
        self.assertGreaterEqual(seen.count(b"\xff\xd8"), 3)
        conn.close()
        # The hub is still serving after the viewer left.
        self.assertEqual(self.relay_curl("/api/health")[0], 200)


class ReleaseTest(HubTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rel = os.path.join(cls.hub.data, "releases")
        os.makedirs(os.path.join(rel, "desktop", "lib"))
        os.makedirs(os.path.join(rel, "packages"))
        cls.files = {"wendaro.exe": os.urandom(300000), "lib/a b.dll": b"dll bytes", "config.json": b"{}"}
        for name, data in cls.files.items():
            with open(os.path.join(rel, "desktop", name), "wb") as f:
                f.write(data)
        cls.package = os.urandom(123456)
        with open(os.path.join(rel, "packages", "Velkaro-1.2.0.zip"), "wb") as f:
            f.write(cls.package)
        with open(os.path.join(rel, "desktop.json"), "w") as f:
            json.dump({"version": "1.2.0", "build": 7, "notes": "修复若干问题", "package": "Velkaro-1.2.0.zip"}, f)
        # A link out of the folder is neither listed nor served.
        os.symlink(os.path.join(cls.hub.data, "hub.db"), os.path.join(rel, "desktop", "escape.db"))

    def test_manifest(self):
        status, reply, headers = self.hub.call("GET", "/api/releases/latest", headers={"Cache-Control": "no-cache"})
        self.assertEqual(status, 200, reply)
        d = reply["desktop"]
        self.assertEqual((d["version"], d["build"], d["notes"]), ("1.2.0", 7, "修复若干问题"))
        self.assertEqual((d["filename"], d["size"]), ("Velkaro-1.2.0.zip", len(self.package)))
        self.assertEqual(d["sha256"], hashlib.sha256(self.package).hexdigest())
        self.assertEqual(d["url"], "/downloads/packages/Velkaro-1.2.0.zip")
        self.assertRegex(d["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        listed = {f["path"]: f for f in d["files"]}
        self.assertEqual(set(listed), set(self.files))
        for name, data in self.files.items():
            self.assertEqual(listed[name]["size"], len(data))
            self.assertEqual(listed[name]["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(listed["lib/a b.dll"]["url"], "/downloads/desktop/lib/a%20b.dll")

    def test_downloads(self):
        status, _, body = curl(self.hub.base + "/downloads/desktop/lib/a%20b.dll")
        self.assertEqual((status, body), (200, b"dll bytes"))
        status, head, body = curl("-r", "10-19", self.hub.base + "/downloads/desktop/wendaro.exe")
        self.assertEqual((status, body), (206, self.files["wendaro.exe"][10:20]))
        status, _, body = curl(self.hub.base + "/downloads/packages/Velkaro-1.2.0.zip")
        self.assertEqual((status, body), (200, self.package))
        for path in ("/downloads/desktop/escape.db", "/downloads/desktop/../hub.db", "/downloads/desktop/%2e%2e/hub.db",
                     "/downloads/desktop/lib", "/downloads/desktop/nope", "/downloads/packages/../desktop.json"):
            status, _, body = curl("--path-as-is", self.hub.base + path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"SQLite", body)

    def test_nothing_published(self):
        hub = Hub()
        try:
            status, reply, _ = hub.call("GET", "/api/releases/latest")
            self.assertEqual((status, reply), (200, {"ok": True, "desktop": None}))
        finally:
            hub.stop()
            shutil.rmtree(hub.data, ignore_errors=True)


def make_test_ca(folder):
    """A test CA and a server certificate for 127.0.0.1 and localhost."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True, timeout=60)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=hub test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return [os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key")]


class HttpsTest(unittest.TestCase):
    def test_serves_https_with_its_certificate(self):
        folder = tempfile.mkdtemp(prefix="hub-tls-")
        hub = None
        try:
            ca, cert, key = make_test_ca(folder)
            hub = Hub("-tls-cert", cert, "-tls-key", key)
            self.assertIn("hub listening on https://", hub.stderr())
            url = "https://127.0.0.1:%d" % hub.port
            status, _, body = curl("--cacert", ca, url + "/api/releases/latest")
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body), {"ok": True, "desktop": None})
            code = hub.invite().strip()
            status, _, body = curl("--cacert", ca, "-H", "Content-Type: application/json", "--data-binary",
                                   json.dumps({"username": "tls-user", "password": "secret-pw", "invite_code": code}),
                                   url + "/api/auth/register")
            self.assertEqual(status, 200, body)
            # Without the test CA the certificate is not trusted.
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", url + "/api/releases/latest"], timeout=20)
            self.assertEqual(out.returncode, 60)
            # Plain HTTP on the HTTPS port gets nothing useful.
            status, _, _ = curl("http://127.0.0.1:%d/api/releases/latest" % hub.port)
            self.assertNotEqual(status, 200)
        finally:
            if hub:
                self.assertEqual(hub.stop(), 0)
                shutil.rmtree(hub.data, ignore_errors=True)
            shutil.rmtree(folder, ignore_errors=True)

    def test_bad_certificate_files_stop_the_start(self):
        folder = tempfile.mkdtemp(prefix="hub-tls-")
        try:
            ca, cert, key = make_test_ca(folder)
            for c, k in ((cert, ca), (os.path.join(folder, "missing.pem"), key)):
                out = subprocess.run([HUB_BIN, "-listen", "127.0.0.1:%d" % free_port(), "-data", folder,
                                      "-tls-cert", c, "-tls-key", k], capture_output=True, text=True, timeout=20)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn("error:", out.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
