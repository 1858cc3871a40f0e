"""Port tunnels in a running agent: the rules file in the data folder, an
enabled rule forwarding to a loopback echo server, and the listener going
away with the agent."""
import json
import os
import socket
import threading
import unittest

from agent import Agent, Home, curl, free_port


class EchoServer:
    """Echoes every connection until the client closes, a thread each."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def console_json(agent, path, body=None):
    args = ["http://127.0.0.1:%d%s" % (agent.ui_port, path)]
    if body is not None:
        args = ["-X", "POST", "-H", "Content-Type: application/json", "--data-binary", json.dumps(body)] + args
    status, _, reply = curl(*args)
    return status, json.loads(reply)


class TunnelTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.rules_path = os.path.join(os.path.dirname(self.home.config), "tunnels.json")

    def start(self):
        agent = Agent(self.home)
        self.addCleanup(agent.stop)
        return agent.wait_ready()

    def test_first_start_writes_the_default_rules(self):
        self.start()
        with open(self.rules_path) as f:
            rules = json.load(f)
        self.assertEqual([r["id"] for r in rules], ["tunnel-apollo", "tunnel-agent", "tunnel-rdp"])
        self.assertEqual([(r["local_port"], r["remote_port"]) for r in rules], [(14799, 47990), (17801, 7801), (13389, 3389)])
        self.assertTrue(all(r["remote_host"] == "127.0.0.1" and not r["enabled"] for r in rules))

    def test_an_enabled_rule_forwards_until_the_agent_stops(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        port = free_port()
        os.makedirs(os.path.dirname(self.rules_path), exist_ok=True)
        rules = [{"id": "t1", "name": "echo", "local_port": port, "remote_host": "127.0.0.1",
                  "remote_port": echo.port, "enabled": True}]
        with open(self.rules_path, "w") as f:
            json.dump(rules, f)
        agent = self.start()
        payload = os.urandom(1 << 20)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(payload)
            self.assertEqual(recv_exactly(c, len(payload)), payload)
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(c.recv(1), b"")
        self.assertIn('tunnel "echo" 127.0.0.1:%d -> 127.0.0.1:%d' % (port, echo.port), agent.stderr())
        # A client still connected when the agent stops is disconnected, and
        # the port is free afterwards; the rules file is untouched.
        held = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(held.close)
        held.sendall(b"x")
        self.assertEqual(recv_exactly(held, 1), b"x")
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(held.recv(1), b"")
        with socket.socket() as s:
            # Closed connections may linger in TIME_WAIT; only a listener
            # would still hold the port.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(1)
        with open(self.rules_path) as f:
            self.assertEqual(json.load(f), rules)


if __name__ == "__main__":
    unittest.main()


class TunnelErrorsTest(unittest.TestCase):
    """Why a tunnel does not forward shows in the console's list."""

    def test_a_busy_port_and_a_refusing_target_show_their_errors(self):
        home = Home()
        self.addCleanup(home.cleanup)
        agent = Agent(home).wait_ready()
        self.addCleanup(agent.stop)
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        busy_port = busy.getsockname()[1]
        closed_target = free_port()  # nothing listens there
        local = free_port()

        status, reply = console_json(agent, "/ui/tunnels/save", {
            "name": "占用", "local_port": busy_port, "remote_port": 9, "remote_host": "127.0.0.1", "enabled": True})
        self.assertEqual(status, 400, reply)
        want = "本地端口 %d 监听失败: " % busy_port
        self.assertTrue(reply["error"].startswith(want), reply)
        self.assertEqual(reply["tunnel"]["last_error"], reply["error"])
        stored_id = reply["tunnel"]["id"]

        status, reply = console_json(agent, "/ui/tunnels/save", {
            "name": "拒绝", "local_port": local, "remote_port": closed_target, "remote_host": "127.0.0.1",
            "enabled": True})
        self.assertEqual(status, 200, reply)
        refused_id = reply["tunnel"]["id"]
        with socket.create_connection(("127.0.0.1", local), timeout=5) as c:
            c.settimeout(10)
            self.assertEqual(c.recv(1), b"")  # closed once the target refused

        views = {t["id"]: t for t in console_json(agent, "/ui/tunnels")[1]["tunnels"]}
        self.assertFalse(views[stored_id]["running"])
        self.assertTrue(views[stored_id]["enabled"])
        self.assertTrue(views[stored_id]["last_error"].startswith(want), views[stored_id])
        self.assertTrue(views[refused_id]["running"])
        self.assertRegex(views[refused_id]["last_error"], r"^连接远端 127\.0\.0\.1:%d 失败: .+" % closed_target)

        # Stopped on purpose, the busy rule no longer shows the old error.
        self.assertEqual(console_json(agent, "/ui/tunnels/toggle", {"id": stored_id, "enabled": False})[0], 200)
        views = {t["id"]: t for t in console_json(agent, "/ui/tunnels")[1]["tunnels"]}
        self.assertEqual(views[stored_id]["last_error"], "")
