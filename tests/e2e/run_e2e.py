#!/usr/bin/env python3
"""Runs the console's browser tests against real processes on loopback.

Starts a wendaro-hub and two agents with headless desktops in private homes
(through tests/integration/agent.py): agent A, whose console the browser
drives, and agent B, the device A controls. Each knows the other as its
active device, so clipboard pushes travel both ways. Then runs the Node tests
in this folder one file at a time, handing them the addresses and folders
through environment variables (see lib.mjs), and stops everything.

A missing tool (node, Chromium, playwright-core, the programs under test)
fails the run; it never skips.

Usage: run_e2e.py [test file ...]   (default: every *.test.mjs here)
Environment: WENDARO_BIN, WENDARO_HUB_BIN, WENDARO_TOOLS as for the
integration tests; WENDARO_E2E_ARTIFACTS for screenshots (default
build/e2e-artifacts).
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))

from agent import Agent, Home  # noqa: E402
from test_hub_server import Hub  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
TOKEN = "tok"
# Small enough to keep the stream cheap, wide enough to check pointer maths.
PEER_SCREEN = "1280x720"


def require(ok, what):
    if not ok:
        sys.exit("e2e: missing " + what + " (run scripts/deps and build the tree)")


def console_post(agent, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (agent.ui_port, path), data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", "X-Console-Key": agent.console_key},
                                 method="POST")
    with urllib.request.urlopen(req, timeout=20) as resp:
        reply = json.loads(resp.read())
    if not reply.get("ok"):
        raise RuntimeError("%s: %s" % (path, reply))
    return reply


def add_device(agent, name, other):
    """Makes `other` the active device of `agent`."""
    saved = console_post(agent, "/ui/devices/save",
                         {"name": name, "addr": "127.0.0.1:%d" % other.listen_port, "token": TOKEN})
    device_id = saved["device"]["id"]
    console_post(agent, "/ui/devices/select", {"id": device_id})
    return device_id


def main():
    files = [os.path.abspath(f) for f in sys.argv[1:]] or sorted(glob.glob(os.path.join(HERE, "*.test.mjs")))
    tools = os.environ.get("WENDARO_TOOLS") or os.path.join(TOP, "build", "tools")
    clip_tool = os.path.join(tools, "clip_tool")
    node = shutil.which("node")
    require(node, "node")
    require(os.access(CHROMIUM, os.X_OK), CHROMIUM)
    require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")), "tests/e2e/node_modules/playwright-core")
    require(os.access(clip_tool, os.X_OK), clip_tool)
    artifacts = os.environ.get("WENDARO_E2E_ARTIFACTS") or os.path.join(TOP, "build", "e2e-artifacts")
    os.makedirs(artifacts, exist_ok=True)

    hub = Hub()
    home_a, home_b = Home(), Home()
    agents = []
    try:
        a = Agent(home_a)
        agents.append(a)
        b = Agent(home_b, extra_env={"WENDARO_HEADLESS_SCREEN": PEER_SCREEN})
        agents.append(b)
        a.wait_ready()
        b.wait_ready()
        peer_id = add_device(a, "e2e-peer", b)
        add_device(b, "e2e-controller", a)
        env = dict(os.environ)
        env.update({
            "WENDARO_CONSOLE_URL": "http://127.0.0.1:%d" % a.ui_port,
            "WENDARO_CONSOLE_KEY": a.console_key,
            "WENDARO_E2E_LOCAL_ROOT": home_a.root,
            "WENDARO_E2E_PEER_ROOT": home_b.root,
            "WENDARO_E2E_PEER_ID": peer_id,
            "WENDARO_E2E_PEER_PID": str(b.proc.pid),
            "WENDARO_E2E_PEER_NAME": "e2e-peer",
            "WENDARO_E2E_PEER_ADDR": "127.0.0.1:%d" % b.listen_port,
            "WENDARO_E2E_PEER_SCREEN": PEER_SCREEN,
            "WENDARO_E2E_HUB_URL": hub.base,
            "WENDARO_E2E_HUB_INVITE": hub.invite().strip(),
            "WENDARO_E2E_CLIP_TOOL": clip_tool,
            "WENDARO_E2E_ARTIFACTS": artifacts,
        })
        print("e2e: console %s, screenshots in %s" % (env["WENDARO_CONSOLE_URL"], artifacts), flush=True)
        # One file at a time: the files share the two agents.
        # A file that hangs fails alone, after five minutes (a loaded machine
        # slows the browser several times over).
        rc = subprocess.run([node, "--test", "--test-concurrency=1", "--test-timeout=300000",
                             "--test-reporter=tap"] + files, cwd=HERE, env=env, timeout=1100).returncode
        if rc != 0:
            for agent in agents:
                print("---- agent %d stderr (tail)\n%s" % (agent.listen_port, agent.stderr()[-4000:]), flush=True)
        return rc
    finally:
        for agent in agents:
            agent.stop()
        hub.stop()
        for home in (home_a, home_b):
            home.cleanup()
        shutil.rmtree(hub.data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
