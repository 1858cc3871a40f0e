"""Upload names a hostile peer may send: a NUL that would turn the temporary
file into the file it replaces, and long names that only the temporary
suffix would push past the file system's limit."""
import json
import os
import socket
import time
import unittest

from agent import OneAgentTest, curl


class ReceivedNamesTest(OneAgentTest):
    def folder(self, name):
        path = os.path.join(self.home.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def test_nul_name_overwriting_and_cut_leaves_existing_file(self):
        folder = self.folder("nul")
        victim = os.path.join(folder, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        boundary = "BOUNDARY"
        head = ("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''victim%%00\r\n\r\n"
                % boundary).encode()
        half = b"x" * 200000
        s = socket.create_connection(("127.0.0.1", self.agent.listen_port), timeout=5)
        try:
            s.sendall(("POST /api/upload?dir=%s&overwrite=1 HTTP/1.1\r\nHost: x\r\nX-Sync-Token: tok\r\n"
                       "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                       % (folder, boundary, len(head) + 2 * len(half))).encode())
            s.sendall(head + half)
            # The name is refused before any byte is stored, without waiting
            # for the rest of the body.
            reply = b""
            try:
                while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            except socket.timeout:
                pass  # no answer: checked below, after what the cut did
        finally:
            s.close()  # the upload is cut halfway
        time.sleep(0.3)
        self.assertEqual(os.listdir(folder), ["victim"])
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"precious")
        status_line, _, rest = reply.partition(b"\r\n")
        self.assertIn(b" 500 ", status_line, reply)
        body = json.loads(rest.partition(b"\r\n\r\n")[2])
        self.assertEqual(body, {"error": "invalid filename", "ok": False})

    def test_name_of_250_bytes_is_stored(self):
        folder = self.folder("long")
        name = "n" * 246 + ".txt"
        source = os.path.join(self.home.root, "source.txt")
        with open(source, "wb") as f:
            f.write(b"long name content")
        for overwrite in ("0", "1"):
            status, _, body = curl(self.agent.base + "/api/upload?dir=%s&overwrite=%s" % (folder, overwrite),
                                   "-H", "X-Sync-Token: tok", "-F", "f=@%s;filename=%s" % (source, name))
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["files"][0]["name"], name)
        self.assertEqual(os.listdir(folder), [name])
        with open(os.path.join(folder, name), "rb") as f:
            self.assertEqual(f.read(), b"long name content")


if __name__ == "__main__":
    unittest.main()
