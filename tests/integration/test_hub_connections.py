"""A real wendaro-hub holding 20,000 idle keep-alive connections on loopback,
as agents keep theirs between heartbeats: its threads stay few, new requests
and the parked connections' next ones are answered promptly, and each idle
connection is closed at the idle time-out, counted from its own last reply.

The connections come from several loopback addresses (127.0.0.2 to .5), so
that neither the ephemeral ports of one address nor the hub's per-address
cap runs short. Both this process and the hub hold one descriptor per
connection: the test raises its descriptor limit, hard limit included where
it may (with CAP_SYS_RESOURCE), and the hub inherits it. Where the hard
limit leaves no room for 20,000 beside the hub's own descriptors, the test
holds as many as it does and says so; below 10,000 it is skipped."""
import errno
import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import time
import unittest

from test_hostile import proc_status
from test_hub_server import HUB_BIN, Hub

CONNECTIONS = 20000
FEWEST = 10000
OWN_DESCRIPTORS = 256  # the hub's store, log, listener and pollers, with room to spare
SOURCES = ["127.0.0.%d" % i for i in range(2, 6)]
IDLE_TIMEOUT = 12  # seconds: longer than opening them all and the checks
IN_FLIGHT = 1000   # connections opening at once, within the hub's accept queue
DESCRIPTORS = 65536
MAX_THREADS = 64
# Linux's socket option that leaves the port to connect(), which may then
# reuse it towards another destination.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def raise_descriptor_limit(want):
    """Raises this process's descriptor limit to want; the limit then."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            want = hard
    if soft == resource.RLIM_INFINITY or soft >= want:
        return want
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def heartbeat(token, device_id):
    body = json.dumps({"device_id": device_id, "screen_w": 1920, "screen_h": 1080,
                       "apollo_installed": False}).encode()
    return (b"POST /api/devices/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            token.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)


def complete_reply(buf):
    """The length of the first whole reply in buf, or 0."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return 0
    head = buf[:end].decode("latin-1").lower()
    length = int(head.split("content-length:")[1].split("\r\n")[0])
    return end + 4 + length if len(buf) >= end + 4 + length else 0


class Conn:
    __slots__ = ("sock", "buf", "replied_at", "closed_at", "status")

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.replied_at = None
        self.closed_at = None
        self.status = None


def exchange(sock, request, timeout=10):
    """One request on a blocking socket; the reply's status line and when it
    arrived."""
    sock.settimeout(timeout)
    sock.sendall(request)
    buf = b""
    while not complete_reply(buf):
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("closed before the reply: %r" % buf)
        buf += chunk
    return buf.split(b"\r\n", 1)[0].decode(), time.monotonic()


