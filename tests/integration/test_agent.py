"""The agent's start-up, peer API basics, configuration and shut-down."""
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time
import unittest

from agent import BIN, Agent, Home, curl, run_cli, free_port


def read(path):
    with open(path) as f:
        return f.read()


class AgentTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def start(self, *args, **kw):
        agent = Agent(self.home, *args, **kw)
        self.addCleanup(agent.stop)
        return agent.wait_ready()

    def test_health_needs_the_token_and_routes_exactly(self):
        a = self.start()
        cases = [
            # (path, token header, expected status)
            ("/api/health", "tok", 200),
            ("/api/health?x=1", "tok", 200),
            ("/api/health", None, 401),
            ("/api/health", "TOK", 401),
            ("/api/nothing", None, 401),
            ("/api/nothing", "tok", 404),
            ("/api/health/", "tok", 404),
        ]
        for path, token, want in cases:
            args = [a.base + path]
            if token:
                args += ["-H", "X-Sync-Token: " + token]
            status, head, body = curl(*args)
            self.assertEqual(status, want, (path, token, body))
            if want == 401:
                self.assertEqual(body, b'{"error":"unauthorized","ok":false}\n')
            if want == 404:
                self.assertEqual(body, b"404 page not found\n")
        status, head, body = curl("-X", "PUT", a.base + "/api/health", "-H", "X-Sync-Token: tok")
        self.assertEqual(status, 200)
        self.assertIn("application/json; charset=utf-8", head)
        health = json.loads(body)
        self.assertEqual(list(health)[:3], ["hostname", "listen_addr", "clip_enabled"])
        self.assertEqual(health["listen_addr"], "127.0.0.1:%d" % a.listen_port)
        self.assertEqual(health["os"], "linux")
        self.assertTrue(health["clip_enabled"])
        self.assertEqual(health["downloads_dir"], os.path.join(self.home.root, "Downloads"))
        self.assertEqual(health["recv_dir"], os.path.join(self.home.root, "Downloads", "RemoteFiles"))
        self.assertAlmostEqual(health["timestamp"] / 1000, time.time(), delta=30)

        status, head, _ = curl(a.base + "/api//health/../health", "-H", "X-Sync-Token: tok")
        self.assertEqual(status, 301)
        self.assertRegex(head, r"(?i)location: /api/health\r?\n")

    def test_first_run_writes_config_owner_only_with_eight_keys(self):
        a = self.start(token=None)
        text = read(self.home.config)
        cfg = json.loads(text)
        self.assertEqual(list(cfg), ["listen", "peer", "local_ui", "token", "recv_dir",
                                     "auto_file_max_mb", "clip_enabled", "hub_url"])
        self.assertEqual(cfg["listen"], "127.0.0.1:%d" % a.listen_port)
        self.assertEqual(cfg["recv_dir"], "")
        self.assertEqual(cfg["auto_file_max_mb"], 100)
        self.assertTrue(cfg["clip_enabled"])
        self.assertRegex(cfg["token"], r"^[0-9a-f]{64}$")
        self.assertTrue(text.startswith('{\n  "listen"') and text.endswith("}"))
        self.assertEqual(stat.S_IMODE(os.stat(self.home.config).st_mode), 0o600)
        status, _, _ = curl(a.base + "/api/health", "-H", "X-Sync-Token: " + cfg["token"])
        self.assertEqual(status, 200)
        self.assertNotIn(cfg["token"], a.stderr())

    def test_existing_config_without_token_stays_untouched(self):
        os.makedirs(os.path.dirname(self.home.config))
        for content in ['{"auto_file_max_mb": 0}', "{not json"]:
            with open(self.home.config, "w") as f:
                f.write(content)
            before = os.stat(self.home.config).st_mtime_ns
            a = Agent(self.home, token=None).wait_ready()
            status, _, body = curl(a.base + "/api/health", "-H", "X-Sync-Token: ")
            self.assertEqual(status, 401)
            self.assertEqual(a.stop(), 0)
            self.assertEqual(read(self.home.config), content)
            self.assertEqual(os.stat(self.home.config).st_mtime_ns, before)

    def test_log_file_lines(self):
        a = self.start()
        self.assertEqual(a.stop(), 0)
        log = read(os.path.join(os.path.dirname(self.home.config), "wendaro.log"))
        self.assertRegex(log, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d web ui listening on http://127\.0\.0\.1:%d$" % a.ui_port)
        self.assertRegex(log, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d peer listening on http://127\.0\.0\.1:%d \(peer=\)$"
                         % a.listen_port)
        self.assertEqual(log, a.stderr())

    def test_second_instance_opens_the_console_and_exits(self):
        a = self.start()
        log_path = os.path.join(os.path.dirname(self.home.config), "wendaro.log")
        log_before = read(log_path)
        other_port = free_port()
        second = subprocess.run([BIN, "-config", self.home.config,
                                 "-listen", "127.0.0.1:%d" % other_port, "-ui", "127.0.0.1:%d" % a.ui_port,
                                 "-no-tray", "-token", "tok"], env=self.home.env(), capture_output=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stderr, b"")
        self.assertEqual(read(log_path), log_before)
        with socket.socket() as s:
            s.bind(("127.0.0.1", other_port))  # the second start bound nothing
        # With a ticket from the running agent, so that the owner never types
        # the key and the browser's command line does not show it.
        launch = re.compile(r"chromium --app=http://127\.0\.0\.1:%d/\?key=([0-9a-f]{64}) --window-size=1180,760"
                            % a.ui_port)
        self.home.wait_browser_log("--app=")
        ticket = launch.search(self.home.browser_log()).group(1)
        self.assertNotEqual(ticket, a.console_key)
        # The ticket opens the console once, as the key would.
        ui = "http://127.0.0.1:%d/?key=%s" % (a.ui_port, ticket)
        status, head, _ = curl(ui)
        self.assertEqual(status, 303)
        self.assertIn("set-cookie: velkaro_console=%s;" % a.console_key, head.lower())
        self.assertEqual(curl(ui)[0], 401)

        # Another console address is another instance; both run side by side.
        b = self.start()
        status, _, _ = curl(b.base + "/api/health", "-H", "X-Sync-Token: tok")
        self.assertEqual(status, 200)

    def test_signal_shuts_down_within_the_grace_period(self):
        a = self.start()
        # A client in the middle of a request and an idle keep-alive client.
        busy = socket.create_connection(("127.0.0.1", a.listen_port))
        busy.sendall(b"POST /api/health HTTP/1.1\r\nHost: x\r\nX-Sync-Token: tok\r\nContent-Length: 100000000\r\n\r\n")
        busy.sendall(b"x" * 1000)
        idle = socket.create_connection(("127.0.0.1", a.listen_port))
        idle.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Sync-Token: tok\r\n\r\n")
        idle.recv(65536)
        started = time.time()
        self.assertEqual(a.stop(signal.SIGINT), 0)
        self.assertLess(time.time() - started, 4.5)
        busy.close()
        idle.close()

    def test_signals_during_the_exit_are_harmless(self):
        # Signals keep coming while the agent shuts down and exits: each
        # finds the watcher's state alive (a sanitized build reports a
        # freed one), and the exit status stays 0.
        a = self.start()
        a.proc.send_signal(signal.SIGTERM)
        deadline = time.time() + 15
        while a.proc.poll() is None and time.time() < deadline:
            a.proc.send_signal(signal.SIGTERM)
            time.sleep(0.002)
        self.assertEqual(a.proc.wait(timeout=10), 0, a.stderr())

    def test_options_and_exit_statuses(self):
        cases = [
            (["-h"], 0, "-no-tray\n"),
            (["-bogus"], 2, "flag provided but not defined: -bogus"),
            (["-listen"], 2, "flag needs an argument: -listen"),
            (["-op", "Health"], 1, 'error: unknown op "Health"\n'),
        ]
        for args, code, text in cases:
            r = run_cli(self.home, *args)
            self.assertEqual(r.returncode, code, (args, r.stderr))
            self.assertIn(text, r.stderr)
        # One-shot mode creates nothing.
        self.assertFalse(os.path.exists(self.home.config))

    def test_config_creation_failure_exits_2(self):
        # Not there (so it must be created) and not creatable, even for root.
        path = "/proc/wendaro-no-such-dir/config.json"
        r = subprocess.run([BIN, "-config", path, "-no-tray",
                            "-listen", "127.0.0.1:0", "-ui", "127.0.0.1:%d" % free_port()],
                           env=self.home.env(), capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith("无法写入初始配置 %s: " % path), r.stderr)

    def test_console_port_taken_is_fatal(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            a = Agent(self.home, ui=port)
            self.assertEqual(a.proc.wait(timeout=20), 1)
        self.assertRegex(a.stderr(), r"ui server: .*address already in use|ui server: .*in use")


if __name__ == "__main__":
    unittest.main()
