#!/usr/bin/env python3
"""Transfers of a 1 GiB file on loopback against a raw socat file copy.

Runs side by side in one go: the reference (socat -b 262144 from a file into a
TCP listener that writes a file), then push (one-shot upload into an agent),
pull (one-shot download from it) and a plain HTTP download with curl, and
beside them what bounds them: SHA-256 of the file alone (push and pull hash
every byte in one stream) and curl from nginx's sendfile. Every transfer
writes the file to disk and, for ours, hashes it; a second reference, socat
into /dev/null, is for curl into /dev/null, which leaves out curl's own small
writes. Every transfer
reads the same source file and its copy is deleted before the next one
starts, so each writes into the page cache with the same amount of it in
use (a copy kept alive would make the next one take pages never used before).

The first round runs on memory as the machine has it ("cold": a virtual
machine may pay for every page the kernel hands out for the first time);
then memory is warmed by touching and freeing a few times the file size, and
the further rounds ("warm") are reported as medians. Each transfer's ratio is
to the reference of the same rounds. Peak RSS is the agent's resident memory,
the highest over all rounds. CPU seconds (all processes taking part) show
the cost of each transfer where a loaded machine makes its time unreliable.

Usage: bench/transfer_bench.py [--size-mib 1024] [--runs 3] [--bin build/wendaro]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

from benchlib import Nginx, ProcWatch, make_file  # also puts the agent harness on the path
from agent import Agent, Home, free_port  # noqa: E402


def warm_memory(mib):
    """Touches and frees mib MiB, so later page allocations find memory the
    host has already backed."""
    chunks = []
    for _ in range(mib // 256):
        b = bytearray(256 << 20)
        for i in range(0, len(b), 4096):
            b[i] = 1
        chunks.append(b)
    del chunks


def proc_cpu(pid):
    """User plus system CPU seconds a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# Reads the file in 1 MiB pieces and hashes it with OpenSSL's SHA-256 (as
# hashlib does): one stream's ceiling for a transfer that hashes every byte.
HASH_ALONE = """
import hashlib, sys, time
start = time.perf_counter()
h, buf = hashlib.sha256(), bytearray(1 << 20)
view = memoryview(buf)
with open(sys.argv[1], "rb", buffering=0) as f:
    while n := f.readinto(buf):
        h.update(view[:n])
print(time.perf_counter() - start)
"""


def hash_alone(src):
    out = subprocess.run(["python3", "-c", HASH_ALONE, src], check=True, capture_output=True, text=True).stdout
    return float(out)


