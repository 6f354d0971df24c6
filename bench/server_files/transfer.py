#!/usr/bin/env python3
"""Upload and download figures of the stored files, on a running server.

    bench/server_files/transfer.py BUILD_DIR [--size-mb N] [--seconds S] [--xmpp]

Starts `kelb-tak run` in a fresh data directory with the HTTP port on a free
loopback port (pinned to two processors when the machine has them), then:

  1. uploads a file of --size-mb MiB (default 1024) with curl as a raw body (PUT, streamed by curl)
     and downloads it again, printing MiB/s and how far the server's peak
     resident memory grew above what it held before each transfer;
  2. runs wrk with 64 connections for --seconds against the download of a
     4 KiB file and prints the requests per second.

With --xmpp the big file goes through the chat file transfer routes
(/Marti/api/xmpp/transfer/...) instead of the TAK sync routes.

It reports; it never fails on a figure.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from summary import free_port, proc_peak, proc_rss, reset_peak, wait_port  # noqa: E402


def timed(cmd):
    start = time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True)
    return time.monotonic() - start, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--xmpp", action="store_true")
    a = ap.parse_args()
    binary = os.path.join(a.build, "kelb-tak")
    work = tempfile.mkdtemp(prefix="kelb-files-transfer-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    port = free_port()
    with open(os.path.join(data, "config.json"), "w") as f:
        f.write('{"address": "127.0.0.1", "allowAnonymous": true, "mesh": {"enabled": false}, '
                f'"limits": {{"maxUploadMB": {a.size_mb + 1}}}, '
                '"ports": {"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": %d, "https": 0, "enroll": 0, '
                '"websocket": 0, "api": 0}}' % port)
    cmd = [binary, "run", "--data", data, "--quiet"]
    if shutil.which("taskset") and os.cpu_count() and os.cpu_count() >= 2:
        cmd = ["taskset", "-c", "0,1"] + cmd
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELB_TAK_")}
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        if not wait_port(port, proc, 30):
            print("files transfer: the server did not start")
            return
        base = f"http://127.0.0.1:{port}"
        big = os.path.join(work, "big.bin")
        block = os.urandom(1 << 20)
        with open(big, "wb") as f:
            for _ in range(a.size_mb):
                f.write(block)
        before = proc_rss(proc.pid)
        reset_peak(proc.pid)
        if a.xmpp:
            kind, up, down = "xmpp", base + "/Marti/api/xmpp/transfer/BENCH/big.bin", base + "/Marti/api/xmpp/transfer/BENCH/big.bin"
        else:
            kind, up, down = "files", base + "/Marti/sync/upload?uid=big", base + "/Marti/sync/content?uid=big"
        secs, out = timed(["curl", "-sS", "-w", "\\n%{http_code}", "-H", "Content-Type: application/octet-stream", "-T", big,
                           up])
        grown = max(0, proc_peak(proc.pid) - before)
        ok = out.stdout.endswith("200") if a.xmpp else '"Hash"' in out.stdout
        print(f"{kind} upload {a.size_mb} MiB: {a.size_mb / secs:.0f} MiB/s, resident growth "
              f"{grown / 1048576:.1f} MiB{'' if ok else ' (failed: ' + (out.stdout + out.stderr)[-200:] + ')'}")
        os.remove(big)
        before = proc_rss(proc.pid)
        reset_peak(proc.pid)
        secs, out = timed(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", down])
        grown = max(0, proc_peak(proc.pid) - before)
        got = int(out.stdout or 0)
        print(f"{kind} download {got >> 20} MiB: {(got >> 20) / secs:.0f} MiB/s, resident growth "
              f"{grown / 1048576:.1f} MiB")
        if a.xmpp:
            return

        small = os.path.join(work, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(4096))
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                        "--data-binary", "@" + small, base + "/Marti/sync/upload?uid=small"])
        if shutil.which("wrk"):
            out = subprocess.run(["wrk", "-t2", "-c64", f"-d{a.seconds}s", base + "/Marti/sync/content?uid=small"],
                                 capture_output=True, text=True).stdout
            m = re.search(r"Requests/sec:\s+([\d.]+)", out)
            print(f"files download 4 KiB, 64 connections: {m.group(1) if m else '?'} requests/s")
        else:
            print("files download 4 KiB: wrk is not installed")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