class HubConnectionsTest(unittest.TestCase):
    def setUp(self):
        have = raise_descriptor_limit(DESCRIPTORS)
        self.count = min(CONNECTIONS, have - OWN_DESCRIPTORS)
        if self.count < FEWEST:
            self.skipTest("the descriptor hard limit (%d) leaves room for %d connections, fewer than %d; raise it "
                          "(ulimit -Hn) or run with CAP_SYS_RESOURCE" % (have, self.count, FEWEST))
        if self.count < CONNECTIONS:
            print("\nthe descriptor hard limit (%d) leaves room for %d connections, not %d"
                  % (have, self.count, CONNECTIONS))
        self.hub = Hub("-idle-timeout", str(IDLE_TIMEOUT))
        self.addCleanup(shutil.rmtree, self.hub.data, ignore_errors=True)
        self.addCleanup(self.hub.stop)
        token = self.hub.register("many")
        device = self.hub.checkin(token, hostname="pc")["device"]["id"]
        self.request = heartbeat(token, device)
        self.conns = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for c in self.conns:
            c.sock.close()

    def threads(self):
        return proc_status(self.hub.proc.pid, "Threads")

    def open_all(self):
        """Opens self.count connections, at most IN_FLIGHT at a time, each
        sending one heartbeat and reading its reply; returns the most
        threads the hub had meanwhile."""
        sel = selectors.DefaultSelector()
        opened, done, most_threads = 0, 0, 0
        deadline = time.monotonic() + 60
        while done < self.count:
            self.assertLess(time.monotonic(), deadline, "only %d of %d connections answered" % (done, self.count))
            while opened < self.count and opened - done < IN_FLIGHT:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((SOURCES[opened % len(SOURCES)], 0))
                s.setblocking(False)
                err = s.connect_ex(("127.0.0.1", self.hub.port))
                self.assertIn(err, (0, errno.EINPROGRESS), os.strerror(err))
                c = Conn(s)
                self.conns.append(c)
                sel.register(s, selectors.EVENT_WRITE, c)
                opened += 1
            for key, events in sel.select(timeout=1):
                c = key.data
                if events & selectors.EVENT_WRITE:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    self.assertEqual(err, 0, os.strerror(err))
                    # Small enough for the empty send buffer of a new connection.
                    self.assertEqual(c.sock.send(self.request), len(self.request))
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                chunk = c.sock.recv(65536)
                self.assertTrue(chunk, "a connection closed before its reply")
                c.buf += chunk
                if complete_reply(c.buf):
                    c.status = c.buf.split(b"\r\n", 1)[0].decode()
                    c.replied_at = time.monotonic()
                    c.buf = b""
                    sel.unregister(c.sock)
                    done += 1
            most_threads = max(most_threads, self.threads())
        sel.close()
        return most_threads

    def watch_closing(self, until):
        """Records when each connection is closed by the hub, until every
        one has been or until passes."""
        sel = selectors.DefaultSelector()
        open_ones = 0
        for c in self.conns:
            if c.closed_at is None:
                sel.register(c.sock, selectors.EVENT_READ, c)
                open_ones += 1
        while open_ones and time.monotonic() < until:
            for key, _ in sel.select(timeout=0.5):
                c = key.data
                try:
                    data = c.sock.recv(65536)
                except ConnectionResetError:
                    data = b""
                self.assertEqual(data, b"", "bytes on an idle connection")
                c.closed_at = time.monotonic()
                sel.unregister(c.sock)
                open_ones -= 1
        sel.close()

    def test_many_idle_connections(self):
        start = time.monotonic()
        most_threads = self.open_all()
        opened_in = time.monotonic() - start
        self.assertEqual({c.status for c in self.conns}, {"HTTP/1.1 200 OK"})
        # Threads: the store's and the server's few, once those that served
        # the burst have been spares for a while (2 s) and left.
        time.sleep(3)
        held_threads = self.threads()
        rss_mib = proc_status(self.hub.proc.pid, "VmRSS") / 1024
        print("\n%d connections opened in %.1f s; hub threads %d (at most %d meanwhile), RSS %.0f MiB"
              % (self.count, opened_in, held_threads, most_threads, rss_mib))
        self.assertLess(held_threads, MAX_THREADS)

        # New connections are answered promptly while the others are held.
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", self.hub.port), timeout=10) as s:
                asked = time.monotonic()
                status, answered = exchange(s, self.request)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertLess(answered - asked, 1.0)

        # Parked connections take their next request, every hundredth one.
        for c in self.conns[::100]:
            c.sock.setblocking(True)
            asked = time.monotonic()
            status, c.replied_at = exchange(c.sock, self.request)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertLess(c.replied_at - asked, 1.0)
        self.assertLess(self.threads(), MAX_THREADS)
        for c in self.conns:
            c.sock.setblocking(False)

        # Each is closed at the idle time-out after its last reply.
        last_reply = max(c.replied_at for c in self.conns)
        self.watch_closing(last_reply + IDLE_TIMEOUT + 5)
        early = [c.closed_at - c.replied_at for c in self.conns
                 if c.closed_at is not None and c.closed_at - c.replied_at < IDLE_TIMEOUT - 0.5]
        late = [c for c in self.conns if c.closed_at is None or c.closed_at - c.replied_at > IDLE_TIMEOUT + 3]
        self.assertEqual(early, [], "closed before the idle time-out")
        self.assertEqual(len(late), 0, "%d not closed within 3 s of the idle time-out" % len(late))
        self.assertLess(self.threads(), MAX_THREADS)
        # And the hub goes on serving.
        with socket.create_connection(("127.0.0.1", self.hub.port), timeout=10) as s:
            self.assertEqual(exchange(s, self.request)[0], "HTTP/1.1 200 OK")


class DescriptorLimitTest(unittest.TestCase):
    def test_a_hard_limit_below_the_caps_is_logged(self):
        cases = [(4096, ["-max-conns", "1000", "-max-threads", "64"], False),
                 (4096, ["-max-conns", "50000"], True)]
        for limit, args, warns in cases:
            with self.subTest(limit=limit, args=args):
                data = os.path.join(os.environ.get("TMPDIR", "/tmp"), "hub-nofile-%d-%d" % (os.getpid(), limit))
                os.makedirs(data, exist_ok=True)
                self.addCleanup(shutil.rmtree, data, ignore_errors=True)
                # The soft limit starts low: the hub raises it to the hard one.
                proc = subprocess.Popen(
                    [HUB_BIN, "-listen", "127.0.0.1:0", "-data", data] + args, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, text=True,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, limit)))
                try:
                    err = ""
                    deadline = time.monotonic() + 10
                    while "hub listening on" not in err and time.monotonic() < deadline:
                        err += proc.stderr.readline()
                    self.assertIn("hub listening on", err)
                    with open("/proc/%d/limits" % proc.pid) as f:
                        soft = [line.split()[3] for line in f if line.startswith("Max open files")][0]
                    self.assertEqual(int(soft), limit)
                    self.assertEqual("描述符" in err, warns, err)
                finally:
                    proc.terminate()
                    proc.wait(timeout=10)
                    proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
