#!/usr/bin/env python3
"""Clipboard latency between two agents on loopback with headless desktops.

The latency of one copy is the time from the end of the write on A's
clipboard (reported by clip_tool) to the moment B's clipboard file is seen
replaced (polled every 0.1 ms). It covers A's change notice, the read, gzip
and hash, the push, and B's check and clipboard write.

Usage: bench/clipboard_bench.py [--bin build/wendaro] [--tools build/tools] [--rounds 30]
"""
import argparse
import os
import statistics
import struct
import subprocess
import time

import benchlib  # noqa: F401  runs the benchmark offline; puts the agent harness on the path
import agent as agent_module  # noqa: E402
from agent import Agent, Home, free_port  # noqa: E402


def dib(width, height, seed):
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, width * height * 4, 2835, 2835, 0, 0)
    row = bytes((x * 7 + seed) & 0xFF for x in range(width * 4))
    return header + row * height


def main():
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--bin", default=os.path.join(here, "..", "build", "wendaro"))
    p.add_argument("--tools", default=os.path.join(here, "..", "build", "tools"))
    p.add_argument("--rounds", type=int, default=30)
    args = p.parse_args()
    agent_module.BIN = os.path.abspath(args.bin)
    tool = os.path.join(os.path.abspath(args.tools), "clip_tool")

    home_a, home_b = Home(), Home()
    port_a, port_b = free_port(), free_port()
    a = Agent(home_a, "-peer", "127.0.0.1:%d" % port_b, listen=port_a).wait_ready()
    b = Agent(home_b, "-peer", "127.0.0.1:%d" % port_a, listen=port_b).wait_ready()
    clip_b = os.path.join(home_b.root, "desktop", "clipboard")
    try:
        env = dict(home_a.env(), WENDARO_CLIP_TOOL_TIMED="1")

        def inode():
            try:
                return os.stat(clip_b).st_ino
            except OSError:
                return None

        def one(cmd_args):
            before = inode()
            out = subprocess.run([tool] + cmd_args, env=env, check=True, capture_output=True, text=True).stdout
            written = int(out.split()[1])
            deadline = time.time() + 10
            while time.time() < deadline:
                if inode() != before:  # replaced by rename
                    return (time.time_ns() - written) / 1e6
                time.sleep(0.0001)
            raise RuntimeError("copy never arrived")

        texts = [one(["set-text", "short text %d" % i]) for i in range(args.rounds)]
        image_path = os.path.join(home_a.root, "image.dib")
        images = []
        for i in range(max(5, args.rounds // 3)):
            with open(image_path, "wb") as f:
                f.write(dib(1448, 1448, i))  # about 8 MiB
            images.append(one(["set-dib", image_path]))
        noisy = []
        for i in range(max(3, args.rounds // 6)):
            with open(image_path, "wb") as f:
                f.write(struct.pack("<IiiHHIIiiII", 40, 1448, 1448, 1, 32, 0, 1448 * 1448 * 4, 2835, 2835, 0, 0))
                f.write(os.urandom(1448 * 1448 * 4))  # does not compress: the largest payload
            noisy.append(one(["set-dib", image_path]))
        for name, values in (("short text", texts), ("8 MiB DIB", images), ("8 MiB noise", noisy)):
            print("%-12s median %7.2f ms   p90 %7.2f ms   min %7.2f ms   (%d copies)" % (
                name, statistics.median(values), sorted(values)[int(len(values) * 0.9) - 1], min(values), len(values)))
    finally:
        a.stop()
        b.stop()
        home_a.cleanup()
        home_b.cleanup()


if __name__ == "__main__":
    main()
