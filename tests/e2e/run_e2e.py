#!/usr/bin/env python3
"""Runs the console's browser tests against real processes on loopback.

Starts a wendaro-hub and two agents with headless desktops in private homes
(through tests/integration/agent.py): agent A, whose console the browser
drives, and agent B, the device A controls. Each knows the other as its
active device, so clipboard pushes travel both ways. Then runs the Node tests
in this folder one file at a time, handing them the addresses and folders
through environment variables (see lib.mjs), and stops everything. A loopback
control port lets a test stop B and start it again (PeerControl).

A missing tool (node, Chromium, playwright-core, the programs under test)
fails the run; it never skips.

Usage: run_e2e.py [test file ...]   (default: every *.test.mjs here)
Environment: WENDARO_BIN, WENDARO_HUB_BIN, WENDARO_TOOLS as for the
integration tests; WENDARO_E2E_ARTIFACTS for screenshots (default
build/e2e-artifacts).
"""
import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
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


class PeerControl:
    """Agent B for the tests, stopped and started again on request, with the
    same ports and home (so the same config). HTTP on a loopback port:
    GET /peer answers {"pid": ...}; POST /peer/stop stops B as a user quitting
    it would; POST /peer/start starts it again and answers once it is ready."""

    def __init__(self, start):
        self.start = start
        self.lock = threading.Lock()
        self.earlier_stderr = ""
        control = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, reply):
                body = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path != "/peer":
                    return self.answer(404, {"error": "no such path"})
                self.answer(200, {"pid": control.agent.proc.pid})

            def do_POST(self):
                actions = {"/peer/stop": control.stop, "/peer/start": control.restart}
                if self.path not in actions:
                    return self.answer(404, {"error": "no such path"})
                try:
                    with control.lock:
                        actions[self.path]()
                except Exception as e:  # the test that asked reports it
                    return self.answer(500, {"error": str(e)})
                self.answer(200, {"pid": control.agent.proc.pid})

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.agent = start(None, None)

    def stop(self):
        self.agent.stop()

    def restart(self):
        if self.agent.proc.poll() is None:
            raise RuntimeError("the peer is still running")
        # The new run's log replaces the old one's file.
        self.earlier_stderr += self.agent.stderr()
        self.agent = self.start(self.agent.listen_port, self.agent.ui_port)
        self.agent.wait_ready()

    def stderr(self):
        return self.earlier_stderr + self.agent.stderr()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.agent.stop()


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
    a = peer = None
    try:
        a = Agent(home_a)
        peer = PeerControl(lambda listen, ui: Agent(home_b, listen=listen, ui=ui,
                                                    extra_env={"WENDARO_HEADLESS_SCREEN": PEER_SCREEN}))
        b = peer.agent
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
            "WENDARO_E2E_PEER_CONTROL": peer.url,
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
            for port, stderr in ((a.listen_port, a.stderr()), (b.listen_port, peer.stderr())):
                print("---- agent %d stderr (tail)\n%s" % (port, stderr[-4000:]), flush=True)
        return rc
    finally:
        if peer:
            peer.close()
        if a:
            a.stop()
        hub.stop()
        for home in (home_a, home_b):
            home.cleanup()
        shutil.rmtree(hub.data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
