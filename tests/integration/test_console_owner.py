"""Only the console's owner gets in: the key kept in console.key, the cookie
"/?key=" sets, the headers that keep other sites out, JSON bodies only as
JSON, and no token in any reply to the page. Run as root, the other local
user is nobody (setpriv --reuid=65534)."""
import http.client
import json
import os
import subprocess
import unittest

from agent import Agent, Home, curl

KEY_TEXT = "控制台需要访问密钥：请从托盘菜单打开控制台，或再次启动程序，它会带着密钥打开控制台"


class ConsoleOwnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.agent = Agent(cls.home, token="own-token").wait_ready()
        cls.key = cls.agent.console_key

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.agent.ui_port, timeout=20)
        try:
            hdrs = {"Host": "127.0.0.1:%d" % self.agent.ui_port}
            hdrs.update(headers or {})
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def test_the_key_file_is_the_owners_and_survives_a_restart(self):
        path = os.path.join(os.path.dirname(self.home.config), "console.key")
        self.assertRegex(self.key, r"^[0-9a-f]{64}$")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.agent.stop()
        type(self).agent = Agent(self.home, token="own-token", ui=self.agent.ui_port).wait_ready()
        self.assertEqual(self.agent.console_key, self.key)

    def test_who_gets_in(self):
        wrong = "0" * 64
        cases = [
            ("no key", "/ui/status", {}, 401),
            ("wrong header", "/ui/status", {"X-Console-Key": wrong}, 401),
            ("wrong cookie", "/ui/status", {"Cookie": "velkaro_console=" + wrong}, 401),
            ("key of another length", "/ui/status", {"X-Console-Key": self.key[:-1]}, 401),
            ("header", "/ui/status", {"X-Console-Key": self.key}, 200),
            ("cookie among others", "/ui/status", {"Cookie": "a=b; velkaro_console=%s; c=d" % self.key}, 200),
            ("the page needs no key", "/", {}, 200),
            ("nor its script", "/app.js", {}, 200),
            ("a wrong key on the way in", "/?key=" + wrong, {}, 401),
        ]
        refused = None
        for name, path, headers, want in cases:
            with self.subTest(name):
                status, hdrs, body = self.request("GET", path, headers)
                self.assertEqual(status, want, body[:200])
                if want == 401:
                    self.assertEqual(json.loads(body), {"error": KEY_TEXT, "ok": False})
                    self.assertEqual(hdrs["www-authenticate"], "X-Console-Key")
                    refused = refused or body
                    self.assertEqual(body, refused)  # a wrong key reads as none
        status, hdrs, _ = self.request("GET", "/?key=" + self.key)
        self.assertEqual((status, hdrs["location"]), (303, "/"))
        self.assertEqual(hdrs["set-cookie"], "velkaro_console=%s; HttpOnly; SameSite=Strict; Path=/" % self.key)

    def test_another_local_user_is_kept_out(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        key_path = os.path.join(os.path.dirname(self.home.config), "console.key")
        out = subprocess.run(as_nobody + ["cat", key_path], capture_output=True, text=True, timeout=10)
        self.assertNotEqual(out.returncode, 0)
        self.assertNotIn(self.key, out.stdout)
        for path in ("/ui/devices", "/ui/exec"):
            out = subprocess.run(as_nobody + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                              "-H", "Content-Type: application/json",
                                              "--data-binary", '{"command":"id","shell":"cmd"}',
                                              "http://127.0.0.1:%d%s" % (self.agent.ui_port, path)],
                                 capture_output=True, text=True, timeout=20)
            self.assertEqual(out.stdout, "401", path)

    def test_every_reply_keeps_other_sites_out(self):
        key = {"X-Console-Key": self.key}
        for name, method, path, headers, want in [
            ("page", "GET", "/", {}, 200), ("reply", "GET", "/ui/status", key, 200),
            ("no key", "GET", "/ui/status", {}, 401), ("unknown", "GET", "/ui/nope", key, 404),
            ("other host", "GET", "/ui/status", dict(key, Host="evil.example"), 403),
        ]:
            with self.subTest(name):
                status, hdrs, _ = self.request(method, path, headers)
                self.assertEqual(status, want)
                self.assertEqual(hdrs["x-frame-options"], "DENY")
                self.assertIn("frame-ancestors 'none'", hdrs["content-security-policy"])
                self.assertIn("script-src 'self'", hdrs["content-security-policy"])
                self.assertEqual(hdrs["cross-origin-resource-policy"], "same-origin")
                self.assertEqual(hdrs["x-content-type-options"], "nosniff")
        # A cross-site read is refused too, key or not: no screen is captured.
        for path in ("/ui/peer/frame?w=320", "/ui/status", "/"):
            with self.subTest(path):
                status, _, _ = self.request("GET", path, dict(key, **{"Sec-Fetch-Site": "cross-site"}))
                self.assertEqual(status, 403)

    def test_json_bodies_only_as_json(self):
        key = {"X-Console-Key": self.key}
        status, _, body = self.request("POST", "/ui/quick-apps/save", dict(key, **{"Content-Type": "application/json"}),
                                       json.dumps({"name": "x", "target": "notepad.exe"}))
        self.assertEqual(status, 200, body)
        app = json.loads(body)["app"]["id"]
        for ctype in ("text/plain", "application/x-www-form-urlencoded", None):
            with self.subTest(ctype):
                headers = dict(key, **({"Content-Type": ctype} if ctype else {}))
                status, _, body = self.request("POST", "/ui/quick-apps/delete", headers, json.dumps({"id": app}))
                self.assertEqual(status, 415, body)
        status, _, body = self.request("GET", "/ui/quick-apps", key)
        self.assertIn(app, [a["id"] for a in json.loads(body)["apps"]])

    def test_no_token_reaches_the_page(self):
        ui = "http://127.0.0.1:%d" % self.agent.ui_port

        def post(path, body):
            status, _, reply = curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                    json.dumps(body), ui + path)
            return status, reply

        status, reply = post("/ui/devices/save", {"id": "manual-t", "name": "t", "addr": "127.0.0.1:9",
                                                  "token": "device-secret"})
        self.assertEqual(status, 200, reply)
        for path in ("/ui/devices", "/ui/status", "/ui/account", "/ui/config"):
            status, _, body = curl(ui + path)
            self.assertNotIn(b"device-secret", body, path)
            self.assertNotIn(b"own-token", body, path)
        self.assertNotIn(b"device-secret", reply)
        listed = [d for d in json.loads(curl(ui + "/ui/devices")[2])["devices"] if d["id"] == "manual-t"]
        self.assertEqual(listed[0]["token_set"], True)

        def stored():
            with open(self.home.config) as f:
                return next(p["token"] for p in json.load(f)["peers"] if p["id"] == "manual-t")

        # An empty field keeps the token; a new value replaces it.
        self.assertEqual(post("/ui/devices/save", {"id": "manual-t", "name": "t2", "addr": "127.0.0.1:9"})[0], 200)
        self.assertEqual(stored(), "device-secret")
        self.assertEqual(post("/ui/devices/save", {"id": "manual-t", "name": "t2", "addr": "127.0.0.1:9",
                                                   "token": "new-secret"})[0], 200)
        self.assertEqual(stored(), "new-secret")
        # This machine's own token comes only from the pairing view's button.
        status, reply = post("/ui/pairing/token", {})
        self.assertEqual((status, json.loads(reply)), (200, {"ok": True, "token": "own-token"}))
        self.assertEqual(curl(ui + "/ui/pairing/token")[0], 405)


if __name__ == "__main__":
    unittest.main()
