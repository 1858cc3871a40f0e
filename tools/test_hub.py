#!/usr/bin/env python3
"""A test account hub. For now it is the relay: any method on
/api/node/<device id>/<peer path>?<query> is forwarded to that device's peer
API with the request's X-Sync-Token, after the bearer token has been checked,
and the device's answer (status, headers, body) is streamed back.

Usage: test_hub.py --token ACCOUNT_TOKEN [--listen 127.0.0.1:0]
                   [--device ID=http://host:port ...] [--log requests.jsonl]
Prints "listening on http://host:port" on standard output once it accepts.
"""
import argparse
import http.client
import http.server
import json
import sys
import threading
import urllib.parse

HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
              "transfer-encoding", "upgrade", "host", "authorization"}
CHUNK = 256 * 1024


class Hub:
    def __init__(self, token, devices, log_path):
        self.token = token
        self.devices = devices
        self.log_path = log_path
        self.lock = threading.Lock()

    def record(self, entry):
        if not self.log_path:
            return
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def read_chunked(rfile):
    """Yields the chunks of a chunked request body."""
    while True:
        line = rfile.readline(1024)
        if not line:
            raise ConnectionError("unexpected EOF in chunked body")
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            while rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                pass
            return
        remaining = size
        while remaining:
            data = rfile.read(min(remaining, CHUNK))
            if not data:
                raise ConnectionError("unexpected EOF in chunked body")
            remaining -= len(data)
            yield data
        rfile.readline(16)


def read_length(rfile, length):
    remaining = length
    while remaining:
        data = rfile.read(min(remaining, CHUNK))
        if not data:
            raise ConnectionError("unexpected EOF in body")
        remaining -= len(data)
        yield data


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    hub = None

    def log_message(self, fmt, *args):
        pass

    def reply_json(self, status, obj):
        body = (json.dumps(obj, separators=(",", ":")) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def relay(self):
        url = urllib.parse.urlsplit(self.path)
        prefix = "/api/node/"
        if not url.path.startswith(prefix):
            return self.reply_json(404, {"error": "not found", "ok": False})
        device_id, _, rest = url.path[len(prefix):].partition("/")
        auth = self.headers.get("Authorization", "")
        self.hub.record({"method": self.command, "device": device_id, "path": "/" + rest, "query": url.query,
                         "authorization": auth, "x_sync_token": self.headers.get("X-Sync-Token")})
        if auth != "Bearer " + self.hub.token:
            return self.reply_json(401, {"error": "unauthorized", "ok": False})
        base = self.hub.devices.get(device_id)
        if not base:
            return self.reply_json(404, {"error": "设备不在线", "ok": False})
        target = urllib.parse.urlsplit(base)
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
        path = "/" + rest + ("?" + url.query if url.query else "")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP and k.lower() != "content-length"}
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body, chunked = read_chunked(self.rfile), True
        elif self.headers.get("Content-Length"):
            length = int(self.headers["Content-Length"])
            body, chunked = read_length(self.rfile, length), False
            headers["Content-Length"] = str(length)
        else:
            body, chunked = None, False
        try:
            conn.request(self.command, path, body=body, headers=headers, encode_chunked=chunked)
            resp = conn.getresponse()
        except OSError as e:
            return self.reply_json(502, {"error": "relay: %s" % e, "ok": False})
        self.send_response(resp.status, resp.reason)
        length = resp.getheader("Content-Length")
        for k, v in resp.getheaders():
            if k.lower() not in HOP_BY_HOP:
                self.send_header(k, v)
        stream_chunked = length is None and self.command != "HEAD" and resp.status not in (204, 304)
        if stream_chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        while self.command != "HEAD":
            data = resp.read1(CHUNK) if hasattr(resp, "read1") else resp.read(CHUNK)
            if not data:
                break
            if stream_chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)
            self.wfile.flush()
        if stream_chunked:
            self.wfile.write(b"0\r\n\r\n")
        conn.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = relay


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1:0")
    p.add_argument("--token", required=True)
    p.add_argument("--device", action="append", default=[])
    p.add_argument("--log")
    args = p.parse_args()
    devices = dict(d.split("=", 1) for d in args.device)
    Handler.hub = Hub(args.token, devices, args.log)
    host, port = args.listen.rsplit(":", 1)
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
    server.daemon_threads = True
    print("listening on http://%s:%d" % server.server_address[:2], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
