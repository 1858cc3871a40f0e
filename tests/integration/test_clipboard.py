"""Clipboard synchronisation between two agents with their own headless desktops."""
import base64
import gzip
import hashlib
import json
import os
import struct
import subprocess
import time
import unittest

from agent import Agent, Home, curl, free_port, run_cli

TOOLS = os.environ.get("WENDARO_TOOLS") or os.path.join(os.path.dirname(__file__), "../../build/tools")


def clip_tool(home, *args):
    out = subprocess.run([os.path.join(TOOLS, "clip_tool")] + list(args), env=home.env(),
                         capture_output=True, text=True, timeout=20)
    if out.returncode != 0:
        raise AssertionError("clip_tool %s: %s" % (args, out.stderr))
    return out.stdout.strip()


def clipboard(home):
    return json.loads(clip_tool(home, "get"))


def dib(width, height, seed=0):
    """A 32-bit bottom-up DIB with a BITMAPINFOHEADER."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, width * height * 4, 2835, 2835, 0, 0)
    pixels = bytes((x * 7 + y * 3 + seed) & 0xFF for y in range(height) for x in range(width * 4))
    return header + pixels


def hash_clip(kind, data):
    return hashlib.sha256(kind.encode() + b"\0" + data).hexdigest()


class ClipboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home_a, cls.home_b = Home(), Home()
        port_a, port_b = free_port(), free_port()
        cls.a = Agent(cls.home_a, "-peer", "127.0.0.1:%d" % port_b, listen=port_a).wait_ready()
        cls.b = Agent(cls.home_b, "-peer", "127.0.0.1:%d" % port_a, listen=port_b).wait_ready()

    @classmethod
    def tearDownClass(cls):
        for agent in (cls.a, cls.b):
            agent.stop()
        cls.home_a.cleanup()
        cls.home_b.cleanup()

    def wait_for(self, home, predicate, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            snap = clipboard(home)
            if predicate(snap):
                return snap
            time.sleep(0.02)
        self.fail("clipboard never matched; last: %s" % clipboard(home))

    def settle(self):
        time.sleep(0.6)

    def copy_text_on_a(self, text):
        r = run_cli(self.home_a, "-op", "clip-set", "-text", text)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^ok seq=\d+\n$")
        return int(r.stdout.split("=")[1])

    def test_text_lands_on_b_and_nothing_comes_back(self):
        text = '他说 "hello" & <bye>\n第二行'
        seq_a = self.copy_text_on_a(text)
        snap = self.wait_for(self.home_b, lambda s: s["text"] == text)
        self.assertEqual(snap["type"], 1)
        self.settle()
        self.assertEqual(clipboard(self.home_a)["seq"], seq_a)  # B did not echo it back
        self.assertEqual(clipboard(self.home_b)["seq"], snap["seq"])

        r = run_cli(self.home_b, "-op", "clip-get")
        self.assertEqual(r.stdout, 'seq=%d type=1 text="他说 \\"hello\\" & <bye>\\n第二行" files=[] dib_bytes=0\n'
                         % snap["seq"])

    def test_guard_repeat_and_alternate(self):
        self.copy_text_on_a("one")
        first = self.wait_for(self.home_b, lambda s: s["text"] == "one")
        self.copy_text_on_a("one")  # a repeat of what B already has is not sent
        self.settle()
        self.assertEqual(clipboard(self.home_b)["seq"], first["seq"])
        self.copy_text_on_a("two")
        self.wait_for(self.home_b, lambda s: s["text"] == "two")
        self.copy_text_on_a("one")  # alternating contents each go out
        self.wait_for(self.home_b, lambda s: s["text"] == "one")

    def test_guard_clear_then_repeat(self):
        self.copy_text_on_a("again")
        first = self.wait_for(self.home_b, lambda s: s["text"] == "again")
        clip_tool(self.home_a, "clear")  # an emptied clipboard forgets what was sent
        self.settle()
        self.assertEqual(clipboard(self.home_b)["seq"], first["seq"])  # nothing to send for an empty one
        self.copy_text_on_a("again")
        self.wait_for(self.home_b, lambda s: s["text"] == "again" and s["seq"] != first["seq"])

    def test_guard_applied_window(self):
        seq_a = self.copy_text_on_a("window")
        self.wait_for(self.home_b, lambda s: s["text"] == "window")
        applied = time.time()
        # Copying the content B just received, within 2 s, is taken for an
        # echo of that write and not sent back.
        r = run_cli(self.home_b, "-op", "clip-set", "-text", "window")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.time() - applied, 1.5, "too slow to test the window")
        self.settle()
        self.assertEqual(clipboard(self.home_a)["seq"], seq_a)
        # After the window the same copy is the user's own and goes out.
        time.sleep(max(0.0, applied + 2.3 - time.time()))
        r = run_cli(self.home_b, "-op", "clip-set", "-text", "window")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for(self.home_a, lambda s: s["text"] == "window" and s["seq"] != seq_a)

    def test_text_copied_on_b_goes_to_a(self):
        r = run_cli(self.home_b, "-op", "clip-set", "-text", "from b")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_for(self.home_a, lambda s: s["text"] == "from b")

    def test_image(self):
        data = dib(64, 48, seed=5)
        path = os.path.join(self.home_a.root, "picture.dib")
        with open(path, "wb") as f:
            f.write(data)
        seq_a = int(clip_tool(self.home_a, "set-dib", path))
        snap = self.wait_for(self.home_b, lambda s: s["type"] == 2 and s["dib_bytes"] == len(data))
        self.assertEqual(snap["dib_sha256"], hashlib.sha256(data).hexdigest())
        self.settle()
        self.assertEqual(clipboard(self.home_a)["seq"], seq_a)

    def test_files(self):
        names = {"report.txt": b"quarterly\n" * 100, "照片.bin": os.urandom(300000)}
        paths = []
        for name, content in names.items():
            p = os.path.join(self.home_a.root, "docs", name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(content)
            paths.append(p)
        seq_a = int(clip_tool(self.home_a, "set-files", *paths))
        snap = self.wait_for(self.home_b, lambda s: s["type"] == 3)
        cache = os.path.join(self.home_b.root, "Downloads", "RemoteFiles", ".clip-cache")
        self.assertEqual([os.path.basename(p) for p in snap["files"]], list(names))
        for p in snap["files"]:
            self.assertTrue(p.startswith(cache + os.sep), p)
            with open(p, "rb") as f:
                self.assertEqual(f.read(), names[os.path.basename(p)])
        self.settle()
        self.assertEqual(clipboard(self.home_a)["seq"], seq_a)

        # A folder is not sent by itself.
        before = clipboard(self.home_b)["seq"]
        clip_tool(self.home_a, "set-files", os.path.join(self.home_a.root, "docs"))
        self.settle()
        self.assertEqual(clipboard(self.home_b)["seq"], before)

    def post_clip(self, payload, agent=None):
        agent = agent or self.b
        return curl(agent.base + "/api/clip", "-H", "X-Sync-Token: tok", "-H", "Content-Type: application/json",
                    "--data-binary", json.dumps(payload))

    def test_bad_payloads_leave_the_clipboard_alone(self):
        before = clipboard(self.home_b)
        bomb = gzip.compress(b"\0" * (33 << 20), 9)
        bad_dib = gzip.compress(b"not a bitmap at all")
        cases = [
            ({"kind": "text", "data": base64.b64encode(b"x").decode(), "sha256": "0" * 64}, 400, "sha256 mismatch"),
            ({"kind": "html", "data": "", "sha256": hash_clip("html", b"")}, 400, "unsupported kind"),
            ({"kind": "dib_gz", "data": base64.b64encode(b"junk").decode(), "sha256": hash_clip("dib_gz", b"junk")},
             400, "gunzip: "),
            ({"kind": "dib_gz", "data": base64.b64encode(bomb).decode(), "sha256": hash_clip("dib_gz", bomb)},
             400, "gunzip: "),
            ({"kind": "dib_gz", "data": base64.b64encode(bad_dib).decode(), "sha256": hash_clip("dib_gz", bad_dib)},
             500, ""),
        ]
        for payload, want, text in cases:
            status, _, body = self.post_clip(payload)
            self.assertEqual(status, want, (payload["kind"], body))
            reply = json.loads(body)
            self.assertFalse(reply["ok"])
            self.assertTrue(reply["error"].startswith(text), reply)
        status, _, body = curl(self.b.base + "/api/clip", "-H", "X-Sync-Token: tok", "-d", "{not json")
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(body)["error"].startswith("invalid json: "))
        status, _, body = curl(self.b.base + "/api/clip", "-H", "X-Sync-Token: tok")
        self.assertEqual((status, json.loads(body)["error"]), (405, "POST required"))
        self.assertEqual(clipboard(self.home_b)["seq"], before["seq"])

        # After the refusals the same content is still accepted: nothing stayed pending.
        good = {"seq": 1, "source": "test", "kind": "text", "data": base64.b64encode(b"fine").decode(),
                "sha256": hash_clip("text", b"fine")}
        status, _, body = self.post_clip(good)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["seq"], clipboard(self.home_b)["seq"])
        # Once the write has finished, the same content is applied again.
        status, _, body = self.post_clip(good)
        self.assertEqual(json.loads(body)["seq"], clipboard(self.home_b)["seq"])

    def test_file_batch_with_a_wrong_manifest_is_removed(self):
        path = os.path.join(self.home_a.root, "m.txt")
        with open(path, "w") as f:
            f.write("content")
        manifest = json.dumps([{"name": "m.txt", "path": path, "size": 7, "sha256": "0" * 64}])
        status, _, body = curl(self.b.base + "/api/clip-files", "-H", "X-Sync-Token: tok",
                               "-F", "manifest=" + manifest, "-F", "file=@" + path)
        self.assertEqual((status, json.loads(body)["error"]), (400, "manifest sha256 mismatch"))
        cache = os.path.join(self.home_b.root, "Downloads", "RemoteFiles", ".clip-cache")
        leftovers = [d for d in os.listdir(cache)] if os.path.isdir(cache) else []
        for d in leftovers:
            self.assertNotIn("m.txt", os.listdir(os.path.join(cache, d)))
        status, _, body = curl(self.b.base + "/api/clip-files", "-H", "X-Sync-Token: tok", "-F", "note=x")
        self.assertEqual((status, json.loads(body)["error"]), (400, "no files received"))


if __name__ == "__main__":
    unittest.main()
