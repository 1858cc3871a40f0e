"""The self-update end to end: a real wendaro-hub publishes version 1.0.2
build 3 (a second build of the program), signed with its release key; an
agent installed in a folder of its own, holding that key or learning it at
its first login, checks and applies through the console, exits, and its
script replaces exactly the changed files, with the modes they need, and
starts the new program. Failed attempts (a file whose digest or size is
wrong, a cut download, a bad, old or replayed signature, no key at all,
unsafe paths, a hub that is down or answers garbage) leave the installation
as it was and nothing staged. Staging happens in a new private folder of
the agent's data folder, never in folders someone made beforehand in a
shared temporary folder."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import socketserver
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from agent import BIN, Home, curl, free_port, register_console
from test_hub_server import HUB_BIN

TOOLS = os.environ.get("WENDARO_TOOLS") or os.path.join(os.path.dirname(__file__), "../../build/tools")
NEXT_BIN = os.path.join(TOOLS, "wendaro_next")
# The agents inherit it: files the script creates get the staged mode less this.
UMASK = os.umask(0)
os.umask(UMASK)


def tree(folder):
    """Every file below folder by relative path, with its bytes."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def staged(folder):
    """The staging folders the agent made in folder."""
    return sorted(n for n in os.listdir(folder) if n.startswith("VelkaroUpdate_"))


def minutes(unix_ms):
    """A signing time as the agent's messages show it."""
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(unix_ms / 1000))


def now_ms():
    return int(time.time() * 1000)


NO_KEY = "未配置发布公钥，无法验证更新：请登录账号中心，或在 config.json 中设置 hub_release_key"


