"""Command execution, program launch and quick apps against a real agent.

Launches go to stand-in programs on the agent's PATH (xdg-open, a terminal)
that record their arguments, one per line, so that no real desktop program
starts.
"""
import json
import os
import time
import unittest

from agent import Agent, Home, curl

RECORDER = """#!/bin/sh
{ echo "$(basename "$0")"; for a in "$@"; do echo "$a"; done; echo "--"; } >> "%s"
"""


def pid_alive(pid):
    """A live process; a zombie waiting for its parent counts as gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class RemoteExecTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.launch_log = os.path.join(cls.home.root, "launch.log")
        for name in ("xdg-open", "x-terminal-emulator", "recorder"):
            path = os.path.join(cls.home.bin, name)
            with open(path, "w") as f:
                f.write(RECORDER % cls.launch_log)
            os.chmod(path, 0o755)
        cls.data_dir = os.path.dirname(cls.home.config)
        cls.agent = Agent(cls.home).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()

    def api(self, path, body=None, method=None, raw=None):
        args = [self.agent.base + path, "-H", "X-Sync-Token: tok"]
        if method:
            args += ["-X", method]
        if body is not None or raw is not None:
            data = raw if raw is not None else json.dumps(body)
            args += ["-H", "Content-Type: application/json", "--data-binary", data]
        return curl(*args, timeout=60)

    def call(self, path, body, want_status=200):
        status, head, data = self.api(path, body)
        self.assertEqual(status, want_status, data)
        self.assertIn("application/json", head.lower())
        return json.loads(data)

    def exec(self, command, **extra):
        return self.call("/api/exec", dict(command=command, **extra))

    def launched(self, count, timeout=10):
        """The argument lists of the first `count` recorded launches."""
        deadline = time.time() + timeout
        while True:
            text = ""
            if os.path.exists(self.launch_log):
                with open(self.launch_log) as f:
                    text = f.read()
            runs = [r.strip("\n").split("\n") for r in text.split("--\n") if r.strip("\n")]
            if len(runs) >= count or time.time() > deadline:
                return runs
            time.sleep(0.05)

    # ------------------------------------------------------------ exec

    def test_exec_shells_output_and_exit_codes(self):
        reply = self.exec("  printf 'hi\\n'; printf oops >&2  ", shell="CMD ")
        self.assertEqual(reply["ok"], True)
        self.assertEqual(reply["stdout"], "hi\n")
        self.assertEqual(reply["stderr"], "oops")
        self.assertEqual(reply["exit_code"], 0)
        self.assertEqual(reply["cwd"], os.getcwd())  # the agent's own directory
        self.assertNotIn("error", reply)
        self.assertIsInstance(reply["elapsed_ms"], int)
        # Keys in ascending order, like every reply map.
        self.assertEqual(list(reply), sorted(reply))

        # No shell given: powershell, which is /bin/sh without pwsh here.
        self.assertEqual(self.exec("echo $0")["stdout"], "/bin/sh\n")

        reply = self.exec("echo out; exit 3", shell="cmd", timeout_sec=0)
        self.assertEqual((reply["ok"], reply["exit_code"], reply["stdout"]), (False, 3, "out\n"))
        self.assertNotIn("error", reply)

        folder = os.path.join(self.home.root, "work dir")
        os.makedirs(folder, exist_ok=True)
        reply = self.exec("pwd", cwd="  %s  " % folder)
        self.assertEqual((reply["stdout"], reply["cwd"]), (folder + "\n", folder))

        missing = os.path.join(self.home.root, "no-such-dir")
        reply = self.exec("echo never", shell="cmd", cwd=missing)
        self.assertEqual(reply, {"cwd": missing, "elapsed_ms": reply["elapsed_ms"], "exit_code": 1, "ok": False,
                                 "stderr": "", "stdout": ""})

        # Bytes that are not UTF-8 come back replaced.
        reply = self.exec("printf 'a\\377b'")
        self.assertEqual(reply["stdout"], "a\ufffdb")

    def test_exec_refusals(self):
        cases = [
            ({"command": "echo x", "shell": "bash"}, None, None, 400, "shell 仅支持 powershell 或 cmd"),
            ({"command": "  \t "}, None, None, 400, "缺少 command"),
            (None, "{not json", None, 400, None),
            (None, None, "GET", 405, "POST required"),
            (None, "[]", None, 400, None),
        ]
        for body, raw, method, want, text in cases:
            with self.subTest(body=body, raw=raw, method=method):
                status, _, data = self.api("/api/exec", body, method=method, raw=raw)
                self.assertEqual(status, want, data)
                reply = json.loads(data)
                self.assertEqual(reply["ok"], False)
                if text:
                    self.assertEqual(reply, {"error": text, "ok": False})
                else:
                    self.assertTrue(reply["error"].startswith("invalid json: "), reply)
        status, _, _ = self.api("/api/exec", {"command": "echo x"}, method="PUT")
        self.assertEqual(status, 405)

    def test_exec_output_budget(self):
        reply = self.exec("head -c 2097152 /dev/zero | tr '\\0' a; echo late >&2; exit 0", shell="cmd")
        self.assertEqual(reply["ok"], True)
        self.assertEqual(len(reply["stdout"]), 1048576)
        self.assertEqual(set(reply["stdout"]), {"a"})
        self.assertEqual(reply["stderr"], "")

    def test_exec_timeout_kills_the_tree(self):
        pid_file = os.path.join(self.home.root, "grandchild.pid")
        started = time.time()
        reply = self.exec("echo before; sleep 30 & echo $! > '%s'; sleep 30" % pid_file, shell="cmd", timeout_sec=1)
        took = time.time() - started
        self.assertEqual(reply["ok"], False)
        self.assertEqual(reply["error"], "命令执行超时 (1s)")
        self.assertEqual(reply["exit_code"], -1)
        self.assertEqual(reply["stdout"], "before\n")
        self.assertGreaterEqual(reply["elapsed_ms"], 1000)
        self.assertLess(took, 10)
        with open(pid_file) as f:
            pid = int(f.read())
        deadline = time.time() + 5
        while pid_alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertFalse(pid_alive(pid), "grandchild %d survived the time-out" % pid)

    # ------------------------------------------------------------ launch

    def test_launch_targets(self):
        if os.path.exists(self.launch_log):
            os.remove(self.launch_log)
        desktop = os.path.join(self.home.root, "Desktop")
        os.makedirs(desktop, exist_ok=True)
        folder = os.path.join(self.home.root, "a folder")
        os.makedirs(folder, exist_ok=True)
        doc = os.path.join(self.home.root, "notes.txt")
        with open(doc, "w") as f:
            f.write("x")
        cases = [
            ({"target": " HTTPS://Example.com/x?a=1 ", "args": ["ignored"]}, "打开网页: HTTPS://Example.com/x?a=1",
             ["xdg-open", "HTTPS://Example.com/x?a=1"]),
            ({"target": folder}, "打开目录: " + folder, ["xdg-open", folder]),
            ({"target": "__desktop__"}, "打开目录: " + desktop, ["xdg-open", desktop]),
            ({"target": doc, "args": ["ignored"]}, "打开: " + doc, ["xdg-open", doc]),
            ({"target": "C:\\Windows\\System32\\cmd.exe", "args": ["-e", "a b"]}, "启动系统程序: cmd.exe",
             ["x-terminal-emulator", "-e", "a b"]),
            ({"target": "recorder", "args": ["one", "two three"]}, "启动程序: recorder",
             ["recorder", "one", "two three"]),
        ]
        for i, (body, summary, recorded) in enumerate(cases):
            with self.subTest(target=body["target"]):
                reply = self.call("/api/launch", body)
                self.assertEqual(list(reply), ["ok", "pid", "summary"])
                self.assertEqual(reply["ok"], True)
                self.assertEqual(reply["summary"], summary)
                self.assertGreater(reply["pid"], 0)
                runs = self.launched(i + 1)
                self.assertEqual(len(runs), i + 1, runs)
                self.assertEqual(runs[i], recorded)

    def test_launch_refusals(self):
        missing = os.path.join(self.home.root, "missing.exe")
        cases = [
            ({"target": missing}, None, 400, "找不到目标程序或路径: " + missing),
            ({"target": "  "}, None, 400, "缺少 target"),
            ({}, None, 400, "缺少 target"),
            ({"target": "http://bad host/"}, None, 400,
             '无效的网址: parse "http://bad host/": invalid character " " in host name'),
            ({"target": "http://h:8o/"}, None, 400, '无效的网址: parse "http://h:8o/": invalid port ":8o" after host'),
        ]
        for body, raw, want, text in cases:
            with self.subTest(body=body):
                self.assertEqual(self.call("/api/launch", body, want), {"error": text, "ok": False})
        status, _, data = self.api("/api/launch", raw='{"target":')
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(data)["error"].startswith("invalid json: "))
        status, _, data = self.api("/api/launch", method="GET")
        self.assertEqual((status, json.loads(data)), (405, {"error": "POST required", "ok": False}))

    # ------------------------------------------------------------ quick apps

    def test_quick_apps(self):
        status, _, data = self.api("/api/quick-apps")
        self.assertEqual(status, 200)
        reply = json.loads(data)
        self.assertEqual(reply["ok"], True)
        seeded = [
            {"id": "app-desktop", "name": "打开远端桌面", "icon": "\U0001F5A5\uFE0F", "target": "__desktop__", "args": None},
            {"id": "app-explorer", "name": "资源管理器", "icon": "\U0001F4C1", "target": "explorer.exe", "args": None},
            {"id": "app-taskmgr", "name": "任务管理器", "icon": "\u2699\uFE0F", "target": "taskmgr.exe", "args": None},
            {"id": "app-cmd", "name": "CMD 命令行", "icon": "\u2328\uFE0F", "target": "cmd.exe", "args": None},
            {"id": "app-powershell", "name": "PowerShell", "icon": "\U0001F4A0", "target": "powershell.exe",
             "args": None},
            {"id": "app-edge", "name": "Edge 浏览器", "icon": "\U0001F310", "target": "msedge.exe", "args": None},
        ]
        self.assertEqual(reply["apps"], seeded)
        with open(os.path.join(self.data_dir, "quick_apps.json")) as f:
            self.assertEqual(json.load(f), seeded)
        status, _, data = self.api("/api/quick-apps", method="POST")
        self.assertEqual((status, json.loads(data)), (405, {"error": "GET required", "ok": False}))

        desktop = os.path.join(self.home.root, "Desktop")
        os.makedirs(desktop, exist_ok=True)
        reply = self.call("/api/quick-apps/run", {"id": " app-desktop "})
        self.assertEqual(reply["summary"], "打开目录: " + desktop)
        self.assertGreater(reply["pid"], 0)

        self.assertEqual(self.call("/api/quick-apps/run", {"id": "app-nope "}, 404),
                         {"error": "快捷应用不存在: app-nope ", "ok": False})
        status, _, data = self.api("/api/quick-apps/run", raw="nope")
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(data)["error"].startswith("invalid json: "))
        status, _, _ = self.api("/api/quick-apps/run", method="GET")
        self.assertEqual(status, 405)


if __name__ == "__main__":
    unittest.main()