def socat_copy(src, dst):
    port = free_port()
    server = subprocess.Popen(["socat", "-u", "-b", "262144", "TCP-LISTEN:%d,reuseaddr" % port,
                               "OPEN:%s,creat,trunc" % dst])
    time.sleep(0.2)

    def run():
        subprocess.run(["socat", "-u", "-b", "262144", "OPEN:%s" % src, "TCP:127.0.0.1:%d" % port], check=True)
        server.wait()
    return timed(run)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--runs", type=int, default=3, help="rounds in all: one cold, the rest warm")
    p.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "wendaro"))
    args = p.parse_args()
    os.environ["WENDARO_BIN"] = os.path.abspath(args.bin)
    import agent as agent_module
    agent_module.BIN = os.environ["WENDARO_BIN"]

    work = tempfile.mkdtemp(prefix="wendaro-bench-")
    home = Home()
    try:
        size = args.size_mib << 20
        src = os.path.join(work, "big.bin")
        make_file(src, size)
        remote = Agent(home).wait_ready()
        # nginx's worker may run as another user: let it read the source.
        os.chmod(work, 0o755)
        os.chmod(src, 0o644)
        nginx = Nginx("server {{ listen 127.0.0.1:{port}; root %s; sendfile on; }}" % work,
                      lambda port: urllib.request.urlopen(urllib.request.Request(
                          "http://127.0.0.1:%d/big.bin" % port, method="HEAD"), timeout=2) is not None)
        peer = "127.0.0.1:%d" % remote.listen_port
        inbox = os.path.join(home.root, "inbox")
        os.makedirs(inbox)

        def cli(*a):
            subprocess.run([agent_module.BIN, "-config", os.path.join(work, "cfg.json"), "-peer", peer,
                            "-token", "tok"] + list(a), check=True, stdout=subprocess.DEVNULL)

        def watched(fn):
            """Seconds, peak RSS of the agent and CPU seconds of the agent and
            the other processes taking part."""
            watch = ProcWatch(remote.proc.pid)
            cpu = proc_cpu(remote.proc.pid) + children_cpu()
            t = timed(fn)
            return t, watch.done().rss_kib // 1024, proc_cpu(remote.proc.pid) + children_cpu() - cpu

        def one_round():
            """Seconds and peak RSS (MiB, None for the reference) per transfer."""
            out = {}
            socat_out = os.path.join(work, "socat.out")
            cpu = children_cpu()
            t = socat_copy(src, socat_out)
            out["ref"] = (t, None, children_cpu() - cpu)
            os.remove(socat_out)
            cpu = children_cpu()
            t = hash_alone(src)
            out["sha"] = (t, None, children_cpu() - cpu)
            cpu = children_cpu()
            t = socat_copy(src, os.devnull)
            out["ref_null"] = (t, None, children_cpu() - cpu)
            out["push"] = watched(lambda: cli("-op", "push", "-src", src, "-dst", inbox))
            os.remove(os.path.join(inbox, "big.bin"))
            pulled = os.path.join(work, "pulled")
            out["pull"] = watched(lambda: cli("-op", "pull", "-src", src, "-dst", pulled))
            shutil.rmtree(pulled)
            curl_out = os.path.join(work, "curl.out")
            out["curl"] = watched(lambda: subprocess.run(
                ["curl", "-s", "-o", curl_out, "-H", "X-Sync-Token: tok",
                 remote.base + "/api/fs/download?path=" + src], check=True))
            os.remove(curl_out)
            out["curl_null"] = watched(lambda: subprocess.run(
                ["curl", "-s", "-o", os.devnull, "-H", "X-Sync-Token: tok",
                 remote.base + "/api/fs/download?path=" + src], check=True))
            cpu = children_cpu()
            t = timed(lambda: subprocess.run(["curl", "-s", "-o", curl_out,
                                              "http://127.0.0.1:%d/big.bin" % nginx.port], check=True))
            out["nginx"] = (t, None, children_cpu() - cpu)
            os.remove(curl_out)
            cpu = children_cpu()
            t = timed(lambda: subprocess.run(["curl", "-s", "-o", os.devnull,
                                              "http://127.0.0.1:%d/big.bin" % nginx.port], check=True))
            out["nginx_null"] = (t, None, children_cpu() - cpu)
            return out

        cold = one_round()
        warm_memory(3 * args.size_mib + 512)
        warm = [one_round() for _ in range(max(args.runs - 1, 1))]
        remote.stop()
        nginx.stop()

        # (key, name, the reference its ratio is to)
        names = [("ref", "socat -b 262144 copy (reference)", "ref"),
                 ("sha", "SHA-256 of the file alone", "ref"),
                 ("push", "push (one-shot upload)", "ref"),
                 ("pull", "pull (one-shot download)", "ref"),
                 ("curl", "download (curl)", "ref"),
                 ("nginx", "download (curl) from nginx", "ref"),
                 ("ref_null", "socat copy to /dev/null (reference)", "ref_null"),
                 ("curl_null", "download (curl) to /dev/null", "ref_null"),
                 ("nginx_null", "download (curl) from nginx to /dev/null", "ref_null")]
        print("%d MiB; cold: first round; warm: median of %d rounds after warming memory" % (args.size_mib, len(warm)))
        print("%-40s %8s %7s   %8s %7s %7s   %9s %7s" % ("transfer", "cold s", "ratio", "warm s", "MB/s", "ratio",
                                                         "peak RSS", "CPU s"))
        for key, name, ref in names:
            cold_ref = cold[ref][0]
            warm_ref = statistics.median(r[ref][0] for r in warm)
            c = cold[key][0]
            w = statistics.median(r[key][0] for r in warm)
            rss = [x for x in [cold[key][1]] + [r[key][1] for r in warm] if x is not None]
            cpu = statistics.median(r[key][2] for r in warm)
            print("%-40s %8.2f %6.2fx   %8.2f %7.0f %6.2fx   %9s %7.2f" % (
                name, c, cold_ref / c, w, size / w / 1e6, warm_ref / w, "%d MiB" % max(rss) if rss else "-", cpu))
        print("CPU s: warm median of user plus system time, all processes taking part (agent, CLI, curl, socat);\n"
              "nginx's own CPU is not counted. The /dev/null rows leave out the receiver's disk write: curl writes\n"
              "4 and 12 KiB at a time, which sets its own ceiling (the nginx row shows it)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        home.cleanup()


if __name__ == "__main__":
    main()
