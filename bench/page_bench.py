#!/usr/bin/env python3
"""The console page's first paint on loopback against nginx serving the same
three files, side by side in one run.

Starts an agent with a temporary config and the headless desktop, fetches
index.html, app.css and app.js from its console (so nginx serves the very
bytes the program embeds), and serves them from a temporary folder with
nginx (one worker, generated configuration, access log off). Then
bench/page_bench.mjs loads both pages N times each in Debian's Chromium,
taking turns, every load cold (fresh browser context), and reads the
browser's own timing: first-contentful-paint and the navigation timing.
Prints the medians side by side, the console's ratio to nginx, and the
three files' total size, against the targets (first paint under 100 ms,
files under 150 KiB). A one-line page from the same nginx shows the
browser's own floor on this machine.

Usage: bench/page_bench.py [--runs 15] [--bin build/wendaro]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import urllib.request

from benchlib import HERE, Nginx  # also puts the agent harness on the path
import agent as agentmod  # noqa: E402
from agent import Agent, Home  # noqa: E402

FILES = [("index.html", "/", "text/html; charset=utf-8"),
         ("app.css", "/app.css", "text/css; charset=utf-8"),
         ("app.js", "/app.js", "application/javascript; charset=utf-8")]
TARGET_FCP_MS = 100
FLOOR_PAGE = "<!doctype html><meta charset=utf-8><title>floor</title><p>Velkaro · 远程控制与协同</p>\n".encode()
TARGET_KIB = 150

NGINX_HTTP = """
    types {{
        text/html html;
        text/css css;
        application/javascript js;
    }}
    charset utf-8;
    charset_types text/css application/javascript;
    server {{
        listen 127.0.0.1:{port};
        root {root}/site;
        index index.html;
    }}
"""


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as resp:
        return resp.read()


def start_nginx(files):
    def setup(root):
        site = os.path.join(root, "site")
        os.makedirs(site, mode=0o755)
        # The browser's own floor: the smallest page that paints the same script.
        for name, body in dict(files, **{"floor.html": FLOOR_PAGE}).items():
            with open(os.path.join(site, name), "wb") as f:
                f.write(body)
            os.chmod(os.path.join(site, name), 0o644)

    return Nginx(NGINX_HTTP, lambda port: fetch("http://127.0.0.1:%d/index.html" % port) == files["index.html"], setup)


def median(samples, key):
    return statistics.median(s[key] for s in samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--bin", default=None)
    args = ap.parse_args()
    if args.bin:
        agentmod.BIN = os.path.abspath(args.bin)
    for tool in ("node", "nginx", "/usr/bin/chromium"):
        if not shutil.which(tool):
            sys.exit("page_bench: missing " + tool)

    home = Home()
    agent = Agent(home).wait_ready()
    nginx = None
    try:
        console = "http://127.0.0.1:%d" % agent.ui_port
        files = {name: fetch(console + path) for name, path, _ in FILES}
        if not all(files.values()):
            sys.exit("page_bench: the program serves no page (was web/ empty at build time?)")
        nginx = start_nginx(files)
        port = nginx.port
        out = subprocess.run(["node", os.path.join(HERE, "page_bench.mjs"), str(args.runs),
                              "console=" + console + "/", "nginx=http://127.0.0.1:%d/" % port,
                              "floor=http://127.0.0.1:%d/floor.html" % port],
                             capture_output=True, text=True, timeout=600,
                             env=dict(os.environ, WENDARO_CONSOLE_KEY=agent.console_key))
        if out.returncode != 0:
            sys.exit("page_bench.mjs failed:\n" + out.stderr)
        samples = json.loads(out.stdout)
    finally:
        if nginx:
            nginx.stop()
        agent.stop()
        home.cleanup()

    total = sum(len(b) for b in files.values())
    print("files: " + ", ".join("%s %d B" % (name, len(body)) for name, body in files.items()))
    print("total: %d B = %.1f KiB (target under %d KiB: %s)" % (
        total, total / 1024, TARGET_KIB, "met" if total < TARGET_KIB * 1024 else "MISSED"))
    print("median of %d cold loads, ms from navigation start:" % args.runs)
    print("%-22s %10s %10s %8s %12s" % ("", "console", "nginx", "ratio", "empty page"))
    for key, label in (("fcp", "first contentful paint"), ("response_end", "document received"),
                       ("dom_content_loaded", "DOMContentLoaded end"), ("load", "load end")):
        c, n = median(samples["console"], key), median(samples["nginx"], key)
        print("%-22s %10.1f %10.1f %7.2fx %12.1f" % (label, c, n, c / n if n else float("nan"),
                                                     median(samples["floor"], key)))
    fcp = median(samples["console"], "fcp")
    print("console first paint %.1f ms (target under %d ms: %s)" % (
        fcp, TARGET_FCP_MS, "met" if fcp < TARGET_FCP_MS else "MISSED"))


if __name__ == "__main__":
    main()
