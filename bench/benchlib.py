"""What the benchmarks share: a network namespace of their own with only
loopback up (importing this module re-runs the benchmark inside one through
scripts/offline, so nothing it starts reaches another host), the integration
tests' agent harness on the import path, test files, readings from /proc, a
sampler of a process's peak memory and threads, and nginx as the reference
server, started with a generated configuration."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _isolate():
    """Re-runs this program in a network namespace with only loopback up,
    unless it already runs in one; scripts/offline fails when it cannot."""
    with open("/proc/self/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    if interfaces == ["lo"]:
        return
    sys.stdout.flush()
    offline = os.path.join(HERE, "..", "scripts", "offline")
    os.execv(offline, [offline, sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:])


_isolate()
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
from agent import free_port  # noqa: E402


def make_file(path, size):
    """size bytes (whole MiB) of random data, the same MiB repeated."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def proc_status(pid, key):
    """A number from /proc/PID/status (kB for the memory fields), 0 if absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pids):
    """User and system time the given processes have used."""
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


class ProcWatch:
    """Samples a process's resident memory and thread count until done()."""

    def __init__(self, pid, interval=0.02):
        self.pid, self.interval = pid, interval
        self.rss_kib, self.threads, self.stop = 0, 0, False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                self.rss_kib = max(self.rss_kib, proc_status(self.pid, "VmRSS"))
                self.threads = max(self.threads, proc_status(self.pid, "Threads"))
            except OSError:
                return
            time.sleep(self.interval)

    def done(self):
        """Stops sampling; the peaks are in rss_kib (and rss_mib) and threads."""
        self.stop = True
        self.thread.join()
        return self

    @property
    def rss_mib(self):
        return self.rss_kib / 1024


NGINX_CONF = """
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
{http}
}}
"""


class Nginx:
    """nginx with one worker on a free loopback port, in a folder of its own.

    http is what goes into the configuration's http block; "{root}" and
    "{port}" in it are filled in (other braces doubled). setup(root) may put
    files in the folder first; ready(port) says when nginx answers."""

    def __init__(self, http, ready, setup=None):
        self.root = tempfile.mkdtemp(prefix="wendaro-nginx-")
        # nginx's workers may run as another user (when started as root).
        os.chmod(self.root, 0o755)
        if setup:
            setup(self.root)
        self.port = free_port()
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(root=self.root, http=http.format(root=self.root, port=self.port)))
        with open(os.path.join(self.root, "stderr.log"), "w") as err:
            self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.root], stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.time() + 10
        while True:
            try:
                if ready(self.port):
                    return
            except OSError:
                pass
            if self.proc.poll() is not None or time.time() > deadline:
                with open(os.path.join(self.root, "stderr.log")) as err:
                    why = err.read()
                self.stop()
                raise RuntimeError("nginx did not start: " + why)
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)
