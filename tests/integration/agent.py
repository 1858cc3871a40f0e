"""Starts real wendaro agents in private home folders for integration tests."""
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("WENDARO_BIN") or os.path.join(os.path.dirname(__file__), "../../build/wendaro")


# The config.json of each console a test started, by port: curl() sends the
# key kept beside it (console.key), as the console's owner would.
CONSOLE_CONFIGS = {}
CONSOLE_URL = re.compile(r"^http://(?:127\.0\.0\.1|localhost|\[::1\]):(\d+)/")


def register_console(port, config_path):
    CONSOLE_CONFIGS[port] = config_path


def console_key(config_path):
    """The key the agent with this config.json made, or None before it has."""
    try:
        with open(os.path.join(os.path.dirname(config_path), "console.key")) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LoopbackHTTPServer:
    """Serves a request handler class on a free loopback port, on threads of
    its own, until close(); stand-in peers and servers of the tests start
    through serve()."""

    def serve(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Home:
    """A private HOME with config and data folders, removed afterwards."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="wendaro-it-")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        # Stand-in browsers record how the console would have been opened.
        for name in ("chromium", "xdg-open"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "$0 $*" >> "%s/browser.log"\n' % self.root)
            os.chmod(path, 0o755)
        self.config = os.path.join(self.root, "cfg", "config.json")

    def env(self):
        # The runner's own session stays out of sight: agents take the
        # headless desktop unless a test hands them a display of its own.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WENDARO_DESKTOP")}
        env.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, ".config"),
                   WENDARO_HEADLESS_DIR=os.path.join(self.root, "desktop"),
                   PATH=self.bin + ":/usr/bin:/bin")
        return env

    def browser_log(self):
        path = os.path.join(self.root, "browser.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def wait_browser_log(self, text, timeout=10):
        """The browser and file manager start detached, so their log lines
        may come a moment after the agent that started them has gone."""
        deadline = time.time() + timeout
        while text not in self.browser_log() and time.time() < deadline:
            time.sleep(0.05)
        return self.browser_log()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Agent:
    def __init__(self, home, *args, token="tok", listen=None, ui=None, extra_env=None, prefix=(), tray=False):
        self.home = home
        self.listen_port = listen or free_port()
        self.ui_port = ui or free_port()
        self.token = token
        # prefix: a command that runs the agent (in a namespace of its own, say).
        argv = list(prefix) + [BIN, "-config", home.config, "-listen", "127.0.0.1:%d" % self.listen_port,
                "-ui", "127.0.0.1:%d" % self.ui_port] + ([] if tray else ["-no-tray"])
        register_console(self.ui_port, home.config)
        if token:
            argv += ["-token", token]
        argv += list(args)
        env = home.env()
        env.update(extra_env or {})
        self.stderr_path = os.path.join(home.root, "stderr-%d.log" % self.listen_port)
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=err)

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.listen_port

    @property
    def console_key(self):
        return console_key(self.home.config)

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("agent exited with %s:\n%s" % (self.proc.returncode, self.stderr()))
            text = self.stderr()
            if "peer listening on" in text and "web ui listening on" in text:
                try:
                    socket.create_connection(("127.0.0.1", self.ui_port), timeout=1).close()
                    return self
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError("agent not ready:\n" + self.stderr())

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)


class OneAgentTest(unittest.TestCase):
    """A test class whose cases share one agent in a home of its own."""

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.agent = Agent(cls.home).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.home.cleanup()


def curl(*args, timeout=20, with_key=True):
    """Runs curl and returns (status code, headers text, body bytes). A
    request to a console a test started carries its key unless with_key is
    false."""
    args = list(args)
    if with_key:
        for a in args:
            m = CONSOLE_URL.match(a)
            key = m and int(m.group(1)) in CONSOLE_CONFIGS and console_key(CONSOLE_CONFIGS[int(m.group(1))])
            if key:
                args = ["-H", "X-Console-Key: " + key] + args
                break
    out = subprocess.run(["curl", "-s", "--http1.1", "-D", "-", "-o", "/dev/stdout", "--max-time", "15"] + args,
                         capture_output=True, timeout=timeout)
    raw = out.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 100"):
        head, _, body = body.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head else 0
    return status, head.decode("latin-1"), body


def run_cli(home, *args, timeout=60):
    return subprocess.run([BIN, "-config", home.config] + list(args), env=home.env(),
                          capture_output=True, text=True, timeout=timeout)
