"""An upload the peer refuses is reported with the peer's own answer, in the
one-shot mode and through the console, never as the broken pipe that
follows when the peer stops reading: a wrong token, a full disk (the peer's
target folder on a small tmpfs, in a mount namespace of its own) and a name
the peer refuses."""
import json
import os
import subprocess
import unittest

from agent import Agent, Home, curl, run_cli

SIZE = 20 << 20


@unittest.skipUnless(os.geteuid() == 0, "needs root: the peer's small disk is a tmpfs it mounts")
class RefusedUploadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer_home = Home()
        cls.small = os.path.join(cls.peer_home.root, "small")
        os.makedirs(cls.small)
        mount = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=4m tmpfs "$0" && exec "$@"', cls.small]
        cls.peer = Agent(cls.peer_home, prefix=mount).wait_ready()
        cls.home = Home()
        cls.src = os.path.join(cls.home.root, "big.bin")
        with open(cls.src, "wb") as f:
            f.write(os.urandom(SIZE))
        # The console's device carries a token the peer does not take.
        cls.wrong = Agent(cls.home, "-peer", "127.0.0.1:%d" % cls.peer.listen_port, token="wrong").wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.wrong.stop()
        cls.peer.stop()
        cls.home.cleanup()
        cls.peer_home.cleanup()

    def push(self, token, dst, src=None):
        return run_cli(self.home, "-peer", "127.0.0.1:%d" % self.peer.listen_port, "-token", token,
                       "-op", "push", "-src", src or self.src, "-dst", dst)

    def test_the_one_shot_push_reports_the_peers_answer(self):
        cases = [
            ("wrong token", "wrong", self.small, "HTTP 401", "unauthorized"),
            ("full disk", "tok", self.small, "HTTP 500", "No space left on device"),
        ]
        for name, token, dst, status, text in cases:
            with self.subTest(name):
                r = self.push(token, dst)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr, "error: %s\n" % status)
                self.assertIn(text, json.loads(r.stdout)["error"])
                self.assertEqual(os.listdir(self.small), [], "a refused upload left a file behind")

    def test_the_console_passes_the_peers_answer_on(self):
        ui = "http://127.0.0.1:%d/ui/upload?dir=%s" % (self.wrong.ui_port, self.small)
        cases = [
            ("wrong token", "file=@%s" % self.src, 401, "unauthorized"),
            ("a name the peer refuses", "file=@%s;filename=.." % self.src, 401, "unauthorized"),
        ]
        for name, form, want, text in cases:
            with self.subTest(name):
                status, _, body = curl("-F", form, ui, timeout=60)
                self.assertEqual(status, want, body[:300])
                reply = json.loads(body)
                self.assertIn(text, reply["error"])
                self.assertNotIn("broken pipe", reply["error"])
                self.assertNotIn("无法连接对端", reply["error"])

    def test_a_refused_name_through_a_console_with_the_right_token(self):
        home = Home()
        try:
            agent = Agent(home, "-peer", "127.0.0.1:%d" % self.peer.listen_port).wait_ready()
            try:
                ui = "http://127.0.0.1:%d/ui/upload?dir=%s" % (agent.ui_port, self.small)
                for name, form, want, text in [
                    ("a name the peer refuses", "file=@%s;filename=.." % self.src, 500, "invalid filename"),
                    ("full disk", "file=@%s" % self.src, 500, "No space left on device"),
                ]:
                    with self.subTest(name):
                        status, _, body = curl("-F", form, ui, timeout=60)
                        self.assertEqual(status, want, body[:300])
                        self.assertIn(text, json.loads(body)["error"])
                        self.assertEqual(os.listdir(self.small), [])
            finally:
                agent.stop()
        finally:
            home.cleanup()


if __name__ == "__main__":
    unittest.main()
