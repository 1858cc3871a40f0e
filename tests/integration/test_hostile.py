"""The peer API against a hostile client on the network: idle-socket floods,
header floods, slow bodies, escaping archive names and named pipes."""
import io
import os
import resource
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from agent import Agent, Home, OneAgentTest, curl


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def proc_status(pid, key):
    """A field of /proc/<pid>/status as an integer (kB for memory)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def owner_health(agent, timeout=5):
    """The status of /api/health with the right token, or 0 with no answer."""
    status, _, _ = curl(agent.base + "/api/health", "-H", "X-Sync-Token: tok", "--max-time", str(timeout))
    return status


def raw_request(port, data, timeout=5):
    """Sends data and returns what comes back until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may answer and close before it has read everything
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except OSError:
            pass
        return out


class OwnAgentTest(unittest.TestCase):
    """Each test gets an agent of its own: they flood it, measure it or stop it."""

    def setUp(self):
        self.home = Home()
        self.agent = Agent(self.home).wait_ready()

    def tearDown(self):
        try:
            self.agent.stop()
        except subprocess.TimeoutExpired:
            self.agent.proc.kill()
            self.agent.proc.wait()
        self.home.cleanup()


class FloodTest(OwnAgentTest):
    def test_idle_socket_flood_leaves_the_owner_in(self):
        # The usual desktop limit, for the agent; the flood needs more.
        subprocess.run(["prlimit", "--pid", str(self.agent.proc.pid), "--nofile=1024:1024"], check=True)
        raise_fd_limit(4096)
        idle = []
        try:
            for _ in range(1100):
                try:
                    idle.append(socket.create_connection(("127.0.0.1", self.agent.listen_port), timeout=2))
                except OSError:
                    break
            time.sleep(0.5)
            self.assertEqual(owner_health(self.agent), 200)
            # Idle sockets do not each hold a thread any more.
            self.assertLess(proc_status(self.agent.proc.pid, "Threads"), 400)
            self.assertLess(len(os.listdir("/proc/%d/fd" % self.agent.proc.pid)), 400)
        finally:
            for s in idle:
                s.close()
        self.assertEqual(owner_health(self.agent), 200)

    def test_many_field_headers_do_not_grow_memory(self):
        # About 1 MiB of header in 200,000 tiny fields, from 8 senders at once.
        flood = b"GET /api/health HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * 200000 + b"\r\n"
        answers = []
        stop = time.time() + 4

        def sender():
            while time.time() < stop:
                answers.append(raw_request(self.agent.listen_port, flood)[:60])

        threads = [threading.Thread(target=sender) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # AddressSanitizer's shadow memory and quarantine keep freed blocks
        # resident, so the bound only holds for a plain build.
        if os.environ.get("WENDARO_SANITIZED", "0") != "1":
            peak_mib = proc_status(self.agent.proc.pid, "VmHWM") / 1024
            self.assertLess(peak_mib, 64)
        self.assertTrue(answers)
        for a in answers:
            if a:  # an answer cut by the reset of our unread bytes is empty
                self.assertTrue(a.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), a)
        self.assertEqual(owner_health(self.agent), 200)

    def test_fifo_download_answers_and_sigterm_still_stops_the_agent(self):
        fifo = os.path.join(self.home.root, "pipe")
        os.mkfifo(fifo)
        start = time.time()
        status, _, body = curl(self.agent.base + "/api/fs/download?path=" + fifo, "-H", "X-Sync-Token: tok",
                               "--max-time", "5")
        self.assertNotEqual(status, 0, "no answer")
        self.assertNotEqual(status, 200)
        self.assertIn(b"not a regular file", body)
        self.assertLess(time.time() - start, 3)
        start = time.time()
        self.agent.stop(timeout=10)
        self.assertLess(time.time() - start, 4)


class SharedAgentTest(OneAgentTest):
    def test_slow_body_does_not_hold_the_reply(self):
        # No token: answered 401 without reading the body, which trickles in.
        with socket.create_connection(("127.0.0.1", self.agent.listen_port), timeout=10) as s:
            start = time.time()
            s.sendall(b"POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx")
            reply = b""
            s.settimeout(0.5)
            while b"\r\n\r\n" not in reply and time.time() - start < 10:
                try:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                except socket.timeout:
                    s.sendall(b"x")  # one more byte every half second
            took = time.time() - start
        self.assertTrue(reply.startswith(b"HTTP/1.1 401 "), reply)
        self.assertIn(b"Connection: close\r\n", reply)
        self.assertLess(took, 2)

    def test_backslash_names_never_escape_the_archive(self):
        base = os.path.join(self.home.root, "tricky")
        os.makedirs(base)
        names = ["..\\..\\..\\evil.txt", "\\tmp\\abs.txt", "a\\b.txt", "ok.txt"]
        for name in names:
            with open(os.path.join(base, name), "wb") as f:
                f.write(name.encode())
        status, _, body = curl(self.agent.base + "/api/fs/download?path=" + base, "-H", "X-Sync-Token: tok")
        self.assertEqual(status, 200)
        archive = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(archive.testzip())
        self.assertEqual(archive.namelist(), ["a\\b.txt", "ok.txt"])
        with tempfile.TemporaryDirectory() as outer:
            inner = os.path.join(outer, "x", "y", "z")
            os.makedirs(inner)
            archive.extractall(inner)
            written = sorted(os.path.relpath(os.path.join(r, f), outer)
                             for r, _, fs in os.walk(outer) for f in fs)
        self.assertEqual(written, ["x/y/z/a\\b.txt", "x/y/z/ok.txt"])


if __name__ == "__main__":
    unittest.main()
