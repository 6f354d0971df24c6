#!/usr/bin/env python3
"""Requests per second of the user content folder, on a running server.

    bench/server_provisioning/webcontent_load.py BUILD_DIR [--seconds S]

Starts `kelb-tak run` in a fresh data directory with the HTTP port on a free
loopback port (pinned to two processors when the machine has them), puts a
16 KiB file into its webcontent folder and runs wrk with 64 connections
for --seconds against it. It reports; it never fails on a figure.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from summary import free_port, wait_port  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=5)
    a = ap.parse_args()
    binary = os.path.join(a.build, "kelb-tak")
    work = tempfile.mkdtemp(prefix="kelb-webcontent-load-")
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "webcontent"))
    with open(os.path.join(data, "webcontent", "page.bin"), "wb") as f:
        f.write(os.urandom(16384))
    port = free_port()
    with open(os.path.join(data, "config.json"), "w") as f:
        f.write('{"address": "127.0.0.1", "mesh": {"enabled": false}, '
                '"ports": {"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": %d, "https": 0, "enroll": 0, '
                '"websocket": 0, "api": 0}}' % port)
    cmd = [binary, "run", "--data", data, "--quiet"]
    if shutil.which("taskset") and os.cpu_count() and os.cpu_count() >= 2:
        cmd = ["taskset", "-c", "0,1"] + cmd
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELB_TAK_")}
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        if not wait_port(port, proc, 30):
            print("webcontent load: the server did not start")
            return
        if not shutil.which("wrk"):
            print("webcontent 16 KiB: wrk is not installed")
            return
        out = subprocess.run(["wrk", "-t2", "-c64", f"-d{a.seconds}s", f"http://127.0.0.1:{port}/page.bin"],
                             capture_output=True, text=True).stdout
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        print(f"webcontent 16 KiB, 64 connections: {m.group(1) if m else '?'} requests/s")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
