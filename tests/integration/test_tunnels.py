"""Port tunnels in a running agent: the rules file in the data folder, an
enabled rule forwarding to a loopback echo server, and the listener going
away with the agent."""
import json
import os
import socket
import threading
import unittest

from agent import Agent, Home, free_port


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
