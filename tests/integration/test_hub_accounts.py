"""Two agents and a real wendaro-hub on loopback: one account, both devices
checked in, each seeing the other through the hub, heartbeats, rename, the
clipboard through the hub's relay, logout, and the device-list requests an
agent's heartbeats cost."""
import collections
import http.client
import http.server
import json
import os
import shutil
import threading
import time
import unittest

from agent import Agent, Home, curl, free_port, run_cli
import socket
import subprocess
import tempfile
import threading

from test_hub_server import Hub, make_test_ca

PASSWORD = "pw-123456"


def console(agent, path, body=None):
    """A console call; returns (status, decoded JSON reply)."""
    args = ["http://127.0.0.1:%d%s" % (agent.ui_port, path)]
    if body is not None:
        args = ["-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json.dumps(body)] + args
    status, _, reply = curl(*args, timeout=40)
    return status, json.loads(reply)


def saved_config(home):
    with open(home.config) as f:
        return json.load(f)


def config_bytes(home):
    with open(home.config, "rb") as f:
        return f.read()


class HubAccountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A short online window, kept by heartbeats twice a second.
        cls.hub = Hub(online_window_ms=2500)
        cls.home_a, cls.home_b = Home(), Home()
        env = {"WENDARO_HUB_HEARTBEAT_MS": "500"}
        cls.a = Agent(cls.home_a, extra_env=env).wait_ready()
        cls.b = Agent(cls.home_b, extra_env=env).wait_ready()

        status, reply = console(cls.a, "/ui/account/register", {
            "hub_url": cls.hub.base, "username": "alice", "password": PASSWORD,
            "invite_code": cls.hub.invite().strip()})
        assert status == 200 and reply["ok"], reply
        status, reply = console(cls.b, "/ui/account/login",
                                {"hub_url": cls.hub.base, "username": "alice", "password": PASSWORD})
        assert status == 200 and reply["ok"], reply
        cls.id_a = console(cls.a, "/ui/account")[1]["account"]["device_id"]
        cls.id_b = console(cls.b, "/ui/account")[1]["account"]["device_id"]

    @classmethod
    def tearDownClass(cls):
        for agent in (cls.a, cls.b):
            agent.stop()
        cls.hub.stop()
        for home in (cls.home_a, cls.home_b):
            home.cleanup()
        shutil.rmtree(cls.hub.data, ignore_errors=True)

    def wait_for(self, what, fetch, timeout=10):
        deadline = time.time() + timeout
        while True:
            value = fetch()
            if value:
                return value
            if time.time() > deadline:
                self.fail("never happened: " + what)
            time.sleep(0.1)

    def device_of(self, agent, device_id):
        _, reply = console(agent, "/ui/devices")
        return next((d for d in reply["devices"] if d["id"] == device_id), None)

    def test_accounts_and_device_lists(self):
        account = console(self.a, "/ui/account")[1]["account"]
        self.assertEqual((account["logged_in"], account["username"], account["hub_url"]),
                         (True, "alice", self.hub.base))
        self.assertTrue(self.id_a and self.id_b and self.id_a != self.id_b)
        # The token is kept for the next start; the file is the owner's alone.
        self.assertTrue(saved_config(self.home_b)["account_token"])
        self.assertEqual(os.stat(self.home_b.config).st_mode & 0o777, 0o600)
        # A sync answers the merged list.
        status, reply = console(self.a, "/ui/account/sync", {})
        self.assertEqual(status, 200, reply)
        self.assertIn(self.id_b, [p["id"] for p in reply["peers"]])
        self.assertIn("active_peer_id", reply)
        # Each one lists the other, reachable through the hub's relay.
        for agent, other in ((self.a, self.id_b), (self.b, self.id_a)):
            device = self.wait_for("%s listed" % other, lambda: self.device_of(agent, other))
            self.assertEqual(device["relay_url"], self.hub.base + "/api/node/" + other)
            # The page learns that the tokens are set, never the tokens.
            self.assertEqual((device["token_set"], device["relay_token_set"]), (True, True))
            self.assertNotIn("token", device)
            self.assertNotIn("relay_token", device)

    def test_heartbeats_keep_both_online(self):
        _, login, _ = self.hub.call("POST", "/api/auth/login", {"username": "alice", "password": PASSWORD})
        time.sleep(3.5)  # longer than the online window
        _, reply, _ = self.hub.call("GET", "/api/devices", token=login["token"])
        online = {d["id"]: d["online"] for d in reply["devices"]}
        self.assertEqual(online, {self.id_a: True, self.id_b: True})

    def test_rename_shows_on_both(self):
        status, reply = console(self.a, "/ui/account/rename", {"device_id": self.id_a, "name": "书房电脑"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["account"]["device_name"], "书房电脑")
        self.wait_for("the new name on B",
                      lambda: (self.device_of(self.b, self.id_a) or {}).get("name") == "书房电脑")

    def test_clipboard_reaches_the_other_through_the_relay(self):
        # The direct address is the virtual-network one, which nothing here
        # serves, so the copy can only travel through the hub.
        device = self.wait_for("B listed on A", lambda: self.device_of(self.a, self.id_b))
        self.assertTrue(device["addr"].startswith("10.144.144."), device)
        self.assertEqual(console(self.a, "/ui/devices/select", {"id": self.id_b})[0], 200)
        r = run_cli(self.home_a, "-op", "clip-set", "-text", "经由 Hub 中转")
        self.assertEqual(r.returncode, 0, r.stderr)

        def on_b():
            r = run_cli(self.home_b, "-op", "clip-get")
            return r.returncode == 0 and "经由 Hub 中转" in r.stdout
        self.wait_for("the text on B", on_b, timeout=30)


class LogoutTest(unittest.TestCase):
    def test_logout_revokes_the_token(self):
        hub = Hub()
        home = Home()
        agent = Agent(home).wait_ready()
        try:
            status, reply = console(agent, "/ui/account/register", {
                "hub_url": hub.base, "username": "bob", "password": PASSWORD, "invite_code": hub.invite().strip()})
            self.assertEqual(status, 200, reply)
            token = saved_config(home)["account_token"]
            self.assertEqual(hub.call("GET", "/api/devices", token=token)[0], 200)

            status, reply = console(agent, "/ui/account/logout", {})
            self.assertEqual(status, 200, reply)
            self.assertNotIn("warning", reply)
            self.assertIs(reply["account"]["logged_in"], False)
            self.assertEqual(hub.call("GET", "/api/devices", token=token)[0], 401)
            self.assertEqual(saved_config(home).get("account_token", ""), "")
            # A wrong password is the hub's own refusal text.
            status, reply = console(agent, "/ui/account/login",
                                    {"hub_url": hub.base, "username": "bob", "password": "wrong-pw"})
            self.assertIs(reply["ok"], False)
            self.assertTrue(reply["error"])
        finally:
            agent.stop()
            hub.stop()
            home.cleanup()
            shutil.rmtree(hub.data, ignore_errors=True)


class CountingProxy:
    """Passes HTTP requests on to the hub and counts them by method and path."""

    def __init__(self, hub_port):
        self.counts = collections.Counter()
        lock = threading.Lock()
        counts = self.counts

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                conn = http.client.HTTPConnection("127.0.0.1", hub_port, timeout=30)
                conn.request(self.command, self.path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                conn.close()
                with lock:
                    counts[self.command + " " + self.path.split("?")[0]] += 1
                self.send_response(resp.status)
                for k, v in resp.getheaders():
                    if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = forward

            def handle(self):
                try:
                    super().handle()
                except ConnectionResetError:
                    pass  # the agent dropped an idle keep-alive connection

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.lock = lock
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self, route):
        with self.lock:
            return self.counts[route]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class HeartbeatListRequestsTest(unittest.TestCase):
    """An agent asks for the device list after a heartbeat only when the
    hub's revision of the list moved: a device added, one gone offline."""

    def test_list_requests_follow_changes_only(self):
        hub = Hub(online_window_ms=3000)
        proxy = CountingProxy(hub.port)
        home = Home()
        agent = Agent(home, extra_env={"WENDARO_HUB_HEARTBEAT_MS": "200"}).wait_ready()
        beats, lists = "POST /api/devices/heartbeat", "GET /api/devices"
        try:
            status, reply = console(agent, "/ui/account/register", {
                "hub_url": proxy.base, "username": "dora", "password": PASSWORD, "invite_code": hub.invite().strip()})
            self.assertEqual(status, 200, reply)
            own = console(agent, "/ui/account")[1]["account"]["device_id"]

            def quiet_for(n):
                """The list requests over n more heartbeats."""
                start_beats, start_lists = proxy.count(beats), proxy.count(lists)
                deadline = time.time() + 20
                while proxy.count(beats) < start_beats + n:
                    self.assertLess(time.time(), deadline, "heartbeats stopped")
                    time.sleep(0.05)
                return proxy.count(lists) - start_lists

            # The first heartbeat after the login fetches once; then nothing
            # changes and nothing is fetched.
            quiet_for(2)
            self.assertEqual(quiet_for(8), 0)

            # Another device joins (and never beats): one fetch brings it.
            token = hub.register("dora-2")  # another account: not in the list
            hub.checkin(token, hostname="elsewhere")
            self.assertEqual(quiet_for(5), 0)
            _, login, _ = hub.call("POST", "/api/auth/login", {"username": "dora", "password": PASSWORD})
            other = hub.checkin(login["token"], hostname="pc2")["device"]["id"]
            self.assertEqual(quiet_for(3), 1)
            _, reply = console(agent, "/ui/devices")
            self.assertIn(other, [d["id"] for d in reply["devices"]])
            self.assertEqual(quiet_for(5), 0)

            # Its online window ends: the list moved again, with no request
            # of anyone's, and is fetched once more.
            fetched = proxy.count(lists)
            deadline = time.time() + 10
            while proxy.count(lists) == fetched:
                self.assertLess(time.time(), deadline, "the device's going offline was never fetched")
                time.sleep(0.05)
            self.assertEqual(quiet_for(5), 0)
            _, listing, _ = hub.call("GET", "/api/devices", token=login["token"])
            online = {d["id"]: d["online"] for d in listing["devices"]}
            self.assertEqual(online, {own: True, other: False})
        finally:
            agent.stop()
            proxy.stop()
            hub.stop()
            home.cleanup()
            shutil.rmtree(hub.data, ignore_errors=True)


class AccountRefusalsTest(unittest.TestCase):
    """The console's account routes on an agent that is not logged in, then
    one whose hub has gone away."""

    def test_refusals(self):
        hub = Hub()
        home = Home()
        agent = Agent(home).wait_ready()
        try:
            self.assertIs(console(agent, "/ui/account")[1]["account"]["logged_in"], False)
            code = hub.invite().strip()
            status, reply = console(agent, "/ui/account/register", {
                "hub_url": hub.base, "username": "carol", "password": PASSWORD, "invite_code": code})
            self.assertEqual(status, 200, reply)
            console(agent, "/ui/account/logout", {})
            before = config_bytes(home)
            dead = "http://127.0.0.1:1"
            cases = [
                ("/ui/account/register", {"hub_url": " ", "username": "u", "password": "p"}, "Hub 地址不能为空"),
                ("/ui/account/login", {"hub_url": hub.base, "username": " ", "password": "p"}, "用户名和密码不能为空"),
                ("/ui/account/login", {"hub_url": hub.base, "username": "u", "password": ""}, "用户名和密码不能为空"),
                ("/ui/account/sync", {}, "尚未登录 Hub"),
                ("/ui/account/rename", {"device_id": "", "name": "x"}, "设备 ID 和名称不能为空"),
                ("/ui/account/rename", {"device_id": "dev-1", "name": "x"}, "尚未登录 Hub"),
            ]
            for path, body, text in cases:
                self.assertEqual(console(agent, path, body), (502, {"error": text, "ok": False}), (path, body))
            # The hub's own refusals and an unreachable hub.
            status, reply = console(agent, "/ui/account/register", {
                "hub_url": hub.base, "username": "dave", "password": PASSWORD, "invite_code": code})
            self.assertEqual(status, 502)
            self.assertTrue(reply["error"] and not reply["error"].startswith("HTTP "), reply)
            status, reply = console(agent, "/ui/account/login", {"hub_url": dead, "username": "u", "password": "p"})
            self.assertEqual(status, 502)
            self.assertTrue(reply["error"].startswith("连接 Hub 失败: "), reply)
            status, _, body = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{",
                                   "http://127.0.0.1:%d/ui/account/login" % agent.ui_port)
            self.assertEqual(status, 400)
            self.assertTrue(json.loads(body)["error"].startswith("参数解析失败: "))
            self.assertEqual(config_bytes(home), before)

            # Logged in, then the hub goes away: logout still clears the login.
            status, reply = console(agent, "/ui/account/login",
                                    {"hub_url": hub.base, "username": "carol", "password": PASSWORD})
            self.assertEqual(status, 200, reply)
            hub.stop()
            status, reply = console(agent, "/ui/account/logout", {})
            self.assertEqual(status, 200, reply)
            self.assertTrue(reply["warning"].startswith("已清除本地登录，但通知 Hub 失败: "), reply)
            self.assertIs(reply["account"]["logged_in"], False)
            self.assertEqual(reply["account"]["hub_url"], hub.base)
            self.assertEqual(saved_config(home).get("account_token", ""), "")
        finally:
            agent.stop()
            hub.stop()
            home.cleanup()
            shutil.rmtree(hub.data, ignore_errors=True)


class ConnectionCountingProxy:
    """Forwards TCP connections from a loopback port to another, counting the
    connections and the bytes clients send: each connection to a TLS server
    is one handshake."""

    def __init__(self, target_port):
        self.port = free_port()
        self.target_port = target_port
        self.lock = threading.Lock()
        self.connections = 0
        self.sent = 0
        self.listener = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self._accept, daemon=True).start()

    def counts(self):
        with self.lock:
            return self.connections, self.sent

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            server = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, src, dst, from_client):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if from_client:
                    with self.lock:
                        self.sent += len(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class HttpsHeartbeatTest(unittest.TestCase):
    """Heartbeats to an HTTPS hub ride one kept-alive connection: one TLS
    handshake for many heartbeats."""

    def test_heartbeats_reuse_one_connection(self):
        folder = tempfile.mkdtemp(prefix="hub-beat-")
        ca, cert, key = make_test_ca(folder)
        hub = Hub("-tls-cert", cert, "-tls-key", key)
        proxy = ConnectionCountingProxy(hub.port)
        home = Home()
        agent = Agent(home, extra_env={"SSL_CERT_FILE": ca, "WENDARO_HUB_HEARTBEAT_MS": "300"}).wait_ready()
        try:
            status, reply = console(agent, "/ui/account/register", {
                "hub_url": "https://localhost:%d" % proxy.port, "username": "beat", "password": PASSWORD,
                "invite_code": hub.invite().strip()})
            self.assertEqual(status, 200, reply)
            time.sleep(1)  # signing in settles
            connections, sent = proxy.counts()
            time.sleep(2.5)  # about eight heartbeats
            later_connections, later_sent = proxy.counts()
            self.assertGreater(later_sent, sent, "no heartbeat went out")
            self.assertEqual(later_connections, connections, "heartbeats opened new connections")
            self.assertLessEqual(connections, 2)
        finally:
            agent.stop()
            proxy.close()
            hub.stop()
            home.cleanup()
            shutil.rmtree(hub.data, ignore_errors=True)
            shutil.rmtree(folder, ignore_errors=True)


class HttpsHubTest(unittest.TestCase):
    """The agent reaches a hub that serves HTTPS: trusted through
    SSL_CERT_FILE, refused for an unknown CA and for a wrong host name."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="hub-tls-")
        cls.ca, cert, key = make_test_ca(cls.folder)
        # A certificate of the same CA for another name only.
        def openssl(*args):
            subprocess.run(["openssl"] + list(args), cwd=cls.folder, check=True, capture_output=True, timeout=60)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.csr",
                "-subj", "/CN=other.example")
        with open(os.path.join(cls.folder, "other.ext"), "w") as f:
            f.write("subjectAltName=DNS:other.example\n")
        openssl("x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "other.pem", "-days", "2", "-extfile", "other.ext")
        cls.hub = Hub("-tls-cert", cert, "-tls-key", key)
        cls.other = Hub("-tls-cert", os.path.join(cls.folder, "other.pem"),
                        "-tls-key", os.path.join(cls.folder, "other.key"))
        cls.home = Home()
        cls.agent = Agent(cls.home, extra_env={"SSL_CERT_FILE": cls.ca}).wait_ready()
        cls.untrusting_home = Home()
        cls.untrusting = Agent(cls.untrusting_home).wait_ready()

    @classmethod
    def tearDownClass(cls):
        for agent in (cls.agent, cls.untrusting):
            agent.stop()
        for hub in (cls.hub, cls.other):
            hub.stop()
            shutil.rmtree(hub.data, ignore_errors=True)
        for home in (cls.home, cls.untrusting_home):
            home.cleanup()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_trusted_certificate(self):
        url = "https://localhost:%d" % self.hub.port
        status, reply = console(self.agent, "/ui/account/register", {
            "hub_url": url, "username": "tls-alice", "password": PASSWORD, "invite_code": self.hub.invite().strip()})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["account"]["hub_url"], url)
        self.assertTrue(reply["account"]["device_id"])

    def test_certificates_that_do_not_verify(self):
        cases = [
            (self.untrusting, "https://localhost:%d" % self.hub.port),
            (self.agent, "https://localhost:%d" % self.other.port),
        ]
        for agent, url in cases:
            status, reply = console(agent, "/ui/account/login", {"hub_url": url, "username": "u", "password": "p"})
            self.assertEqual(status, 502, (url, reply))
            self.assertTrue(reply["error"].startswith("连接 Hub 失败: "), reply)
            self.assertIn("x509: certificate verify failed", reply["error"])


if __name__ == "__main__":
    unittest.main()
