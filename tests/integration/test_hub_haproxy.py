"""Two wendaro-hub instances on one PostgreSQL database behind haproxy, as an
operator runs them, with two real agents logged in through it: they see
each other, relay to each other and update from a release published once,
while haproxy sends each agent's requests to both instances in turn.

haproxy runs in HTTP mode and ends TLS itself: it balances each request
on its own rather than whole connections (an agent keeps one connection
for all its heartbeats, which would tie it to one instance for hours),
checks the hubs over HTTP, and keeps the agents' idle keep-alive
connections on its side, reaching each hub over fewer connections that it
reuses, held below the 64 a hub takes from one address. The hubs behind it
speak plain HTTP on the operator's own network (here loopback)."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from postgres import PostgresServer
from test_hub_server import HUB_BIN, Hub, make_test_ca
from test_update import NEXT_BIN, Installed, write

PASSWORD = "secret-pw"
SERVERS = ("hub1", "hub2")

HAPROXY_CONFIG = """
global
    log stdout format raw local0
    maxconn 2000

defaults
    mode http
    log global
    # The instance that served each request, its status and what it was.
    log-format "%s %ST %HM %HU"
    timeout connect 5s
    # Agents send a heartbeat every 25 s on one kept connection.
    timeout client 75s
    timeout http-keep-alive 75s
    # A command run through the relay may keep its device silent for up to
    # 150 s before it answers (the hub's relay waits that long).
    timeout server 160s
    retries 2
    option redispatch

frontend hub
    bind 127.0.0.1:{port} ssl crt {pem}
    default_backend hubs

