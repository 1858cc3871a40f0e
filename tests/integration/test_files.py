"""File endpoints against a real agent, with curl, unzip and Python's zipfile."""
import hashlib
import io
import json
import os
import socket
import subprocess
import time
import unittest
import zipfile

from agent import OneAgentTest, curl


class FilesTest(OneAgentTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recv = os.path.join(cls.home.root, "Downloads", "RemoteFiles")

    def api(self, path, *args):
        return curl(self.agent.base + path, "-H", "X-Sync-Token: tok", *args)

    def write(self, rel, data):
        path = os.path.join(self.home.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def no_part_files(self, folder):
        for root, _, files in os.walk(folder):
            for name in files:
                self.assertNotIn(".part.", name, os.path.join(root, name))

    def test_upload_keywords_names_and_overwrite(self):
        src = self.write("src/a.txt", b"hello")
        status, _, body = self.api("/api/upload?dir=%20recv%20", "-F", "file=@%s" % src)
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["dir"], self.recv)
        self.assertEqual(reply["files"][0], {"name": "a.txt", "path": os.path.join(self.recv, "a.txt"), "size": 5,
                                             "sha256": hashlib.sha256(b"hello").hexdigest()})
        # Only "1" overwrites.
        status, _, body = self.api("/api/upload?overwrite=true", "-F", "file=@%s" % src)
        self.assertEqual(json.loads(body)["files"][0]["name"], "a (1).txt")
        status, _, body = self.api("/api/upload?overwrite=1", "-F", "file=@%s;filename=a.txt" % self.write("src/b", b"new"))
        self.assertEqual(json.loads(body)["files"][0]["name"], "a.txt")
        with open(os.path.join(self.recv, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        # Keywords and a path that climbs out by its part name.
        status, _, body = self.api("/api/upload?dir=Desktop", "-F", "file=@%s;filename=..\\..\\evil.dll" % src,
                                   "-F", "note=ignored")
        self.assertEqual(status, 200, body)
        self.assertTrue(os.path.isfile(os.path.join(self.home.root, "Desktop", "evil.dll")))
        target = os.path.join(self.home.root, "some", "where", "..", "here")
        status, _, body = self.api("/api/upload?dir=" + target.replace(" ", "%20"), "-F", "f=@%s" % src)
        self.assertEqual(json.loads(body)["dir"], os.path.join(self.home.root, "some", "here"))

    def test_upload_errors(self):
        cases = [
            (["-X", "GET"], "/api/upload", 405, "POST required"),
            (["-X", "POST", "-H", "Content-Type: text/plain", "-d", "x"], "/api/upload", 400,
             "multipart: request Content-Type isn't multipart/form-data"),
            (["-X", "POST", "-H", "Content-Type: multipart/form-data", "-d", "x"], "/api/upload", 400,
             "multipart: no multipart boundary param in Content-Type"),
            (["-F", "note=only a field"], "/api/upload", 400, "no files in upload"),
            (["-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=XX", "--data-binary", "garbage"],
             "/api/upload", 400, None),
        ]
        for args, path, want, text in cases:
            status, _, body = self.api(path, *args)
            self.assertEqual(status, want, (args, body))
            reply = json.loads(body)
            self.assertFalse(reply["ok"])
            if text:
                self.assertEqual(reply["error"], text)
            else:
                self.assertTrue(reply["error"].startswith("read part: "), reply)

    def test_upload_cut_off_midway_keeps_earlier_files_and_no_part_file(self):
        folder = os.path.join(self.home.root, "cut")
        boundary = "BOUNDARY"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"first.bin\"\r\n\r\n" % boundary).encode()
        body += b"1" * 1000 + b"\r\n"
        body += ("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"second.bin\"\r\n\r\n" % boundary).encode()
        body += b"2" * 500000
        s = socket.create_connection(("127.0.0.1", self.agent.listen_port))
        s.sendall(("POST /api/upload?dir=%s HTTP/1.1\r\nHost: x\r\nX-Sync-Token: tok\r\n"
                   "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                   % (folder, boundary, len(body) + 1000000)).encode())
        s.sendall(body)
        time.sleep(0.3)
        s.close()
        deadline = time.time() + 5
        while time.time() < deadline and not os.path.exists(os.path.join(folder, "first.bin")):
            time.sleep(0.05)
        time.sleep(0.3)
        self.assertEqual(sorted(os.listdir(folder)), ["first.bin"])
        self.no_part_files(folder)
        status, _, _ = self.api("/api/health")
        self.assertEqual(status, 200)

    def test_list(self):
        self.write("Documents/x.txt", b"x")
        status, _, body = self.api("/api/fs/list?path=__roots__")
        roots = json.loads(body)
        self.assertEqual(json.loads(self.api("/api/fs/list")[2]), roots)
        names = [e["name"] for e in roots["entries"]]
        self.assertEqual(names[0], "接收目录 (RemoteFiles)")
        self.assertIn("文档 (Documents)", names)
        self.assertEqual(names[-1], "/")
        self.assertEqual(roots["path"], "")
        self.assertTrue(all(e["is_dir"] and e["size"] == 0 and e["mod_time"] == "" for e in roots["entries"]))

        base = os.path.join(self.home.root, "listing")
        for rel in ["b.txt", "A.txt", "zdir/x", "Cdir/y"]:
            self.write(os.path.join("listing", rel), b"12345")
        status, _, body = self.api("/api/fs/list?path=%20" + base + "/./%20")
        reply = json.loads(body)
        self.assertEqual(status, 200)
        self.assertEqual([e["name"] for e in reply["entries"]], ["Cdir", "zdir", "A.txt", "b.txt"])
        self.assertEqual(reply["path"], base)
        self.assertEqual(reply["parent"], self.home.root)
        entry = reply["entries"][2]
        self.assertEqual(entry["path"], os.path.join(base, "A.txt"))
        self.assertEqual(entry["size"], 5)
        self.assertRegex(entry["mod_time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d$")
        self.assertEqual(json.loads(self.api("/api/fs/list?path=/")[2])["parent"], "/")
        status, _, body = self.api("/api/fs/list?path=/no/such/dir")
        self.assertEqual(status, 400)
        self.assertIn("no such file", json.loads(body)["error"].lower())

    def test_download_file_ranges_and_conditions(self):
        path = self.write("dl/report 1.pdf", b"%PDF-0123456789")
        q = "/api/fs/download?path=" + path.replace(" ", "%20")
        status, head, body = self.api(q)
        self.assertEqual((status, body), (200, b"%PDF-0123456789"))
        self.assertIn("Content-Type: application/pdf", head)
        self.assertIn('Content-Disposition: attachment; filename="report 1.pdf"', head)
        self.assertIn("Accept-Ranges: bytes", head)
        self.assertIn("Content-Length: 15", head)
        last_modified = [l.split(": ", 1)[1] for l in head.split("\r\n") if l.lower().startswith("last-modified")][0]
        cases = [
            (["-H", "Range: bytes=2-4"], 206, b"DF-"),
            (["-H", "Range: bytes=-3"], 206, b"789"),
            (["-H", "Range: bytes=100-200"], 416, None),
            (["-H", "If-Modified-Since: " + last_modified], 304, b""),
            (["-H", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"], 200, b"%PDF-0123456789"),
        ]
        for args, want, content in cases:
            status, head, body = self.api(q, *args)
            self.assertEqual(status, want, args)
            if content is not None:
                self.assertEqual(body, content, args)
        # HEAD: headers as for GET, no content (curl -I prints the headers as its output).
        status, head, body = self.api(q, "-I")
        self.assertEqual(status, 200)
        self.assertIn("Content-Length: 15", head)
        self.assertNotIn(b"%PDF", body)
        # Resume with curl's own range option.
        out = os.path.join(self.home.root, "resumed.pdf")
        with open(out, "wb") as f:
            f.write(b"%PDF-")
        subprocess.run(["curl", "-s", "-C", "-", "-o", out, "-H", "X-Sync-Token: tok", self.agent.base + q], check=True)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"%PDF-0123456789")

        self.write("dl/照片.bin", b"\x00\x01binary")
        status, head, body = self.api("/api/fs/download?path=" + os.path.join(self.home.root, "dl", "照片.bin"))
        self.assertIn("filename*=utf-8''%E7%85%A7%E7%89%87.bin", head)
        self.assertIn("Content-Type: application/octet-stream", head)

        for q, want in [("/api/fs/download", 400), ("/api/fs/download?path=/no/such/file", 404)]:
            status, _, body = self.api(q)
            self.assertEqual(status, want)
            self.assertFalse(json.loads(body)["ok"])

    def test_download_folder_as_zip(self):
        base = os.path.join(self.home.root, "照片")
        os.makedirs(os.path.join(base, "empty", "deeper"))
        files = {"sub/a.jpg": os.urandom(100000), "b.txt": b"text " * 1000, "sub/z/c.bin": b""}
        for rel, data in files.items():
            self.write(os.path.join("照片", rel), data)
        os.symlink("/etc/hostname", os.path.join(base, "link"))
        status, head, body = self.api("/api/fs/download?path=" + base)
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: application/zip", head)
        self.assertIn("filename*=utf-8''%E7%85%A7%E7%89%87.zip", head)
        self.assertNotIn("Content-Length", head)
        archive = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(archive.testzip())
        self.assertEqual(archive.namelist(), ["b.txt", "sub/a.jpg", "sub/z/c.bin"])
        for rel, data in files.items():
            self.assertEqual(archive.read(rel), data)
            self.assertEqual(archive.getinfo(rel).compress_type, zipfile.ZIP_DEFLATED)
        path = os.path.join(self.home.root, "out.zip")
        with open(path, "wb") as f:
            f.write(body)
        subprocess.run(["unzip", "-tq", path], check=True, capture_output=True)

        empty = os.path.join(self.home.root, "only-empty")
        os.makedirs(os.path.join(empty, "a", "b"))
        status, _, body = self.api("/api/fs/download?path=" + empty)
        self.assertEqual(status, 200)
        self.assertEqual(zipfile.ZipFile(io.BytesIO(body)).namelist(), [])

    def test_client_leaving_a_zip_stream(self):
        base = os.path.join(self.home.root, "big")
        for i in range(8):
            self.write("big/f%d" % i, os.urandom(4 << 20))
        s = socket.create_connection(("127.0.0.1", self.agent.listen_port))
        s.sendall(("GET /api/fs/download?path=%s HTTP/1.1\r\nHost: x\r\nX-Sync-Token: tok\r\n\r\n" % base).encode())
        s.recv(65536)
        s.close()
        time.sleep(0.2)
        status, _, _ = self.api("/api/health")
        self.assertEqual(status, 200)

    def test_events(self):
        src = self.write("ev/e.txt", b"12")
        self.api("/api/upload?dir=" + os.path.join(self.home.root, "evdir"), "-F", "file=@%s" % src)
        # The event log is shown by the console; here it is enough that the
        # agent keeps serving after recording events of every kind.
        self.api("/api/fs/download?path=" + src)
        self.assertEqual(self.api("/api/health")[0], 200)


if __name__ == "__main__":
    unittest.main()
