"""Several wendaro-hub processes on one PostgreSQL database: they serve the
same accounts and the same release, signed with the one key, survive one of
them being killed, and ride out a restart of the database, also in the middle
of a download or a publish."""
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from agent import curl
from postgres import PostgresServer
from test_hub_release import hub_cmd, write_tree
from test_hub_server import HUB_BIN, Hub, refused

PASSWORD = "secret-pw"


def command(*args):
    out = subprocess.run([HUB_BIN] + list(args), capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def latest(hub):
    """The manifest reply's bytes, as the agents read and verify them."""
    status, _, body = curl(hub.base + "/api/releases/latest")
    assert status == 200, body
    return body


def register(hub, db, user):
    code = command("invite", "-db", db)
    status, reply, _ = hub.call("POST", "/api/auth/register",
                                {"username": user, "password": PASSWORD, "invite_code": code})
    assert status == 200, reply
    return reply["token"]


class Load:
    """Threads checking a device each in through the given hubs in turn
    until stopped, every check-in numbered in its "version". Each answer is
    recorded as (hub index, status, reply, seconds taken, time, number)."""

    def __init__(self, hubs, token, threads=4):
        self.answers = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(hubs, token, t)) for t in range(threads)]
        for t in self.threads:
            t.start()

    def _run(self, hubs, token, t):
        n = 0
        device_id = ""
        while not self.stopping.is_set():
            which = (t + n) % len(hubs)
            n += 1
            started = time.monotonic()
            try:
                status, reply, _ = hubs[which].call("POST", "/api/devices/checkin",
                                                    {"device_id": device_id, "hostname": "load-%d" % t,
                                                     "sync_port": 7802, "version": str(n)}, token=token)
            except OSError as e:
                status, reply = None, repr(e)  # that hub is gone
            if status == 200:
                device_id = reply["device"]["id"]
            with self.lock:
                self.answers.append((which, status, reply, time.monotonic() - started, time.monotonic(), n))

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        return self.answers

    def assert_all_stored(self, test, conninfo):
        """Every answered check-in is in the database: its device holds that
        check-in or a later one."""
        stored = {row.split("\t")[0]: int(row.split("\t")[1])
                  for row in PostgresServer.sql(conninfo, "SELECT id, version FROM devices")}
        answered = [(reply["device"]["id"], n) for _, status, reply, _, _, n in self.answers if status == 200]
        test.assertTrue(answered)
        for device_id, n in answered:
            test.assertGreaterEqual(stored.get(device_id, -1), n, device_id)


class HubsOnPostgresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = PostgresServer()

    @classmethod
    def tearDownClass(cls):
        cls.pg.close()

    def hubs(self, n):
        db = self.pg.new_database()
        hubs = [Hub("-db", db, "-db-conns", "4") for _ in range(n)]
        for hub in hubs:
            self.addCleanup(hub.stop)
        return db, hubs

    def test_two_hubs_serve_the_same_accounts(self):
        db, (a, b) = self.hubs(2)
        self.assertIn("database user=hub dbname=", a.stderr())
        token_a = register(a, db, "alice")
        status, login, _ = b.call("POST", "/api/auth/login", {"username": "ALICE", "password": PASSWORD})
        self.assertEqual(status, 200, login)
        token_b = login["token"]

        one = b.checkin(token_a, name="书房", hostname="pc1", sync_port=7802, sync_token="t1")["device"]
        two = a.checkin(token_b, name="客厅", hostname="pc2", sync_port=7802, sync_token="t2")
        self.assertEqual((one["easytier_ip"], two["device"]["easytier_ip"]), ("10.144.144.1", "10.144.144.2"))
        self.assertEqual([p["id"] for p in two["peers"]], [one["id"]])
        status, _, _ = a.call("POST", "/api/devices/rename", {"device_id": one["id"], "name": "书房二"}, token=token_b)
        self.assertEqual(status, 200)
        listings = []
        for hub in (a, b):
            status, reply, _ = hub.call("GET", "/api/devices", token=token_a)
            self.assertEqual(status, 200, reply)
            listings.append([(d["id"], d["name"], d["easytier_ip"], d["online"]) for d in reply["devices"]])
        self.assertEqual(listings[0], listings[1])
        self.assertEqual([(name, online) for _, name, _, online in listings[0]], [("书房二", True), ("客厅", True)])

        # Revoked through the database: refused by both hubs at once.
        self.assertIn("revoked 2 login tokens of alice", command("revoke", "-db", db, "-user", "alice"))
        for hub in (a, b):
            for token in (token_a, token_b):
                refused(self, hub.call("GET", "/api/devices", token=token), 401)

    def test_a_release_published_once_is_served_alike_by_every_hub(self):
        db = self.pg.new_database()
        work = tempfile.mkdtemp(prefix="wendaro-pg-release-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        # One secret for every hub of the database: each has a data folder of
        # its own, and the secret is handed to it.
        secret = os.path.join(work, "release_secret")
        pub = command("keygen", "-db", db, "-release-secret", secret)
        again = hub_cmd("keygen", "-db", db, "-release-secret", secret)
        self.assertEqual((again.returncode, again.stdout), (1, ""))
        self.assertIn("already exists", again.stderr)
        self.assertIn(pub, again.stderr)
        hubs = [Hub("-db", db, "-db-conns", "4", "-release-secret", secret) for _ in range(2)]
        for hub in hubs:
            self.addCleanup(hub.stop)
            self.assertEqual(hub.call("GET", "/api/releases/key")[:2], (200, {"ok": True, "public_key": pub}))
            self.assertIsNone(hub.call("GET", "/api/releases/latest")[1]["desktop"])

        files = {"wendaro": os.urandom(5 * 1024 * 1024 + 123), "lib/a b.dll": b"dll", "empty": b""}
        folder = os.path.join(work, "build")
        write_tree(folder, files)
        out = hub_cmd("release", "-db", db, "-release-secret", secret, "-version", "2.0.0", "-build", "5", folder)
        self.assertEqual(out.returncode, 0, out.stderr)
        # Both hubs serve it from their next request on, the same bytes.
        first = [latest(hub) for hub in hubs]
        self.assertEqual(first[0], first[1])
        desktop = json.loads(first[0])["desktop"]
        self.assertEqual((desktop["version"], desktop["build"]), ("2.0.0", 5))
        listed = {f["path"]: f for f in desktop["files"]}
        big = files["wendaro"]
        size = len(big)
        ranges = [("0-99", big[:100]), ("1048570-1048589", big[1048570:1048590]),
                  ("%d-" % (3 << 20), big[3 << 20:]), ("-1000", big[-1000:])]
        for hub in hubs:
            for rel, data in files.items():
                status, _, body = curl(hub.base + listed[rel]["url"])
                self.assertEqual((status, hashlib.sha256(body).hexdigest()),
                                 (200, listed[rel]["sha256"]), (hub.port, rel))
                self.assertEqual(body, data)
            for span, part in ranges:
                status, head, body = curl("-r", span, hub.base + "/downloads/desktop/wendaro")
                self.assertEqual((status, body), (206, part), span)
                self.assertIn("/%d" % size, head)
        # A hub that starts signs the release again; the others serve the new
        # signature from their next request on.
        third = Hub("-db", db, "-release-secret", secret)
        self.addCleanup(third.stop)
        now = [latest(hub) for hub in hubs + [third]]
        self.assertEqual(len(set(now)), 1)
        self.assertGreater(json.loads(now[0])["desktop"]["signed_at"], desktop["signed_at"])
        # A hub without the secret still serves the release and its public
        # key, and says in its log that it cannot sign.
        blind = Hub("-db", db, "-release-secret", os.path.join(work, "missing"))
        self.addCleanup(blind.stop)
        self.assertEqual(latest(blind), now[0])
        self.assertIn("signing the release again failed", blind.stderr())

    def test_heartbeats_through_two_hubs_share_the_device_lists_revision(self):
        db, (a, b) = self.hubs(2)
        token = register(a, db, "erin")
        one = a.checkin(token, hostname="pc1", sync_port=7802)["device"]["id"]

        def beat(hub, device_id):
            status, reply, _ = hub.call("POST", "/api/devices/heartbeat", {"device_id": device_id}, token=token)
            self.assertEqual(status, 200, reply)
            return reply["devices_rev"]

        first = beat(a, one)
        self.assertEqual(beat(b, one), first)
        # A device new through the other hub moves it for both.
        b.checkin(token, hostname="pc2", sync_port=7802)
        moved = beat(a, one)
        self.assertNotEqual(moved, first)
        self.assertEqual(beat(b, one), moved)
        refused(self, a.call("POST", "/api/devices/heartbeat", {"device_id": "no-such"}, token=token), 404)

    def test_simultaneous_new_devices_through_two_hubs_get_distinct_addresses(self):
        db, hubs = self.hubs(2)
        token = register(hubs[0], db, "bob")
        replies = []
        lock = threading.Lock()

        def checkin(i):
            reply = hubs[i % 2].checkin(token, hostname="pc%d" % i, sync_port=7802)
            with lock:
                replies.append(reply["device"]["easytier_ip"])

        threads = [threading.Thread(target=checkin, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(replies), 40)
        self.assertEqual(len(set(replies)), 40)

    def test_a_killed_hub_leaves_the_others_serving_and_nothing_answered_lost(self):
        db, (a, b) = self.hubs(2)
        token = register(a, db, "carol")
        load = Load([a, b], token)
        time.sleep(0.5)
        a.proc.send_signal(signal.SIGKILL)
        a.proc.wait(timeout=10)
        killed = time.monotonic()
        time.sleep(1.0)
        answers = load.stop()

        self.assertTrue(any(which == 1 and status == 200 and at > killed for which, status, _, _, at, _ in answers),
                        "the other hub stopped answering")
        # The survivor answers every request it gets.
        self.assertFalse([(s, r) for which, s, r, _, _, _ in answers if which == 1 and s != 200])
        load.assert_all_stored(self, db)


class MigrateTest(unittest.TestCase):
    def setUp(self):
        self.pg = PostgresServer()
        self.addCleanup(self.pg.close)

    def test_a_moved_hub_goes_on_as_it_was(self):
        old = Hub()
        token = old.register("erin")
        old.checkin(token, name="书房", hostname="pc1", sync_port=7802, sync_token="t1")["device"]
        second = old.checkin(token, name="客厅", hostname="pc2", sync_port=7802, sync_token="t2")["device"]
        spare = old.invite().strip()
        folder = os.path.join(old.data, "build")
        release_files = {"wendaro": os.urandom(2 * 1024 * 1024 + 9), "lib/x.dll": b"x"}
        write_tree(folder, release_files)
        key = command("keygen", "-data", old.data)
        command("release", "-data", old.data, "-version", "1.2.0", "-build", "4", folder)
        refused(self, old.call("POST", "/api/auth/login", {"username": "erin", "password": "wrong"}), 401)
        _, listing, _ = old.call("GET", "/api/devices", token=token)
        _, manifest, _ = old.call("GET", "/api/releases/latest")
        self.assertEqual(old.stop(), 0)
        db_file = sqlite3.connect(os.path.join(old.data, "hub.db"))
        limits = db_file.execute("SELECT count(*) FROM login_limits").fetchone()[0]
        db_file.close()
        self.assertGreater(limits, 0)

        db = self.pg.new_database()
        out = command("migrate", "-data", old.data, "-db", db)
        self.assertIn("copied 1 accounts, 2 invitations, 1 login tokens, 2 devices, %d login limits, the release key "
                      "and 1 releases (4 chunks)" % limits, out)
        self.assertEqual(PostgresServer.sql(db, "SELECT count(*) FROM login_limits"), [str(limits)])
        # Once only: the database is no longer empty.
        again = subprocess.run([HUB_BIN, "migrate", "-data", old.data, "-db", db], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(again.returncode, 1)
        self.assertIn("not empty", again.stderr)

        moved = Hub("-db", db, data=old.data)
        self.addCleanup(moved.stop)
        status, now_listing, _ = moved.call("GET", "/api/devices", token=token)
        self.assertEqual(status, 200, now_listing)
        self.assertEqual([(d["id"], d["name"], d["easytier_ip"]) for d in now_listing["devices"]],
                         [(d["id"], d["name"], d["easytier_ip"]) for d in listing["devices"]])
        again = moved.checkin(token, device_id=second["id"], hostname="pc2", sync_port=7802)["device"]
        self.assertEqual((again["id"], again["easytier_ip"]), (second["id"], second["easytier_ip"]))
        self.assertEqual(moved.checkin(token, hostname="pc3", sync_port=7802)["device"]["easytier_ip"],
                         "10.144.144.3")
        # The release and its key came along: the same manifest (signed again
        # as the hub started), the same files, the same key.
        _, moved_manifest, _ = moved.call("GET", "/api/releases/latest")
        drop = ("signed_at", "signature")
        self.assertEqual({k: v for k, v in moved_manifest["desktop"].items() if k not in drop},
                         {k: v for k, v in manifest["desktop"].items() if k not in drop})
        self.assertGreaterEqual(moved_manifest["desktop"]["signed_at"], manifest["desktop"]["signed_at"])
        self.assertEqual(moved.call("GET", "/api/releases/key")[1]["public_key"], key)
        for rel, data in release_files.items():
            self.assertEqual(curl(moved.base + "/downloads/desktop/" + rel)[::2], (200, data), rel)
        # The invitation left unused still registers, with the password kept.
        status, reply, _ = moved.call("POST", "/api/auth/register",
                                      {"username": "frank", "password": PASSWORD, "invite_code": spare})
        self.assertEqual(status, 200, reply)
        status, reply, _ = moved.call("POST", "/api/auth/login", {"username": "erin", "password": "secret-pw"})
        self.assertEqual(status, 200, reply)

    def test_refuses_a_folder_without_a_hub(self):
        empty = tempfile.mkdtemp(prefix="wendaro-nohub-")
        self.addCleanup(shutil.rmtree, empty, ignore_errors=True)
        out = subprocess.run([HUB_BIN, "migrate", "-data", empty, "-db", self.pg.new_database()],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 1)
        self.assertIn("does not exist", out.stderr)
        self.assertFalse(os.listdir(empty))


class PostgresRestartTest(unittest.TestCase):
    """A server of its own: this test stops it."""

    def setUp(self):
        self.pg = PostgresServer()
        self.addCleanup(self.pg.close)

    def test_requests_fail_with_503_while_the_database_is_down_and_recover(self):
        db = self.pg.new_database()
        hub = Hub("-db", db, "-db-conns", "4")
        self.addCleanup(hub.stop)
        token = register(hub, db, "dave")
        beating = hub.checkin(token, hostname="beating", sync_port=7802, version="0")["device"]["id"]
        load = Load([hub], token, threads=2)
        time.sleep(0.5)
        self.pg.kill()
        time.sleep(1.0)
        refused(self, hub.call("POST", "/api/devices/heartbeat", {"device_id": beating}, token=token), 503)
        self.pg.start()
        up = time.monotonic()
        time.sleep(6.0)
        answers = load.stop()

        down = [(status, reply) for _, status, reply, _, _, _ in answers if status != 200]
        self.assertTrue(down, "no request met the database down")
        for status, reply in down:
            self.assertEqual(status, 503, reply)
            self.assertIs(reply["ok"], False)
            self.assertTrue(reply["error"].strip())
        self.assertLess(max(took for _, _, _, took, _, _ in answers), 6.0, "a request hung")
        recovered = [at for _, status, _, _, at, _ in answers if status == 200 and at > up]
        self.assertTrue(recovered)
        self.assertLess(min(recovered) - up, 5.0)
        # Answered throughout the last seconds.
        self.assertFalse([s for _, s, _, _, at, _ in answers if at > up + 5.0 and s != 200])
        load.assert_all_stored(self, db)


    def test_a_download_or_publish_meeting_the_database_down_fails_whole(self):
        db = self.pg.new_database()
        hub = Hub("-db", db, "-db-conns", "4")
        self.addCleanup(hub.stop)
        work = tempfile.mkdtemp(prefix="wendaro-pg-fault-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        secret = os.path.join(hub.data, "release_secret")
        command("keygen", "-db", db, "-release-secret", secret)
        big = os.urandom(48 * 1024 * 1024)
        write_tree(os.path.join(work, "v1"), {"big.bin": big})
        command("release", "-db", db, "-release-secret", secret, "-version", "1.0", "-build", "1",
                os.path.join(work, "v1"))

        # A slow download, cut by the database going down: the client gets a
        # short body, a prefix of the file, never other bytes.
        got = os.path.join(work, "got")
        slow = subprocess.Popen(["curl", "-s", "-o", got, "--limit-rate", "4M", "--max-time", "60",
                                 hub.base + "/downloads/desktop/big.bin"])
        time.sleep(1.0)
        self.pg.kill()
        self.assertNotEqual(slow.wait(timeout=60), 0)
        with open(got, "rb") as f:
            partial = f.read()
        self.assertLess(len(partial), len(big))
        self.assertEqual(partial, big[:len(partial)])

        # Requests while it is down: 503 JSON, nothing else.
        for path in ("/downloads/desktop/big.bin", "/api/releases/latest"):
            refused(self, hub.call("GET", path), 503)
        write_tree(os.path.join(work, "v2"), {"big.bin": os.urandom(32 * 1024 * 1024)})
        out = hub_cmd("release", "-db", db, "-release-secret", secret, "-version", "2.0", "-build", "2",
                  os.path.join(work, "v2"))
        self.assertEqual(out.returncode, 1, out.stderr)
        self.pg.start()

        # A publish cut half-way: the database goes down once chunks are in.
        publishing = subprocess.Popen([HUB_BIN, "release", "-db", db, "-release-secret", secret, "-version", "2.0",
                                       "-build", "2", os.path.join(work, "v2")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 30
        while time.time() < deadline and publishing.poll() is None:
            if PostgresServer.sql(db, "SELECT count(*) FROM release_chunks c JOIN releases r ON r.name = c.release "
                                      "WHERE r.staged") != ["0"]:
                break
            time.sleep(0.02)
        self.pg.kill()
        self.assertEqual(publishing.wait(timeout=60), 1, publishing.stderr.read())
        publishing.stderr.close()
        self.pg.start()
        # The release served is the first, whole.
        deadline = time.time() + 10
        while time.time() < deadline and hub.call("GET", "/api/releases/latest")[0] != 200:
            time.sleep(0.1)
        status, reply, _ = hub.call("GET", "/api/releases/latest")
        self.assertEqual((status, reply["desktop"]["version"]), (200, "1.0"), reply)
        status, _, body = curl(hub.base + "/downloads/desktop/big.bin", timeout=60)
        self.assertEqual((status, hashlib.sha256(body).hexdigest()), (200, hashlib.sha256(big).hexdigest()))

    def test_a_hung_database_is_503_for_every_request_within_the_deadline(self):
        """More requests than the pool has connections, while the server
        hangs: each waits at most the one deadline of its store operation
        (6 s), whether for the server's answer, for a new connection or for
        a connection of the pool, and is refused as unavailable."""
        db = self.pg.new_database()
        hub = Hub("-db", db, "-db-conns", "2")
        self.addCleanup(hub.stop)
        token = register(hub, db, "gina")
        device_id = hub.checkin(token, hostname="pc", sync_port=7802)["device"]["id"]
        requests = [("POST", "/api/devices/heartbeat", {"device_id": device_id}),
                    ("GET", "/api/devices", None),
                    ("POST", "/api/devices/checkin", {"device_id": device_id, "hostname": "pc", "sync_port": 7802}),
                    ("POST", "/api/devices/rename", {"device_id": device_id, "name": "书房"})] * 2
        answers = [None] * len(requests)

        def send(i):
            method, path, body = requests[i]
            started = time.monotonic()
            status, reply, _ = hub.call(method, path, body, token=token)
            answers[i] = (status, reply, time.monotonic() - started)

        self.pg.freeze()
        try:
            threads = [threading.Thread(target=send, args=(i,)) for i in range(len(requests))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            self.pg.thaw()
        for (method, path, _), (status, reply, took) in zip(requests, answers):
            self.assertEqual(status, 503, (method, path, reply))
            self.assertIs(reply["ok"], False)
            self.assertTrue(reply["error"].strip())
            self.assertLess(took, 7.5, (method, path))
        # Answered again once the server is.
        status, reply, _ = hub.call("POST", "/api/devices/heartbeat", {"device_id": device_id}, token=token)
        self.assertEqual(status, 200, reply)


if __name__ == "__main__":
    unittest.main()