def pids_running(exe):
    """Processes whose program is exe (by its resolved path)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) == exe:
                found.append(int(entry))
        except OSError:
            pass
    return found


class Installed:
    """A copy of the program in an install folder of its own, run with a
    private home and temporary folder and the hub settings in config.json;
    or, given program, one more agent run from that installed program."""

    def __init__(self, hub_url, release_key=None, program=None, tmp=None):
        self.home = Home()
        self.install = os.path.join(self.home.root, "Velkaro App")
        self.data = os.path.dirname(self.home.config)
        self.tmp = tmp or os.path.join(self.home.root, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        os.makedirs(self.install)
        self.exe = program or os.path.join(self.install, "wendaro")
        if not program:
            shutil.copy2(BIN, self.exe)
            write(os.path.join(self.install, "readme.txt"), b"read me\n")
            write(os.path.join(self.install, "plugins", "extra.dat"), b"old extra\n")
        config = {"token": "tok", "hub_url": hub_url}
        if release_key:
            config["hub_release_key"] = release_key
        write(self.home.config, json.dumps(config).encode())
        self.ui_port = free_port()
        self.listen_port = free_port()
        register_console(self.ui_port, self.home.config)
        self.proc = None

    def start(self):
        argv = [self.exe, "-config", self.home.config, "-listen", "127.0.0.1:%d" % self.listen_port,
                "-ui", "127.0.0.1:%d" % self.ui_port, "-no-tray"]
        env = self.home.env()
        env["TMPDIR"] = self.tmp
        self.stderr_path = os.path.join(self.home.root, "stderr.log")
        with open(self.stderr_path, "a") as err:
            self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=err,
                                         cwd=self.home.root)
        self.wait_status()
        return self

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def status(self):
        status, _, body = curl("http://127.0.0.1:%d/ui/status" % self.ui_port, timeout=10)
        return json.loads(body) if status == 200 else None

    def wait_status(self, version=None, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                st = self.status()
            except (ValueError, subprocess.TimeoutExpired):
                st = None
            if st and (version is None or st["app_version"] == version):
                return st
            time.sleep(0.1)
        raise AssertionError("no status%s:\n%s" % (" with " + version if version else "", self.stderr()))

    def console(self, path, method="GET", body=None):
        args = ["http://127.0.0.1:%d%s" % (self.ui_port, path)]
        if body is not None:
            args = ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)] + args
        if method == "POST":
            args = ["-X", "POST"] + args
        status, _, body = curl(*args, timeout=60)
        return status, json.loads(body)

    def config(self):
        with open(self.home.config) as f:
            return json.load(f)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=10)
        for pid in pids_running(self.exe):
            os.kill(pid, signal.SIGTERM)
        self.home.cleanup()


def hub_cmd(*args):
    out = subprocess.run([HUB_BIN] + list(args), capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


class RealHubUpdateTest(unittest.TestCase):
    """The hub signs what it publishes; agents hold its key."""

    @classmethod
    def setUpClass(cls):
        from test_hub_server import Hub
        cls.data = os.path.join(Home().root, "hub")
        os.makedirs(cls.data)
        cls.key = hub_cmd("keygen", "-data", cls.data).strip()
        # The release: the new program, one changed file, one unchanged, a
        # new executable, a new plain file, and a config.json that must never
        # be installed.
        cls.folder = os.path.join(os.path.dirname(cls.data), "release-1.0.2")
        os.makedirs(cls.folder)
        shutil.copy2(NEXT_BIN, os.path.join(cls.folder, "wendaro"))
        write(os.path.join(cls.folder, "readme.txt"), b"read me\n")
        write(os.path.join(cls.folder, "plugins", "extra.dat"), b"new extra, longer\n")
        write(os.path.join(cls.folder, "bin", "helper"), b"#!/bin/sh\necho helped\n")
        os.chmod(os.path.join(cls.folder, "bin", "helper"), 0o755)
        write(os.path.join(cls.folder, "docs", "new.txt"), b"new\n")
        os.chmod(os.path.join(cls.folder, "docs", "new.txt"), 0o644)
        write(os.path.join(cls.folder, "config.json"), b'{"token":"theirs"}')
        hub_cmd("release", "-data", cls.data, "-version", "1.0.2", "-build", "3", cls.folder)
        cls.hub = Hub(data=cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.hub.stop()
        shutil.rmtree(os.path.dirname(cls.data), ignore_errors=True)

    def installed(self, key):
        inst = Installed(self.hub.base, key)
        self.addCleanup(inst.stop)
        return inst.start()

    def test_check_apply_and_restart_as_the_new_release(self):
        inst = self.installed(self.key)
        before = tree(inst.install)
        status, check = inst.console("/ui/update/check")
        self.assertEqual(status, 200, check)
        self.assertTrue(check["has_update"])
        self.assertTrue(check["is_incremental"])
        self.assertEqual(check["current_version"], "1.0.1")
        self.assertEqual(check["latest"]["version"], "1.0.2")
        self.assertEqual(check["latest"]["build"], 3)
        self.assertEqual(sorted(f["path"] for f in check["delta_files"]),
                         ["bin/helper", "docs/new.txt", "plugins/extra.dat", "wendaro"])
        self.assertEqual(check["delta_count"], 4)
        # The hub lists the modes of executables only.
        modes = {f["path"]: f.get("mode") for f in check["delta_files"]}
        self.assertEqual(modes, {"bin/helper": 0o755, "docs/new.txt": None, "plugins/extra.dat": None,
                                 "wendaro": mode(NEXT_BIN)})

        status, applied = inst.console("/ui/update/apply", "POST")
        self.assertEqual(status, 200, applied)
        self.assertEqual(applied["downloaded_files"], 4)
        self.assertEqual(applied["message"], "已完成增量下载，软件将在数秒内自动重启升级")
        # The old program leaves by itself, shortly after its reply.
        self.assertEqual(inst.proc.wait(timeout=10), 0)
        self.assertIn("更新文件已就绪，wendaro 即将退出以便热替换", inst.stderr())

        st = inst.wait_status("1.0.2", timeout=30)
        self.assertEqual(st["app_build"], 3)
        status, _, _ = curl("-H", "X-Sync-Token: tok", "http://127.0.0.1:%d/api/health" % inst.listen_port)
        self.assertEqual(status, 200)
        after = tree(inst.install)
        with open(NEXT_BIN, "rb") as f:
            self.assertEqual(after["wendaro"], f.read())
        self.assertEqual(after["plugins/extra.dat"], b"new extra, longer\n")
        self.assertEqual(after["bin/helper"], b"#!/bin/sh\necho helped\n")
        self.assertEqual(after["docs/new.txt"], b"new\n")
        for name in set(before) - {"wendaro", "plugins/extra.dat"}:
            self.assertEqual(after[name], before[name], name)
        self.assertNotIn("config.json", after)
        self.assertTrue(os.access(inst.exe, os.X_OK))
        # New files: the executable stays one, the plain file stays plain.
        self.assertEqual(mode(os.path.join(inst.install, "bin", "helper")), 0o755 & ~UMASK)
        self.assertEqual(mode(os.path.join(inst.install, "docs", "new.txt")), 0o644 & ~UMASK)
        out = subprocess.run([os.path.join(inst.install, "bin", "helper")], capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"helped\n")
        # The script removes the staging folder, and itself in it, after the
        # restart; the temporary folder was never used.
        deadline = time.time() + 5
        while staged(inst.data) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(staged(inst.data), [])
        self.assertEqual(os.listdir(inst.tmp), [])

    def test_a_program_in_use_is_recreated_executable(self):
        """A second agent runs the same installed program, so the script
        cannot write into it (text file busy) and creates it anew: the new
        program must come out executable for the restart to work."""
        inst = self.installed(self.key)
        other = Installed(self.hub.base, program=inst.exe)
        self.addCleanup(other.stop)
        other.start()
        inode = os.stat(inst.exe).st_ino

        status, applied = inst.console("/ui/update/apply", "POST")
        self.assertEqual(status, 200, applied)
        self.assertEqual(inst.proc.wait(timeout=10), 0)
        st = inst.wait_status("1.0.2", timeout=30)
        self.assertEqual(st["app_build"], 3)
        self.assertNotEqual(os.stat(inst.exe).st_ino, inode, "written in place, not recreated")
        self.assertEqual(mode(inst.exe), 0o755 & ~UMASK)
        with open(NEXT_BIN, "rb") as f, open(inst.exe, "rb") as g:
            self.assertEqual(g.read(), f.read())
        # The other agent goes on with the program it started with.
        self.assertIsNone(other.proc.poll())
        self.assertEqual(other.wait_status()["app_version"], "1.0.1")

    def test_bad_signature_changes_nothing(self):
        other = Home()
        self.addCleanup(other.cleanup)
        other_key = hub_cmd("keygen", "-data", other.root).strip()
        self.assertNotEqual(other_key, self.key)
        inst = self.installed(other_key)
        before = tree(inst.install)
        for path, method in (("/ui/update/check", "GET"), ("/ui/update/apply", "POST")):
            status, reply = inst.console(path, method)
            self.assertEqual(status, 502, reply)
            self.assertEqual(reply["error"], "更新清单签名校验失败: 更新清单签名无效")
        self.assertIsNone(inst.proc.poll())
        self.assertEqual(tree(inst.install), before)
        self.assertEqual(staged(inst.data), [])
        self.assertEqual(os.listdir(inst.tmp), [])

    def test_without_a_key_nothing_is_checked_or_installed(self):
        inst = self.installed(None)
        before = tree(inst.install)
        # The console's settings save does not set a key.
        status, reply = inst.console("/ui/config/update", "POST", {"hub_release_key": self.key})
        self.assertEqual(status, 200, reply)
        self.assertNotIn("hub_release_key", inst.config())
        for path, method in (("/ui/update/check", "GET"), ("/ui/update/apply", "POST")):
            self.assertEqual(inst.console(path, method), (502, {"ok": False, "error": NO_KEY}))
        self.assertIsNone(inst.proc.poll())
        self.assertEqual(tree(inst.install), before)
        self.assertEqual(staged(inst.data), [])

    def test_a_login_learns_the_key_and_then_updates(self):
        inst = self.installed(None)
        status, reply = inst.console("/ui/account/register", "POST", {
            "hub_url": self.hub.base, "username": "updater", "password": "secret-pw",
            "invite_code": self.hub.invite().strip()})
        self.assertEqual(status, 200, reply)
        self.assertEqual(inst.config()["hub_release_key"], self.key)
        status, check = inst.console("/ui/update/check")
        self.assertEqual(status, 200, check)
        self.assertEqual(check["delta_count"], 4)
        status, applied = inst.console("/ui/update/apply", "POST")
        self.assertEqual(status, 200, applied)
        self.assertEqual(inst.proc.wait(timeout=10), 0)
        self.assertEqual(inst.wait_status("1.0.2", timeout=30)["app_build"], 3)
        self.assertEqual(inst.config()["hub_release_key"], self.key)


def make_release_key(key_file):
    """An Ed25519 key made with openssl, as PKCS#8 PEM in key_file; returns
    its public key as the hub gives it: base64 of the 32 raw bytes."""
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key_file], check=True,
                   capture_output=True, timeout=30)
    der = subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True, timeout=30).stdout
    return base64.b64encode(der[-32:]).decode()


def sign(desktop, key_file, signed_at):
    """desktop signed as the hub signs it: "signed_at" set, then an Ed25519
    signature (openssl) over a fixed prefix and the object without
    "signature", compact with keys in byte order."""
    body = {k: v for k, v in desktop.items() if k != "signature"}
    body["signed_at"] = signed_at
    with tempfile.TemporaryDirectory() as work:
        msg, sig = os.path.join(work, "msg"), os.path.join(work, "sig")
        with open(msg, "wb") as f:
            f.write(b"velkaro-release-v1\n" + json.dumps(body, sort_keys=True, separators=(",", ":"),
                                                          ensure_ascii=False).encode())
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key_file, "-rawin", "-in", msg, "-out", sig],
                       check=True, capture_output=True, timeout=30)
        with open(sig, "rb") as f:
            body["signature"] = base64.b64encode(f.read()).decode()
    return body


class HostileHub:
    """A hub that publishes whatever the test sets, signed with a release key
    of its own: a manifest and files, some lying about their length, some
    held back until the test lets them go."""

    def __init__(self):
        self.routes = {}
        self.gates = {}
        self.data = tempfile.mkdtemp(prefix="wendaro-hostile-hub-")
        self.key_file = os.path.join(self.data, "release_key.pem")
        self.key = make_release_key(self.key_file)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                gate = outer.gates.get(self.path)
                if gate:
                    gate.wait(timeout=60)
                status, body, length = outer.routes.get(self.path, (404, b'{"error":"not found"}', None))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the agent stopped reading a file over its size

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def publish(self, files, served=None, fields=None, signed_at=None):
        """files: path -> bytes in the manifest; served: path -> (status,
        body, declared length) actually sent, by default the same bytes;
        fields: path -> keys of its entry to set, or to leave out with None;
        signed_at: the signing time, Unix milliseconds, by default now."""
        entries = []
        for p, b in files.items():
            entry = {"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest(), "url": ""}
            for key, value in (fields or {}).get(p, {}).items():
                if value is None:
                    entry.pop(key)
                else:
                    entry[key] = value
            entries.append(entry)
        desktop = sign({"version": "1.0.2", "build": 3, "files": entries}, self.key_file,
                       now_ms() if signed_at is None else signed_at)
        manifest = {"ok": True, "desktop": desktop}
        self.routes = {"/api/releases/latest": (200, json.dumps(manifest).encode(), None)}
        for p, b in files.items():
            self.routes["/downloads/desktop/" + p.replace(" ", "%20")] = (200, b, None)
        for p, reply in (served or {}).items():
            self.routes["/downloads/desktop/" + p] = reply

    def stop(self):
        for gate in self.gates.values():
            gate.set()
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.data, ignore_errors=True)


class HostileHubTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = HostileHub()
        cls.inst = Installed(cls.hub.base, cls.hub.key).start()

    @classmethod
    def tearDownClass(cls):
        cls.inst.stop()
        cls.hub.stop()

    def apply_fails(self, want_error):
        before = tree(self.inst.install)
        around = sorted(os.listdir(self.inst.home.root))
        status, reply = self.inst.console("/ui/update/apply", "POST")
        self.assertEqual(status, 502, reply)
        if callable(want_error):
            self.assertTrue(want_error(reply["error"]), reply["error"])
        else:
            self.assertEqual(reply["error"], want_error)
        self.assertIsNone(self.inst.proc.poll(), "the agent keeps running")
        self.assertEqual(tree(self.inst.install), before)
        self.assertEqual(staged(self.inst.data), [])
        self.assertEqual(os.listdir(self.inst.tmp), [])
        # Nothing was written beside the install folder either.
        self.assertEqual(sorted(os.listdir(self.inst.home.root)), around)

    def test_digest_mismatch(self):
        wrong = b"NEW program"
        self.hub.publish({"wendaro": b"new program", "plugins/extra.dat": b"x"},
                         {"wendaro": (200, wrong, None)})
        self.apply_fails("wendaro 校验失败（期望 %s，实际 %s）" % (
            hashlib.sha256(b"new program").hexdigest(), hashlib.sha256(wrong).hexdigest()))

    def test_truncated_download(self):
        self.hub.publish({"plugins/extra.dat": b"x", "wendaro": b"new program"},
                         {"wendaro": (200, b"new", 11)})
        self.apply_fails(lambda e: e.startswith("下载 wendaro 失败: "))

    def test_file_over_its_declared_size(self):
        self.hub.publish({"plugins/extra.dat": b"x", "wendaro": b"new program"},
                         {"wendaro": (200, b"new program" * 100000, None)})
        self.apply_fails("下载 wendaro 失败: 文件大小超出清单声明的 11 字节")

    def test_old_and_replayed_manifests_are_refused(self):
        """A hub held on an old release (or anyone replaying its manifest)
        gets nothing installed: a signature older than 14 days is refused,
        and so is one older than a manifest the agent has accepted."""
        files = {"plugins/extra.dat": b"x", "wendaro": b"new program"}
        old = now_ms() - 15 * 24 * 3600 * 1000
        self.hub.publish(files, signed_at=old)
        self.apply_fails("更新清单签名于 %s，已超过 14 天，可能是被截留的旧清单，已拒绝" % minutes(old))
        accepted = now_ms()
        self.hub.publish({"readme.txt": b"read me\n"}, signed_at=accepted)
        status, check = self.inst.console("/ui/update/check")
        self.assertEqual((status, check.get("delta_count")), (200, 0), check)
        earlier = accepted - 3600 * 1000
        self.hub.publish(files, signed_at=earlier)
        self.apply_fails("更新清单签名于 %s，早于已接受过的 %s，可能是重放的旧清单，已拒绝"
                         % (minutes(earlier), minutes(accepted)))

    def test_folders_made_beforehand_in_a_shared_temporary_folder_are_not_used(self):
        """Staging used to take the first free name of a predictable series
        in the temporary folder, or its last name whoever made it: another
        user who made them all beforehand had the update staged in folders
        of theirs. Now the agent stages in a new folder of its own data
        folder, which only it can enter, and those folders stay empty."""
        shared = tempfile.mkdtemp(prefix="wendaro-shared-tmp-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o1777)
        now = int(time.time())
        planted = []
        for t in range(now, now + 30):
            base = os.path.join(shared, "VelkaroUpdate_%d" % t)
            planted += [base] + ["%s_%d" % (base, n) for n in range(1, 100)]
        # Another user's folders where this test may act as one (root).
        as_other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        subprocess.run(as_other + ["mkdir", "-m", "777"] + planted, check=True, timeout=60)
        inst = Installed(self.hub.base, self.hub.key, tmp=shared).start()
        self.addCleanup(inst.stop)
        self.hub.publish({"plugins/extra.dat": b"new extra\n", "docs/new.txt": b"new\n"})
        gate = self.hub.gates["/downloads/desktop/plugins/extra.dat"] = threading.Event()
        self.addCleanup(self.hub.gates.clear)
        result = {}
        applying = threading.Thread(target=lambda: result.update(reply=inst.console("/ui/update/apply", "POST")))
        applying.start()
        try:
            # While a download is held: one new staging folder, private to the
            # agent, in its data folder.
            deadline = time.time() + 20
            while not staged(inst.data) and time.time() < deadline:
                time.sleep(0.05)
            folders = staged(inst.data)
            self.assertEqual(len(folders), 1, os.listdir(inst.data))
            st = os.stat(os.path.join(inst.data, folders[0]))
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o700, os.geteuid()))
        finally:
            gate.set()
            applying.join(timeout=60)
        self.assertEqual(result["reply"][0], 200, result)
        self.assertEqual(inst.proc.wait(timeout=10), 0)
        inst.wait_status(timeout=30)
        self.assertEqual(tree(inst.install)["plugins/extra.dat"], b"new extra\n")
        self.assertEqual([p for p in planted if os.listdir(p)], [])
        self.assertEqual(sorted(os.listdir(shared)), sorted(os.path.basename(p) for p in planted))

    def test_entries_without_a_size_install(self):
        """The digest decides: an entry that gives no size, or 0, installs."""
        inst = Installed(self.hub.base, self.hub.key).start()
        self.addCleanup(inst.stop)
        self.hub.publish({"plugins/extra.dat": b"new extra\n", "docs/new.txt": b"new\n"},
                         fields={"plugins/extra.dat": {"size": None}, "docs/new.txt": {"size": 0}})
        status, reply = inst.console("/ui/update/apply", "POST")
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["downloaded_files"], 2)
        self.assertEqual(inst.proc.wait(timeout=10), 0)
        inst.wait_status(timeout=30)  # the same program, started again by the script
        after = tree(inst.install)
        self.assertEqual(after["plugins/extra.dat"], b"new extra\n")
        self.assertEqual(after["docs/new.txt"], b"new\n")

    def test_unsafe_manifest_paths_are_dropped(self):
        self.hub.publish({"../../escape.txt": b"evil", "/tmp/abs.txt": b"evil", "C:x.txt": b"evil",
                          "a\\b.txt": b"evil", "readme.txt": b"read me\n"})
        status, check = self.inst.console("/ui/update/check")
        self.assertEqual(status, 200, check)
        self.assertEqual(check["delta_files"], [])
        self.assertEqual(check["message"], "文件校验一致，无需下载")
        for bad in ("../../escape.txt", "/tmp/abs.txt"):
            self.assertIn("更新清单中的路径不安全，已忽略: \"%s\"" % bad, self.inst.stderr())
        status, reply = self.inst.console("/ui/update/apply", "POST")
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["downloaded_files"], 0)
        self.assertIsNone(self.inst.proc.poll())
        self.assertEqual(os.listdir(self.inst.tmp), [])
        self.assertFalse(os.path.exists(os.path.join(self.inst.home.root, "escape.txt")))

    def test_garbage_manifest(self):
        self.hub.routes = {"/api/releases/latest": (200, b"<html>not json</html>", None)}
        status, reply = self.inst.console("/ui/update/check")
        self.assertEqual(status, 502)
        self.assertTrue(reply["error"].startswith("解析更新清单失败: "), reply)
        self.hub.routes = {"/api/releases/latest": (503, b'{"error":"maintenance"}', None)}
        self.apply_fails("检查更新失败: maintenance")

    def test_hub_down(self):
        inst = Installed("http://127.0.0.1:%d" % free_port(), self.hub.key).start()
        self.addCleanup(inst.stop)
        status, reply = inst.console("/ui/update/check")
        self.assertEqual(status, 502)
        self.assertTrue(reply["error"].startswith("连接 Hub 检查更新失败: "), reply)

    def test_methods(self):
        self.assertEqual(self.inst.console("/ui/update/check", "POST"),
                         (405, {"ok": False, "error": "该接口仅支持 GET 请求"}))
        self.assertEqual(self.inst.console("/ui/update/apply"),
                         (405, {"ok": False, "error": "该接口仅支持 POST 请求"}))


if __name__ == "__main__":
    unittest.main()
