"""Publishing releases with the hub's keygen and release commands while a
hub serves them: the key route, the manifest, its signature and signing time
(checked with openssl), the signing again by a hub that starts, the
downloads at the agents' addresses, the switch between releases and the
refusals, a release without a key among them; and an older hub's data
folder, whose release and key were files, taken into the store."""
import base64
import hashlib
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from agent import curl
from test_hub_server import HUB_BIN, Hub

# DER header of an Ed25519 SubjectPublicKeyInfo, followed by the 32 raw bytes.
ED25519_SPKI = bytes.fromhex("302a300506032b6570032100")


def hub_cmd(*args):
    return subprocess.run([HUB_BIN] + list(args), capture_output=True, text=True, timeout=120)


def write_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def signed_bytes(desktop):
    """The bytes the signature covers: a fixed prefix and the object without
    "signature", compact with keys in byte order."""
    body = {k: v for k, v in desktop.items() if k != "signature"}
    return b"velkaro-release-v1\n" + json.dumps(body, sort_keys=True, separators=(",", ":"),
                                                  ensure_ascii=False).encode()


class ReleaseCommandTest(unittest.TestCase):
    def setUp(self):
        self.hub = Hub()
        self.work = tempfile.mkdtemp(prefix="hub-release-")

    def tearDown(self):
        code = self.hub.stop()
        log = self.hub.stderr()
        shutil.rmtree(self.hub.data, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(code, 0, log)

    def build(self, name, files):
        root = os.path.join(self.work, name)
        write_tree(root, files)
        return root

    def keygen(self):
        out = hub_cmd("keygen", "-data", self.hub.data)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def release(self, folder, version, build, *extra):
        return hub_cmd("release", "-data", self.hub.data, "-version", version, "-build", str(build), *extra, folder)

    def manifest(self):
        status, reply, _ = self.hub.call("GET", "/api/releases/latest", headers={"Cache-Control": "no-cache"})
        self.assertEqual(status, 200, reply)
        return reply["desktop"]

    def download(self, rel):
        status, _, body = curl(self.hub.base + "/downloads/desktop/" +
                               "/".join(urllib.parse.quote(seg, safe="") for seg in rel.split("/")))
        return status, body

    def openssl_verify(self, public_b64, desktop):
        pem = os.path.join(self.work, "pub.pem")
        with open(pem, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\n%s\n-----END PUBLIC KEY-----\n"
                    % base64.b64encode(ED25519_SPKI + base64.b64decode(public_b64)).decode())
        msg, sig = os.path.join(self.work, "msg"), os.path.join(self.work, "sig")
        with open(msg, "wb") as f:
            f.write(signed_bytes(desktop))
        with open(sig, "wb") as f:
            f.write(base64.b64decode(desktop["signature"]))
        return subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem, "-rawin", "-in", msg,
                               "-sigfile", sig], capture_output=True, timeout=30).returncode == 0

    def test_keygen_creates_the_key_once(self):
        status, reply, _ = self.hub.call("GET", "/api/releases/key")
        self.assertEqual((status, reply["ok"]), (404, False), reply)
        out = hub_cmd("keygen", "-data", self.hub.data)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, r"^[A-Za-z0-9+/]{43}=\n$")
        # The running hub answers the new key's public half at once.
        self.assertEqual(self.hub.call("GET", "/api/releases/key")[:2],
                         (200, {"ok": True, "public_key": out.stdout.strip()}))
        # The store holds the key sealed under the release secret, a file of
        # its own readable by its owner only.
        secret = os.path.join(self.hub.data, "release_secret")
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        with open(secret) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{64}\n$")
        self.assertIn(secret, out.stderr)
        stored = self.stored_key()
        self.assertEqual(stored[0], out.stdout.strip())
        self.assertNotIn(b"PRIVATE KEY", stored[1])
        self.assertFalse(os.path.exists(os.path.join(self.hub.data, "release_key.pem")))

        again = hub_cmd("keygen", "-data", self.hub.data)
        self.assertEqual((again.returncode, again.stdout), (1, ""))
        self.assertIn(out.stdout.strip(), again.stderr)
        self.assertIn("already exists", again.stderr)
        self.assertEqual(self.stored_key(), stored)

    def stored_key(self):
        db = sqlite3.connect(os.path.join(self.hub.data, "hub.db"))
        try:
            return db.execute("SELECT public_key, sealed_pem FROM release_key").fetchone()
        finally:
            db.close()

    def test_signed_release_is_served_and_downloadable(self):
        pub = self.keygen()
        before = int(time.time() * 1000)
        files = {"wendaro": os.urandom(5 * 1024 * 1024 + 3), "lib/a b.dll": b"dll", "资源/图标.png": b"png",
                 "empty.txt": b""}
        folder = self.build("one", dict(files, **{"config.json": b"{}", "sub/Quick_Apps.json": b"[]"}))
        # Executables carry their mode in the manifest, other files none.
        modes = {"wendaro": 0o755, "资源/图标.png": 0o744}
        for rel, bits in modes.items():
            os.chmod(os.path.join(folder, *rel.split("/")), bits)
        out = self.release(folder, "1.2.0", 7, "-notes", "修复若干问题")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("config.json", out.stderr)
        self.assertIn("sub/Quick_Apps.json", out.stderr)

        d = self.manifest()
        self.assertEqual((d["version"], d["build"], d["notes"]), ("1.2.0", 7, "修复若干问题"))
        self.assertTrue(before <= d["signed_at"] <= int(time.time() * 1000), d["signed_at"])
        self.assertRegex(d["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        listed = {f["path"]: f for f in d["files"]}
        self.assertEqual(set(listed), set(files))
        for rel, data in files.items():
            self.assertEqual((listed[rel]["size"], listed[rel]["sha256"]), (len(data), hashlib.sha256(data).hexdigest()))
            self.assertEqual(self.download(rel), (200, data), rel)
            self.assertEqual(listed[rel].get("mode"), modes.get(rel), rel)
        self.assertEqual(listed["lib/a b.dll"]["url"], "/downloads/desktop/lib/a%20b.dll")
        self.assertEqual(self.download("config.json")[0], 404)
        self.assertTrue(self.openssl_verify(pub, d))
        for key, value in (("build", 8), ("signed_at", d["signed_at"] + 1)):
            self.assertFalse(self.openssl_verify(pub, dict(d, **{key: value})), key)

    def test_a_starting_hub_signs_its_release_again(self):
        pub = self.keygen()
        self.assertEqual(self.release(self.build("one", {"a.exe": b"a"}), "1.0.0", 1).returncode, 0)
        first = self.manifest()
        self.assertEqual(self.hub.stop(), 0, self.hub.stderr())
        time.sleep(0.01)
        self.hub = Hub(data=self.hub.data)
        again = self.manifest()
        self.assertGreater(again["signed_at"], first["signed_at"])
        self.assertTrue(self.openssl_verify(pub, again))
        drop = ("signed_at", "signature")
        self.assertEqual({k: v for k, v in again.items() if k not in drop},
                         {k: v for k, v in first.items() if k not in drop})

    def test_release_needs_the_key(self):
        out = self.release(self.build("one", {"a.exe": b"a"}), "v2", 1)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("no release key in %s" % os.path.join(self.hub.data, "hub.db"), out.stderr)
        self.assertIn('run "wendaro-hub keygen" on the same store first', out.stderr)
        self.assertEqual(out.stdout, "")
        status, reply, _ = self.hub.call("GET", "/api/releases/latest")
        self.assertEqual((status, reply["desktop"]), (200, None))

    def test_second_release_switches_whole(self):
        self.keygen()
        old = {"app.bin": os.urandom(1 << 20), "old-only.dll": b"old"}
        new = {"app.bin": os.urandom(1 << 20), "lib/new.dll": b"n"}
        new.update({"lib/part-%02d.bin" % i: os.urandom(1 << 20) for i in range(40)})
        self.assertEqual(self.release(self.build("old", old), "1.0.0", 1).returncode, 0)
        expect = {
            "1.0.0": {rel: hashlib.sha256(data).hexdigest() for rel, data in old.items()},
            "1.1.0": {rel: hashlib.sha256(data).hexdigest() for rel, data in new.items()},
        }
        new_folder = self.build("new", new)

        # Readers polling all through the publishing see one release or the
        # other, whole, and every file of the manifest they saw.
        seen, problems, done = set(), [], threading.Event()

        def poll():
            while not done.is_set():
                try:
                    status, reply, _ = self.hub.call("GET", "/api/releases/latest")
                    d = reply["desktop"]
                    got = {f["path"]: f["sha256"] for f in d["files"]}
                    if got != expect.get(d["version"]):
                        problems.append("manifest %s lists %s" % (d["version"], sorted(got)))
                    if d["version"] == "1.1.0":
                        # The new manifest never names a file not yet in place.
                        status, body = self.download("lib/part-39.bin")
                        if status != 200 or hashlib.sha256(body).hexdigest() != got.get("lib/part-39.bin"):
                            problems.append("lib/part-39.bin: %d" % status)
                    seen.add(d["version"])
                    read_once.set()
                except Exception as e:  # a refused or broken manifest is a finding too
                    problems.append(repr(e))

        read_once = threading.Event()
        reader = threading.Thread(target=poll)
        reader.start()
        try:
            # On a busy machine the reader's first look could come after the switch.
            self.assertTrue(read_once.wait(30), problems)
            out = self.release(new_folder, "1.1.0", 2)
        finally:
            done.set()
            reader.join(timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(problems, [])
        self.assertIn("1.0.0", seen)
        d = self.manifest()
        self.assertEqual(d["version"], "1.1.0")
        self.assertEqual({f["path"]: f["sha256"] for f in d["files"]}, expect["1.1.0"])
        self.assertEqual(self.download("old-only.dll")[0], 404)
        self.assertEqual(self.download("lib/part-39.bin"), (200, new["lib/part-39.bin"]))

    def test_refusals_keep_the_served_release(self):
        self.keygen()
        self.assertEqual(self.release(self.build("good", {"a.exe": b"a"}), "1.0.0", 1).returncode, 0)
        before = self.manifest()
        empty = os.path.join(self.work, "empty")
        os.makedirs(os.path.join(empty, "sub"))
        linked = self.build("linked", {"a.exe": b"b"})
        os.symlink(os.path.join(self.hub.data, "hub.db"), os.path.join(linked, "hub.db"))
        cases = [
            ("symlink", [linked, "2.0.0", 2], 1),
            ("backslash", [self.build("bs", {"a\\b.dll": b"x"}), "2.0.0", 2], 1),
            ("colon", [self.build("colon", {"c:x.dll": b"x"}), "2.0.0", 2], 1),
            ("empty folder", [empty, "2.0.0", 2], 1),
            ("missing folder", [os.path.join(self.work, "nowhere"), "2.0.0", 2], 1),
            ("version", [self.build("v", {"a.exe": b"c"}), "2.0-beta", 2], 1),
            ("build", [self.build("b", {"a.exe": b"d"}), "2.0.0", 0], 2),
        ]
        for what, args, code in cases:
            out = self.release(*args)
            self.assertEqual(out.returncode, code, (what, out.stderr))
            self.assertTrue(out.stderr.strip(), what)
            self.assertEqual(self.manifest(), before, what)
        self.assertEqual(self.download("a.exe"), (200, b"a"))

    def test_an_older_data_folder_is_taken_into_the_store(self):
        """Before the store held them, a release was files under
        releases/published with releases/current.json, and the key was
        release_key.pem: a hub that starts on such a folder serves the same
        manifest and files from its store, signed with the same key."""
        self.assertEqual(self.hub.stop(), 0, self.hub.stderr())
        data = self.hub.data
        key_file = os.path.join(data, "release_key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key_file], check=True,
                       capture_output=True, timeout=30)
        der = subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True, timeout=30).stdout
        pub = base64.b64encode(der[-32:]).decode()
        name = "20250102T030405000000000Z-0a1b2c3d"
        folder = os.path.join(data, "releases", "published", name)
        files = {"wendaro": os.urandom(3 * 1024 * 1024 + 5), "lib/旧.dll": b"old dll"}
        write_tree(os.path.join(folder, "desktop"), files)
        desktop = {"version": "1.0.1", "build": 2, "updated_at": "2025-01-02T03:04:05Z", "signed_at": int(time.time() * 1000),
                   "files": [{"path": rel, "size": len(b), "sha256": hashlib.sha256(b).hexdigest(),
                              "url": "/downloads/desktop/" + urllib.parse.quote(rel)} for rel, b in sorted(files.items())]}
        msg, sig = os.path.join(self.work, "msg"), os.path.join(self.work, "sig")
        with open(msg, "wb") as f:
            f.write(signed_bytes(desktop))
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key_file, "-rawin", "-in", msg, "-out", sig],
                       check=True, capture_output=True, timeout=30)
        with open(sig, "rb") as f:
            desktop["signature"] = base64.b64encode(f.read()).decode()
        with open(os.path.join(folder, "desktop.json"), "w") as f:
            json.dump(desktop, f, indent=2, ensure_ascii=False)
        with open(os.path.join(data, "releases", "current.json"), "w") as f:
            json.dump({"release": name}, f)

        self.hub = Hub(data=data)
        log = self.hub.stderr()
        self.assertIn("imported the release key " + key_file, log)
        self.assertIn("imported the release published as " + name, log)
        self.assertEqual(self.hub.call("GET", "/api/releases/key")[:2], (200, {"ok": True, "public_key": pub}))
        served = self.manifest()
        # Signed again by the starting hub with the same key; the rest as it was.
        self.assertTrue(self.openssl_verify(pub, served))
        drop = ("signed_at", "signature")
        self.assertEqual({k: v for k, v in served.items() if k not in drop},
                         {k: v for k, v in desktop.items() if k not in drop})
        for rel, data_bytes in files.items():
            self.assertEqual(self.download(rel), (200, data_bytes), rel)
        # The files stay, no longer read: a new release replaces the imported one.
        self.assertTrue(os.path.exists(key_file))
        out = self.release(self.build("next", {"wendaro": b"next"}), "1.1.0", 3)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.manifest()["version"], "1.1.0")
        self.assertEqual(self.download("wendaro"), (200, b"next"))
        # A restart imports nothing again.
        self.assertEqual(self.hub.stop(), 0, self.hub.stderr())
        self.hub = Hub(data=data)
        self.assertNotIn("imported", self.hub.stderr())
        self.assertEqual(self.manifest()["version"], "1.1.0")

    def test_help_lists_the_commands(self):
        out = hub_cmd("-h")
        self.assertEqual(out.returncode, 0)
        for text in ("keygen", "release", "-version", "-build", "-notes"):
            self.assertIn(text, out.stderr)


if __name__ == "__main__":
    unittest.main()
