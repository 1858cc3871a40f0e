"""A desktop session of a test's own: an Xvfb on a free display number
(reached through its Unix socket only: -nolisten tcp), a session bus
(dbus-daemon) and the real X clients of the tests (xclip, xdotool, the Tk
window of tests/x11/x_client.py), each started with that display and
nothing of the runner's session."""
import json
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

X_CLIENT = os.path.join(os.path.dirname(__file__), "..", "x11", "x_client.py")
# Debian's own interpreter, which holds python3-tk and python3-dbus.
SYSTEM_PYTHON = "/usr/bin/python3"


def client_env(display):
    env = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin", "DISPLAY": display}
    for name in ("HOME", "TMPDIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


class XServer:
    """Xvfb on a number no lock file holds, starting at a random place; a
    server that loses the race for its number makes way for the next."""

    def __init__(self, size="1920x1080x24"):
        self.proc = None
        self.display = None
        number = random.randrange(100, 900)
        for _ in range(20):
            if not os.path.exists("/tmp/.X%d-lock" % number) and self._start(number, size):
                return
            number += 1
        raise AssertionError("Xvfb did not start")

    def _start(self, number, size):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write), "-screen", "0", size,
                                      "-nolisten", "tcp"], pass_fds=(write,), env=client_env(""),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        # The number arrives once the server accepts connections; the pipe
        # closes without it when the server gives up.
        with os.fdopen(read) as f:
            reported = f.readline().strip()
        if reported:
            self.display = ":" + reported
            return True
        self.proc.wait(timeout=10)
        return False

    def run(self, *argv, input=None, timeout=20):
        """Runs a client to its end; its standard output (bytes)."""
        out = subprocess.run(list(argv), input=input, env=client_env(self.display), capture_output=True,
                             timeout=timeout)
        if out.returncode != 0:
            raise AssertionError("%s: %s" % (argv, out.stderr.decode(errors="replace")))
        return out.stdout

    def pointer(self):
        """xdotool's pointer position as (x, y)."""
        fields = dict(f.split(":") for f in self.run("xdotool", "getmouselocation").decode().split())
        return int(fields["x"]), int(fields["y"])

    def clipboard(self, target="UTF8_STRING"):
        return self.run("xclip", "-selection", "clipboard", "-o", "-t", target, timeout=10)

    def copy(self, data, target="UTF8_STRING"):
        """xclip takes the selection and serves it from the background; it
        has the selection by the time it returns, and quits once another
        client takes it."""
        subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i"], input=data,
                       env=client_env(self.display), timeout=10, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def window(self, colour, geometry):
        return XClient(self, colour, geometry)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class XClient:
    """The Tk window of x_client.py: one line per thing that happens."""

    def __init__(self, server, colour, geometry):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, X_CLIENT, colour, geometry], env=client_env(server.display),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.wait_line(lambda line: line == "ready")

    def wait_line(self, want, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if want(line.rstrip("\n")):
                return line.rstrip("\n")
        raise AssertionError("the X client never printed the line awaited")

    def wait_text(self, text, timeout=15):
        want = "text " + json.dumps(text)
        self.wait_line(lambda line: line == want, timeout)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class SessionBus:
    """A dbus-daemon with the session configuration, in a folder of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wendaro-bus-")
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                      "--address=unix:dir=" + self.dir], env=client_env(""),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon did not start")

    def call(self, service, path, method, *args):
        """gdbus's printed reply to a method call."""
        out = subprocess.run(["gdbus", "call", "--address", self.address, "--dest", service, "--object-path", path,
                              "--method", method, "--"] + list(args),
                             env=client_env(""), capture_output=True, text=True, timeout=10)
        if out.returncode != 0:
            raise AssertionError("gdbus %s: %s" % (method, out.stderr))
        return out.stdout

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def png(width, height, pixel):
    """An 8-bit RGB PNG whose pixel(x, y) gives (r, g, b)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_pixels(data):
    """(width, height, pixel(x, y) -> (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    assert data.startswith(b"\x89PNG\r\n\x1a\n"), data[:16]
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6), header
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])


def jpeg_pixels(data):
    """(width, height, pixel(x, y) -> (r, g, b)) of a JPEG, decoded by djpeg."""
    out = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True, timeout=20, check=True).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+\d+\s", out)
    assert m, out[:20]
    width, height, pixels = int(m.group(1)), int(m.group(2)), out[m.end():]
    return width, height, lambda x, y: tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])


def near(rgb, want, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))
