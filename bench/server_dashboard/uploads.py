#!/usr/bin/env python3
"""Memory of the dashboard's uploads, on a running server.

    bench/server_dashboard/uploads.py BUILD_DIR [--file-mb N] [--apk-mb N]

Starts `kelb-tak run` in a fresh data directory with the HTTP port on a free
loopback port and an administrator password of its own, then:

  1. uploads a file of --file-mb MiB (default 500) to POST /api/files as a
     multipart part (curl -F), and
  2. uploads an APK of about --apk-mb MiB (default 200) to POST /api/plugins
     as a raw body: a real package built by Debian's aapt with a large
     stored entry added, so that the manifest is read from a big archive,

printing MiB/s, the record's size and how far the server's peak resident
memory grew above what it held before each upload (the target: less than
32 MiB for either).

It reports; it never fails on a figure.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from summary import free_port, proc_peak, proc_rss, reset_peak, wait_port  # noqa: E402

FRAMEWORK = "/usr/share/android-framework-res/framework-res.apk"
PASSWORD = "bench-admin-pass-1"

MANIFEST = """<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="com.example.bench" android:versionCode="7" android:versionName="7.0">
  <uses-sdk android:minSdkVersion="21"/>
  <application android:label="Bench Plugin"/>
</manifest>
"""


def random_file(path, mb):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mb):
            f.write(block)


def measure(proc, label, mb, cmd):
    before = proc_rss(proc.pid)
    reset_peak(proc.pid)
    start = time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True)
    secs = time.monotonic() - start
    grown = max(0, proc_peak(proc.pid) - before)
    body, _, status = out.stdout.rpartition("\n")
    size = "?"
    try:
        size = json.loads(body).get("size", "?")
    except ValueError:
        pass
    ok = status == "200"
    print(f"{label} {mb} MiB: {mb / secs:.0f} MiB/s, record size {size}, resident growth "
          f"{grown / 1048576:.1f} MiB{'' if ok else ' (failed: ' + (out.stdout + out.stderr)[-200:] + ')'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--file-mb", type=int, default=500)
    ap.add_argument("--apk-mb", type=int, default=200)
    a = ap.parse_args()
    binary = os.path.join(a.build, "kelb-tak")
    work = tempfile.mkdtemp(prefix="kelb-dash-uploads-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    port = free_port()
    with open(os.path.join(data, "config.json"), "w") as f:
        f.write('{"address": "127.0.0.1", "mesh": {"enabled": false}, '
                f'"limits": {{"maxUploadMB": {max(a.file_mb, a.apk_mb) + 16}}}, '
                '"ports": {"tcp": 0, "tcpAlt": 0, "tls": 0, "udp": 0, "http": %d, "https": 0, "enroll": 0, '
                '"websocket": 0, "api": 0}}' % port)
    cmd = [binary, "run", "--data", data, "--quiet"]
    if shutil.which("taskset") and os.cpu_count() and os.cpu_count() >= 2:
        cmd = ["taskset", "-c", "0,1"] + cmd
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELB_TAK_")}
    env["KELB_TAK_ADMIN_PASSWORD"] = PASSWORD
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        if not wait_port(port, proc, 30):
            print("dashboard uploads: the server did not start")
            return
        base = f"http://127.0.0.1:{port}"
        auth = ["-u", "admin:" + PASSWORD]

        big = os.path.join(work, "big.bin")
        random_file(big, a.file_mb)
        measure(proc, "POST /api/files", a.file_mb,
                ["curl", "-sS", "-w", "\n%{http_code}"] + auth + ["-F", f"assetfile=@{big};filename=big.bin",
                                                                  base + "/api/files"])
        os.remove(big)

        src = os.path.join(work, "apk")
        os.makedirs(src)
        with open(os.path.join(src, "AndroidManifest.xml"), "w") as f:
            f.write(MANIFEST)
        apk = os.path.join(src, "bench.apk")
        built = subprocess.run(["aapt", "package", "-f", "-M", os.path.join(src, "AndroidManifest.xml"), "-I",
                                FRAMEWORK, "-F", apk], capture_output=True, text=True)
        if built.returncode != 0:
            print("dashboard uploads: aapt could not build the APK: " + built.stderr[-200:])
            return
        # A stored (not deflated) asset makes the archive as large as asked.
        random_file(os.path.join(src, "assets.bin"), a.apk_mb)
        subprocess.run(["aapt", "add", "-0", "bin", apk, "assets.bin"], cwd=src, capture_output=True)
        mb = os.path.getsize(apk) >> 20
        measure(proc, "POST /api/plugins", mb,
                ["curl", "-sS", "-w", "\n%{http_code}"] + auth + [
                    "-H", "Content-Type: application/vnd.android.package-archive", "--data-binary", "@" + apk,
                    base + "/api/plugins"])
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
