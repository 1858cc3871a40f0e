#!/usr/bin/env python3
"""The Windows self-update under Wine: wendaro.exe, installed in a folder of
its own, stages and verifies a release that a Linux wendaro-hub publishes.
The staging folder is a new folder with a random name in the user's own
temporary folder, and the script is written into it. Wine has no working
PowerShell: either powershell.exe is missing, and the apply fails at
starting the script, leaving no staging folder behind; or Wine's stand-in
starts and does nothing, and the agent answers, exits and leaves the
verified files staged with the script, which never runs. Either way the
installation stays untouched.

Usage: wine_update.py <wendaro.exe>   (run by ctest as wine.update)
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent import curl, free_port, register_console  # noqa: E402
from test_hub_server import HUB_BIN, Hub  # noqa: E402
from test_update import tree  # noqa: E402
from wine_agent import assert_heap_clean, start_under_wine, stop_under_wine, wait_answering, windows_path  # noqa: E402

EXE = None


def wine_prefix():
    return os.environ.get("WENDARO_WINEPREFIX") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ["HOME"], ".cache"), "wendaro-wine")


def staged_leftovers():
    """Staging folders (and any apply script outside one) in the Wine
    prefix's temporary folders."""
    prefix = wine_prefix()
    roots = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "Temp"))
    roots += glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp"))
    roots += [os.path.join(prefix, "drive_c", "windows", "temp")]
    found = set()
    for root in roots:
        if os.path.isdir(root):
            for name in os.listdir(root):
                if name.startswith(("VelkaroUpdate_", "velkaro_apply_update_")):
                    found.add(os.path.join(root, name))
    return found


class WineUpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="wendaro-wine-update-")
        data = os.path.join(cls.root, "hub")
        os.makedirs(data)
        out = subprocess.run([HUB_BIN, "keygen", "-data", data], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        key = out.stdout.strip()
        release = os.path.join(cls.root, "release")
        os.makedirs(os.path.join(release, "lib"))
        with open(os.path.join(release, "wendaro.exe"), "wb") as f:
            f.write(b"MZ the next release")
        with open(os.path.join(release, "lib", "new.dll"), "wb") as f:
            f.write(b"a new library")
        out = subprocess.run([HUB_BIN, "release", "-data", data, "-version", "1.0.2", "-build", "3", release],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        cls.hub = Hub(data=data)

        cls.install = os.path.join(cls.root, "Bob's Apps")
        os.makedirs(cls.install)
        shutil.copy2(EXE, os.path.join(cls.install, "wendaro.exe"))
        config = os.path.join(cls.root, "config.json")
        with open(config, "w") as f:
            json.dump({"token": "tok", "hub_url": cls.hub.base, "hub_release_key": key}, f)
        cls.before_leftovers = staged_leftovers()
        cls.port, cls.ui = free_port(), free_port()
        register_console(cls.ui, config)
        cls.log = open(os.path.join(cls.root, "wine.log"), "w")
        cls.proc = start_under_wine(os.path.join(cls.install, "wendaro.exe"), config, cls.port, cls.ui, cls.log)
        wait_answering(cls.proc, "http://127.0.0.1:%d/ui/status" % cls.ui)

    @classmethod
    def tearDownClass(cls):
        stop_under_wine(cls.proc)
        cls.log.close()
        cls.hub.stop()
        try:
            assert_heap_clean(cls.log.name)
        finally:
            shutil.rmtree(cls.root, ignore_errors=True)

    def console(self, path, *args):
        status, _, body = curl(*args, "http://127.0.0.1:%d%s" % (self.ui, path), timeout=120)
        return status, json.loads(body)

    def test_stages_verifies_and_leaves_the_installation_alone(self):
        status, check = self.console("/ui/update/check")
        self.assertEqual(status, 200, check)
        self.assertEqual(sorted(f["path"] for f in check["delta_files"]), ["lib/new.dll", "wendaro.exe"])
        before = tree(self.install)
        status, reply = self.console("/ui/update/apply", "-X", "POST")
        if status == 502:
            # No powershell.exe at all.
            self.assertTrue(reply["error"].startswith("启动更新脚本失败: "), reply)
            self.assertIsNone(self.proc.poll(), "the agent keeps running")
            self.assertEqual(staged_leftovers() - self.before_leftovers, set())
        else:
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["downloaded_files"], 2)
            self.assertEqual(self.proc.wait(timeout=60), 0, "the agent exits for the script")
            left = sorted(staged_leftovers() - self.before_leftovers, key=os.path.basename)
            self.addCleanup(lambda: [shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else os.remove(p)
                                     for p in left])
            self.assertEqual(len(left), 1, left)
            self.assertTrue(os.path.isdir(left[0]), left)
            self.assertRegex(os.path.basename(left[0]), r"^VelkaroUpdate_[0-9a-f]{16}$")
            staged = tree(left[0])
            scripts = [name for name in staged if name.startswith("velkaro_apply_update_")]
            self.assertEqual(len(scripts), 1, sorted(staged))
            script = staged.pop(scripts[0])
            self.assertEqual(staged, {os.path.join("lib", "new.dll"): b"a new library",
                                      "wendaro.exe": b"MZ the next release"})
            self.assertTrue(script.startswith(b"\xef\xbb\xbf# Velkaro"), script[:40])
            self.assertIn(b"\n$files = @('lib/new.dll','wendaro.exe')\n", script)
            self.assertIn(("$install = '%s'" % windows_path(self.install).replace("'", "''")).encode(), script)
        self.assertEqual(tree(self.install), before)

if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    if not os.path.isfile(EXE):
        sys.exit("no such file: %s (build the mingw tree first)" % EXE)
    unittest.main()
