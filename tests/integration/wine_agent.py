#!/usr/bin/env python3
"""The Windows agent end to end: wendaro.exe under Wine (scripts/wine-run),
driven over its peer API with curl: health, a cmd command, a launch, a GDI
screen frame decoded by djpeg, injected input and the quick app catalogue.

Usage: wine_agent.py <wendaro.exe>   (run by ctest as wine.agent)
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent import curl, free_port  # noqa: E402

EXE = None
WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-run")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def start_under_wine(exe, config, port, ui, log, *args):
    """exe under wine-run with its peer API and console on loopback, in a
    session of its own so that stop_under_wine ends the whole Wine tree.
    Wine's heap checks are on: assert_heap_clean tells what they found."""
    return subprocess.Popen(
        [WINE_RUN, "--heap-check", exe, "-config", windows_path(config), "-listen", "127.0.0.1:%d" % port,
         "-ui", "127.0.0.1:%d" % ui, "-no-tray", *args],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)


def wait_answering(proc, *curl_args, timeout=120):
    """Waits until curl with curl_args gets a 200 from the agent that proc
    runs; the first run may create the Wine prefix, hence the long wait."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("wine-run exited with %s" % proc.returncode)
        status, _, _ = curl(*curl_args)
        if status == 200:
            return
        time.sleep(0.5)
    raise AssertionError("the agent never answered under Wine")


def assert_heap_clean(log_path):
    """Fails with the lines of Wine's heap checks in a run's log, if any:
    each is a block freed twice, or a pointer read back from freed memory."""
    with open(log_path, errors="replace") as f:
        reports = [line.rstrip() for line in f if ":warn:heap:" in line]
    if reports:
        raise AssertionError("Wine's heap checks found invalid use of the heap:\n" + "\n".join(reports))


def stop_under_wine(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)  # wine-run stops its wineserver and Xvfb
        proc.wait(timeout=60)


class WineAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="wendaro-wine-agent-")
        cls.port, ui = free_port(), free_port()
        cls.base = "http://127.0.0.1:%d" % cls.port
        cls.log = open(os.path.join(cls.root, "wine.log"), "w")
        cls.proc = start_under_wine(EXE, os.path.join(cls.root, "config.json"), cls.port, ui, cls.log, "-token", "tok")
        wait_answering(cls.proc, "-H", "X-Sync-Token: tok", cls.base + "/api/health")

    @classmethod
    def tearDownClass(cls):
        stop_under_wine(cls.proc)
        cls.log.close()
        try:
            assert_heap_clean(cls.log.name)
        finally:
            shutil.rmtree(cls.root, ignore_errors=True)

    def api(self, *args):
        return curl("-H", "X-Sync-Token: tok", *args)

    def test_health_reports_windows(self):
        status, _, body = self.api(self.base + "/api/health")
        self.assertEqual(status, 200)
        health = json.loads(body)
        self.assertEqual(health["os"], "windows")
        self.assertGreater(health["screen_w"], 0)

    def test_cmd_command(self):
        status, _, body = self.api("-X", "POST", "--data-binary",
                                   json.dumps({"shell": "CMD", "command": 'echo "a b" & exit /b 3'}),
                                   self.base + "/api/exec")
        self.assertEqual(status, 200)
        reply = json.loads(body)
        self.assertEqual(reply["exit_code"], 3)
        self.assertFalse(reply["ok"])
        self.assertEqual(reply["stdout"].strip(), '"a b"')

    def test_screen_frame_is_a_real_capture(self):
        status, head, body = self.api(self.base + "/api/screen/frame?w=800")
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: image/jpeg", head)
        source = [l.split(": ")[1] for l in head.splitlines() if l.startswith("X-Screen-Source")][0]
        frame = [l.split(": ")[1] for l in head.splitlines() if l.startswith("X-Screen-Frame")][0]
        sw, sh = map(int, source.split("x"))
        self.assertEqual(frame, "800x%d" % round(sh * 800 / sw))
        out = subprocess.run(["djpeg", "-pnm"], input=body, capture_output=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith(b"P6\n800 "))

    def test_input_is_injected(self):
        status, _, body = self.api("-X", "POST", "--data-binary", '{"type":"move","x":0.5,"y":0.5}',
                                   self.base + "/api/input")
        self.assertEqual((status, json.loads(body)), (200, {"ok": True}))
        status, _, body = self.api("-X", "POST", "--data-binary", '{"type":"key","key":"nosuchkey"}',
                                   self.base + "/api/input")
        self.assertEqual(status, 400)

    def test_launch_starts_a_system_program(self):
        status, _, body = self.api("-X", "POST", "--data-binary",
                                   json.dumps({"target": "C:\\Windows\\System32\\CMD.EXE", "args": ["/c", "exit"]}),
                                   self.base + "/api/launch")
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["summary"], "启动系统程序: cmd.exe")
        self.assertGreater(reply["pid"], 0)
        status, _, body = self.api("-X", "POST", "--data-binary", json.dumps({"target": "C:\\no\\such.exe"}),
                                   self.base + "/api/launch")
        self.assertEqual((status, json.loads(body)["error"]), (400, "找不到目标程序或路径: C:\\no\\such.exe"))

    def test_quick_apps_are_seeded(self):
        status, _, body = self.api(self.base + "/api/quick-apps")
        self.assertEqual(status, 200)
        ids = [a["id"] for a in json.loads(body)["apps"]]
        self.assertEqual(ids, ["app-desktop", "app-explorer", "app-taskmgr", "app-cmd", "app-powershell", "app-edge"])


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    if not os.path.isfile(EXE):
        sys.exit("no such file: %s (build the mingw tree first)" % EXE)
    unittest.main(verbosity=2)