backend hubs
    balance roundrobin
    # The hubs believe this header from haproxy alone (-trusted-proxy).
    option forwardfor
    option httpchk
    http-check send meth GET uri /api/releases/key
    http-check expect status 200
    # Below the 64 connections a hub takes from one address.
{servers}
"""


def publish_release_once(db, secret):
    """The release every instance serves: its signing key made and the
    release published once, into the database; the instances, each with a
    data folder of its own, find both there. The release secret that seals
    the key is given to each of them, so that any may sign."""
    folder = tempfile.mkdtemp(prefix="hub-release-")
    try:
        shutil.copy2(NEXT_BIN, os.path.join(folder, "wendaro"))
        write(os.path.join(folder, "readme.txt"), b"read me\n")
        write(os.path.join(folder, "plugins", "extra.dat"), b"new extra, longer\n")
        for args in (["keygen", "-db", db, "-release-secret", secret],
                     ["release", "-db", db, "-release-secret", secret, "-version", "1.0.2", "-build", "3", folder]):
            out = subprocess.run([HUB_BIN] + args, capture_output=True, text=True, timeout=60)
            assert out.returncode == 0, out.stderr
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Haproxy:
    """haproxy on a free loopback port, with a configuration written into a
    folder of its own, ending TLS with cert and balancing over the hubs."""

    def __init__(self, hubs, cert, key):
        self.dir = tempfile.mkdtemp(prefix="wendaro-haproxy-")
        pem = os.path.join(self.dir, "hub.pem")
        with open(pem, "w") as out:
            for part in (cert, key):
                with open(part) as f:
                    out.write(f.read())
        os.chmod(pem, 0o600)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        servers = "\n".join("    server %s 127.0.0.1:%d check inter 1s maxconn 48" % (name, hub.port)
                            for name, hub in zip(SERVERS, hubs))
        config = os.path.join(self.dir, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(HAPROXY_CONFIG.format(port=self.port, pem=pem, servers=servers))
        self.log_path = os.path.join(self.dir, "requests.log")
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.time() > deadline:
                    raise AssertionError("haproxy did not start:\n" + self.log())
                time.sleep(0.05)

    @property
    def base(self):
        return "https://127.0.0.1:%d" % self.port

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def requests(self):
        """(instance, status, method, target) of every request served."""
        found = []
        for line in self.log().splitlines():
            m = re.match(r"^(\S+) (\d+) (\S+) (\S+)$", line)
            if m and m.group(1) in SERVERS:
                found.append((m.group(1), int(m.group(2)), m.group(3), m.group(4)))
        return found

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class HubsBehindHaproxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        cls.pg = PostgresServer()
        cls.cleanups.append(cls.pg.close)
        db = cls.pg.new_database()
        secrets = tempfile.mkdtemp(prefix="wendaro-hub-secret-")
        cls.cleanups.append(lambda: shutil.rmtree(secrets, ignore_errors=True))
        secret = os.path.join(secrets, "release_secret")
        publish_release_once(db, secret)
        cls.hubs = []
        for _ in SERVERS:
            hub = Hub("-db", db, "-db-conns", "4", "-release-secret", secret, "-trusted-proxy", "127.0.0.1")
            cls.cleanups.append(lambda hub=hub: shutil.rmtree(hub.data, ignore_errors=True))  # after the stop
            cls.cleanups.append(hub.stop)
            cls.hubs.append(hub)
        cls.tls = tempfile.mkdtemp(prefix="hub-tls-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.tls, ignore_errors=True))
        ca, cert, key = make_test_ca(cls.tls)
        cls.haproxy = Haproxy(cls.hubs, cert, key)
        cls.cleanups.append(cls.haproxy.stop)

        # The agents take their environment from this process: they trust
        # the test CA, and heartbeat twice a second.
        saved = dict(os.environ)
        cls.cleanups.append(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(SSL_CERT_FILE=ca, WENDARO_HUB_HEARTBEAT_MS="500")
        cls.agents = []
        for _ in range(2):
            agent = Installed(cls.haproxy.base)
            cls.cleanups.append(agent.stop)
            cls.agents.append(agent.start())
        code = subprocess.run([HUB_BIN, "invite", "-db", db], capture_output=True, text=True, timeout=30,
                              check=True).stdout.strip()
        signed_in = [cls.agents[0].console("/ui/account/register", "POST", {
            "hub_url": cls.haproxy.base, "username": "alice", "password": PASSWORD, "invite_code": code})]
        signed_in.append(cls.agents[1].console("/ui/account/login", "POST", {
            "hub_url": cls.haproxy.base, "username": "alice", "password": PASSWORD}))
        for status, reply in signed_in:
            assert status == 200, reply
        cls.ids = [reply["account"]["device_id"] for _, reply in signed_in]

    @classmethod
    def tearDownClass(cls):
        for cleanup in reversed(cls.cleanups):
            cleanup()

    def wait_for(self, what, check, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = check()
            if got:
                return got
            time.sleep(0.2)
        self.fail(what)

    def listed(self, i, device_id):
        _, reply = self.agents[i].console("/ui/devices")
        return next((d for d in reply["devices"] if d["id"] == device_id), None)

    def servers_of(self, prefix):
        return {server for server, status, _, target in self.haproxy.requests()
                if status == 200 and target.startswith(prefix)}

    def test_devices_listed_and_relayed_through_both_instances(self):
        self.assertNotEqual(self.ids[0], self.ids[1])
        for i in range(2):
            other = self.ids[1 - i]
            device = self.wait_for("agent %d never listed %s" % (i, other), lambda: self.listed(i, other))
            self.assertEqual(device["relay_url"], self.haproxy.base + "/api/node/" + other)
            # The direct address is in the virtual network, which this
            # machine has not joined: only the relay reaches the other.
            self.assertTrue(device["addr"].startswith("10.144.144."), device)
            status, reply = self.agents[i].console("/ui/devices/select", "POST", {"id": other})
            self.assertEqual(status, 200, reply)

        # Each agent's relayed requests name the other device; haproxy takes
        # them to one instance and then the other, and either instance finds
        # the device the other one checked in.
        for i in range(2):
            relayed = "/api/node/%s/" % self.ids[1 - i]
            for _ in range(20):
                status, reply = self.agents[i].console("/ui/peer/list?path=")
                self.assertEqual(status, 200, reply)
                self.assertIn("entries", reply)
                if self.servers_of(relayed) == set(SERVERS):
                    break
            self.assertEqual(self.servers_of(relayed), set(SERVERS), self.haproxy.log())
        # Heartbeats, too, go to both.
        self.wait_for("heartbeats reached one instance only:\n" + self.haproxy.log(),
                      lambda: self.servers_of("/api/devices/heartbeat") == set(SERVERS))
        self.assertFalse([r for r in self.haproxy.requests() if r[1] >= 500], self.haproxy.log())

    def test_both_agents_update_from_the_release_published_once(self):
        for inst in self.agents:
            status, check = inst.console("/ui/update/check")
            self.assertEqual(status, 200, check)
            self.assertTrue(check["has_update"], check)
            self.assertEqual((check["latest"]["version"], check["latest"]["build"]), ("1.0.2", 3))
            status, applied = inst.console("/ui/update/apply", "POST")
            self.assertEqual(status, 200, applied)
            self.assertEqual(inst.proc.wait(timeout=10), 0)
            self.assertEqual(inst.wait_status("1.0.2", timeout=30)["app_build"], 3)
            with open(NEXT_BIN, "rb") as f, open(inst.exe, "rb") as g:
                self.assertEqual(g.read(), f.read())
        # Each instance serves the same release, signed once for both.
        manifests = [hub.call("GET", "/api/releases/latest")[1]["desktop"] for hub in self.hubs]
        self.assertEqual(manifests[0], manifests[1])
        # Restarted as the new release, each is still logged in and lists the other.
        for i in range(2):
            other = self.ids[1 - i]
            self.wait_for("agent %d lost %s after the update" % (i, other), lambda: self.listed(i, other))


if __name__ == "__main__":
    unittest.main()
