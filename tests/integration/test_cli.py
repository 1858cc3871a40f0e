"""One-shot operations against a real agent."""
import glob
import hashlib
import json
import os
import pty
import subprocess
import tempfile
import unittest

from agent import BIN, Agent, Home, run_cli


class CliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.remote_home = Home()
        cls.remote = Agent(cls.remote_home).wait_ready()
        cls.peer = "127.0.0.1:%d" % cls.remote.listen_port

    @classmethod
    def tearDownClass(cls):
        cls.remote.stop()
        cls.remote_home.cleanup()

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def cli(self, *args, token="tok", peer=None):
        argv = ["-peer", peer or self.peer] if peer != "" else []
        if token:
            argv += ["-token", token]
        return run_cli(self.home, *(argv + list(args)))

    def cli_temp_dirs(self):
        return glob.glob(os.path.join(tempfile.gettempdir(), "wendaro-cli-*"))

    def test_health(self):
        before = set(self.cli_temp_dirs())
        r = self.cli("-op", "health")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual(list(out), ["peer", "rtt_ms"])
        self.assertEqual(out["peer"]["listen_addr"], self.peer)
        self.assertTrue(r.stdout.startswith('{\n  "peer": {\n    "hostname"'))
        self.assertEqual(set(self.cli_temp_dirs()), before)

    def test_push_and_pull_round_trip(self):
        data = os.urandom(3 << 20)
        src = os.path.join(self.home.root, "pushed.bin")
        with open(src, "wb") as f:
            f.write(data)
        remote_folder = os.path.join(self.remote_home.root, "inbox")
        r = self.cli("-op", "push", "-src", src, "-dst", remote_folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")  # no progress line where nobody watches
        reply = json.loads(r.stdout)
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["files"][0]["sha256"], hashlib.sha256(data).hexdigest())
        with open(os.path.join(remote_folder, "pushed.bin"), "rb") as f:
            self.assertEqual(f.read(), data)

        # Pull it back twice into the default receive folder: the second copy gets a new name.
        for name in ("pushed.bin", "pushed (1).bin"):
            r = self.cli("-op", "pull", "-src", os.path.join(remote_folder, "pushed.bin"))
            self.assertEqual(r.returncode, 0, r.stderr)
            saved = json.loads(r.stdout)
            self.assertEqual(list(saved), ["name", "path", "size", "sha256"])
            self.assertEqual(saved["name"], name)
            self.assertEqual(saved["path"], os.path.join(self.home.root, "Downloads", "RemoteFiles", name))
            self.assertEqual(saved["size"], len(data))

        # A folder arrives as an archive named after the folder, as the console names it.
        dst = os.path.join(self.home.root, "pulled")
        r = self.cli("-op", "pull", "-src", remote_folder, "-dst", dst)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(dst, "inbox.zip"), "rb") as f:
            self.assertEqual(f.read(2), b"PK")

    def test_progress_on_a_terminal(self):
        """With standard error on a terminal, push and pull draw a progress
        line there; standard output stays the same."""
        src = os.path.join(self.home.root, "watched.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(8 << 20))
        remote_folder = os.path.join(self.remote_home.root, "watched")
        total = "8\\.00 MB"
        for args in [("-op", "push", "-src", src, "-dst", remote_folder),
                     ("-op", "pull", "-src", os.path.join(remote_folder, "watched.bin"),
                      "-dst", os.path.join(self.home.root, "back"))]:
            with self.subTest(args[1]):
                master, slave = pty.openpty()
                try:
                    proc = subprocess.run([BIN, "-config", self.home.config, "-peer", self.peer, "-token", "tok"]
                                          + list(args), env=self.home.env(), stdout=subprocess.PIPE,
                                          stderr=slave, text=True, timeout=60)
                    os.close(slave)
                    slave = None
                    drawn = b""
                    while True:
                        try:
                            chunk = os.read(master, 65536)
                        except OSError:  # the terminal's other end has closed
                            break
                        if not chunk:
                            break
                        drawn += chunk
                finally:
                    if slave is not None:
                        os.close(slave)
                    os.close(master)
                self.assertEqual(proc.returncode, 0, drawn)
                self.assertTrue(json.loads(proc.stdout))
                text = drawn.decode()
                self.assertTrue(text.startswith("\r已传 "), text)
                self.assertRegex(text, r"\r已传 %s / %s  100%%  [\d.]+ [KMG]?B/s *\r?\n$" % (total, total))

    def test_failures(self):
        missing = os.path.join(self.home.root, "nope.bin")
        cases = [
            (["-op", "health"], {"peer": ""}, 'error: 未配置远端设备\n'),
            (["-op", "pull"], {}, "error: -src required\n"),
            (["-op", "push"], {}, "error: -src required\n"),
            (["-op", "Health"], {}, 'error: unknown op "Health"\n'),
            (["-op", "pull", "-src", "/no/such/file"], {}, "error: HTTP 404: "),
            (["-op", "health"], {"token": "wrong"}, "error: HTTP 401\n"),
            (["-op", "push", "-src", missing], {}, "error: "),
        ]
        for args, kw, text in cases:
            r = self.cli(*args, **kw)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertTrue(r.stderr.startswith(text), (args, r.stderr))

    def test_push_with_a_refused_token_prints_the_reply(self):
        src = os.path.join(self.home.root, "a.txt")
        with open(src, "w") as f:
            f.write("x")
        r = self.cli("-op", "push", "-src", src, token="wrong")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, '{"error":"unauthorized","ok":false}\n\n')
        self.assertEqual(r.stderr, "error: HTTP 401\n")


if __name__ == "__main__":
    unittest.main()
