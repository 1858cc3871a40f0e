"""Two agents with tokens of their own in one hub account, without a
virtual network: what each keeps of its own (its token, the devices entered
by hand) and where each one dials (never a 10.144.144.x address from
outside that network, in the agent or in the hub's relay)."""
import os
import shutil
import socket
import threading
import time
import unittest

from agent import Agent, Home, curl
from test_hub_accounts import PASSWORD, console, saved_config
from test_hub_server import Hub

TOOLS = os.environ.get("WENDARO_TOOLS") or os.path.join(os.path.dirname(__file__), "../../build/tools")


def logged_env(log_path):
    """Environment that makes an agent log every connect() to log_path."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": os.path.join(TOOLS, "libconnect_log.so"), "WENDARO_CONNECT_LOG": log_path,
            # The logger comes before a sanitized agent's runtime.
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
            "WENDARO_HUB_HEARTBEAT_MS": "500"}


def connects(log_path):
    if not os.path.exists(log_path):
        return []
    with open(log_path) as f:
        return [line.split()[0] for line in f if line.strip()]


class HubDevicesTest(unittest.TestCase):
    """A and B start without -token: each makes a token of its own at its
    first start and keeps it in config.json."""

    def setUp(self):
        self.hub = Hub(online_window_ms=5000)
        self.addCleanup(lambda: shutil.rmtree(self.hub.data, ignore_errors=True))
        self.addCleanup(self.hub.stop)
        self.homes = [Home(), Home()]
        for home in self.homes:
            self.addCleanup(home.cleanup)
        self.logs = [os.path.join(h.root, "connects.log") for h in self.homes]
        self.agents = [None, None]
        self.ports = [(None, None), (None, None)]
        for i in range(2):
            self.start(i)
        self.invite = self.hub.invite().strip()

    def start(self, i):
        listen, ui = self.ports[i]
        agent = Agent(self.homes[i], token=None, listen=listen, ui=ui, extra_env=logged_env(self.logs[i]))
        self.agents[i] = agent.wait_ready()
        self.ports[i] = (agent.listen_port, agent.ui_port)
        self.addCleanup(agent.stop)

    def restart(self, i):
        self.agents[i].stop()
        self.start(i)

    def login(self, i, register=False):
        path = "/ui/account/register" if register else "/ui/account/login"
        body = {"hub_url": self.hub.base, "username": "alice", "password": PASSWORD}
        if register:
            body["invite_code"] = self.invite
        status, reply = console(self.agents[i], path, body)
        self.assertEqual(status, 200, reply)
        return console(self.agents[i], "/ui/account")[1]["account"]["device_id"]

    def wait_listed(self, i, device_id, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            status, reply = console(self.agents[i], "/ui/account/sync", {})
            if status == 200 and device_id in [p["id"] for p in reply["peers"]]:
                return
            time.sleep(0.2)
        self.fail("%s never listed on agent %d" % (device_id, i))

    def peer_list(self, i):
        """A request to the active device through the console."""
        return console(self.agents[i], "/ui/peer/list?path=")

    def test_own_tokens_relay_without_virtual_network_and_restart(self):
        own = [saved_config(h)["token"] for h in self.homes]
        self.assertTrue(own[0] and own[1] and own[0] != own[1])
        ids = [self.login(0, register=True), self.login(1)]
        for i in range(2):
            self.wait_listed(i, ids[1 - i])
            status, reply = console(self.agents[i], "/ui/devices/select", {"id": ids[1 - i]})
            self.assertEqual(status, 200, reply)

        def check_both():
            for i in range(2):
                other = 1 - i
                # Selecting the other device never changed this one's token.
                self.assertEqual(saved_config(self.homes[i])["token"], own[i])
                listed = next(p for p in saved_config(self.homes[i])["peers"] if p["id"] == ids[other])
                self.assertTrue(listed["addr"].startswith("10.144.144."), listed)
                self.assertEqual(listed["token"], own[other])
                # Directly: the other agent takes the token this one holds for it.
                status, _, body = curl("-H", "X-Sync-Token: " + listed["token"],
                                       self.agents[other].base + "/api/health")
                self.assertEqual(status, 200, body)
                # Through the hub: the direct address is in a network this
                # machine has not joined, so only the relay is tried.
                status, reply = self.peer_list(i)
                self.assertEqual(status, 200, reply)

        check_both()
        for i in range(2):
            self.restart(i)
        check_both()
        # The hub holds each device's own token.
        _, login, _ = self.hub.call("POST", "/api/auth/login", {"username": "alice", "password": PASSWORD})
        _, reply, _ = self.hub.call("GET", "/api/devices", token=login["token"])
        tokens = {d["id"]: d["sync_token"] for d in reply["devices"]}
        self.assertEqual(tokens, {ids[0]: own[0], ids[1]: own[1]})
        for i in range(2):
            dialled = connects(self.logs[i])
            self.assertTrue(dialled)
            self.assertEqual([h for h in dialled if h.startswith("10.144.144.")], [], dialled)

    def test_a_virtual_address_without_relay_fails_at_once_and_sends_nothing(self):
        a = self.agents[0]
        status, reply = console(a, "/ui/devices/save", {"name": "虚网设备", "addr": "10.144.144.9:7802"})
        self.assertEqual(status, 200, reply)
        self.assertEqual(console(a, "/ui/devices/select", {"id": reply["device"]["id"]})[0], 200)
        start = time.monotonic()
        status, reply = self.peer_list(0)
        self.assertLess(time.monotonic() - start, 2)
        self.assertEqual(status, 502, reply)
        self.assertIn("本机未加入 10.144.144.0/24 虚网", reply["error"])
        self.assertEqual([h for h in connects(self.logs[0]) if h.startswith("10.144.144.")], [])

    def test_devices_entered_by_hand_survive_the_login(self):
        a = self.agents[0]
        status, reply = console(a, "/ui/devices/save",
                                {"name": "书房", "addr": self.agents[1].base, "token": "their-token"})
        self.assertEqual(status, 200, reply)
        manual = reply["device"]["id"]
        self.assertTrue(manual.startswith("manual-"), manual)
        self.login(1, register=True)
        self.login(0)
        for _ in range(2):
            status, reply = console(a, "/ui/account/sync", {})
            self.assertEqual(status, 200, reply)
        peers = saved_config(self.homes[0])["peers"]
        self.assertEqual(peers[0]["id"], manual)
        self.assertEqual((peers[0]["name"], peers[0]["token"]), ("书房", "their-token"))
        self.assertGreaterEqual(len(peers), 2)


class RelayTargetsTest(unittest.TestCase):
    """The relay dials where a device's check-in came from, never an address
    or name the device merely reported, and never the hub itself."""

    def setUp(self):
        self.hub = Hub()
        self.addCleanup(lambda: shutil.rmtree(self.hub.data, ignore_errors=True))
        self.addCleanup(self.hub.stop)
        self.token = self.hub.register("mallory")
        # A service on 127.0.0.1 that must stay out of reach.
        self.service = socket.socket()
        self.service.bind(("127.0.0.1", 0))
        self.service.listen(8)
        self.addCleanup(self.service.close)
        self.reached = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.service.accept()
            except OSError:
                return
            self.reached.append(conn)
            conn.close()

    def checkin_from(self, source, hub=None, token=None, **fields):
        hub, token = hub or self.hub, token or self.token
        status, reply, _ = hub.call("POST", "/api/devices/checkin", fields, token=token, source=source)
        self.assertEqual(status, 200, reply)
        return reply["device"]["id"]

    def test_reported_addresses_are_never_dialled(self):
        port = self.service.getsockname()[1]
        for reported in ("127.0.0.1", "localhost", "127.0.0.1:%d" % port):
            with self.subTest(reported=reported):
                del self.reached[:]
                device = self.checkin_from("127.0.0.3", name="m", sync_port=port, sync_token="x",
                                           current_easytier_ip=reported)
                status, reply, _ = self.hub.call("GET", "/api/node/%s/api/health" % device, token=self.token)
                self.assertEqual(status, 502, reply)
                self.assertEqual(self.reached, [])

    def test_the_hub_never_relays_to_itself(self):
        # A device reporting the hub's own port from where the hub listens:
        # relayed, the hub would answer with its own API.
        wildcard = Hub(host="0.0.0.0")
        self.addCleanup(lambda: shutil.rmtree(wildcard.data, ignore_errors=True))
        self.addCleanup(wildcard.stop)
        cases = [("127.0.0.1", self.hub, self.token, "127.0.0.1"),
                 ("0.0.0.0, every local address", wildcard, wildcard.register("mallory"), "127.0.0.3")]
        for listen, hub, token, source in cases:
            with self.subTest(listen=listen, source=source):
                device = self.checkin_from(source, hub, token, name="m", sync_port=hub.port, sync_token="x")
                status, reply, _ = hub.call("GET", "/api/node/%s/api/releases/latest" % device, token=token,
                                            headers={"X-Sync-Token": "x"})
                self.assertEqual(status, 502, reply)
                self.assertIn("是 Hub 自身的地址", reply["error"])


if __name__ == "__main__":
    unittest.main()
