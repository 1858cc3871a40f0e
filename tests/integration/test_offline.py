"""The test lanes run in a network namespace of their own with only loopback
up (scripts/offline), so that nothing a test starts reaches another host."""
import errno
import socket
import time
import unittest


def interfaces():
    with open("/proc/self/net/dev") as f:
        return [line.split(":")[0].strip() for line in f.readlines()[2:]]


class OfflineTest(unittest.TestCase):
    def test_only_loopback_exists(self):
        self.assertEqual(interfaces(), ["lo"])

    def test_other_hosts_are_unreachable_at_once(self):
        # Outside the namespace this would dial real hosts: never try there.
        if interfaces() != ["lo"]:
            self.fail("runs outside a namespace with only loopback: %s" % interfaces())
        # A hub-assigned virtual address and an ordinary outside one: with no
        # route but loopback the connect fails before any packet is sent.
        for host in ("10.144.144.1", "192.0.2.1"):
            with self.subTest(host=host), socket.socket() as s:
                s.settimeout(5)
                start = time.monotonic()
                with self.assertRaises(OSError) as caught:
                    s.connect((host, 7802))
                self.assertEqual(caught.exception.errno, errno.ENETUNREACH)
                self.assertLess(time.monotonic() - start, 0.5)

    def test_loopback_works(self):
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            with socket.create_connection(server.getsockname(), timeout=5):
                conn, _ = server.accept()
                conn.close()


if __name__ == "__main__":
    unittest.main()
