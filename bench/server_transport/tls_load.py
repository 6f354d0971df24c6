#!/usr/bin/env python3
"""Memory and load of the TLS stream port, measured on a running server.

    bench/server_transport/tls_load.py BUILD_DIR [--clients N] [--idle N]
        [--every S] [--duration S]

Makes a data directory, starts `kelb-tak run` with a TLS port on a free
loopback port, issues a client certificate from the server's authority with
the openssl tool, then:

  1. opens --idle TLS connections that sign in with the certificate and stay
     silent, and reports how much the server's resident memory grew per
     connection once they are all admitted;
  2. runs `kelb-tak bench` with --clients TLS clients and prints its report
     with the server's processor use.

It reports; it never fails on a figure.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from summary import free_port, proc_cpu as cpu, proc_rss as rss, wait_port  # noqa: E402

PASSWORD = "plumfern"  # the default certificate password


def start(binary, data, env):
    return subprocess.Popen([binary, "run", "--data", data, "--quiet"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def issue(data, work):
    ca, cakey = os.path.join(data, "certs", "ca.pem"), os.path.join(data, "certs", "ca.key")
    key, csr, pem = (os.path.join(work, n) for n in ("bench.key", "bench.csr", "bench.pem"))
    ext = os.path.join(work, "ext.cnf")
    with open(ext, "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj",
                    "/CN=bench", "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", cakey, "-CAcreateserial",
                    "-days", "30", "-extfile", ext, "-out", pem], **quiet)
    p12 = os.path.join(work, "bench.p12")
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-certfile", ca, "-passout",
                    f"pass:{PASSWORD}", "-out", p12], **quiet)
    return key, pem, ca, p12


def idle(port, n, key, pem, ca, pid):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_cert_chain(pem, key)
    ctx.load_verify_locations(ca)
    ctx.check_hostname = False
    before = rss(pid)
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        c = ctx.wrap_socket(s, server_hostname="127.0.0.1")
        conns.append(c)
    # Let every connection finish its admission (the protocol announcement
    # is the first thing the server sends).
    for c in conns:
        c.settimeout(5)
        try:
            c.recv(4096)
        except (socket.timeout, ssl.SSLError, OSError):
            pass
    time.sleep(2)
    after = rss(pid)
    for c in conns:
        c.close()
    return before, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--every", default="1")
    ap.add_argument("--duration", default="20")
    a = ap.parse_args()
    binary = os.path.join(a.build, "kelb-tak")
    work = tempfile.mkdtemp(prefix="kelb-tls-load-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELB_TAK_")}
    tls, tcp = free_port(), free_port()
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"address": "127.0.0.1", "allowAnonymous": True,
                   "ports": {"tcp": tcp, "tcpAlt": 0, "tls": tls, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                             "websocket": 0, "api": 0, "federation": 0, "federationV2": 0},
                   "mesh": {"enabled": False}, "limits": {"maxPerIP": 100000}}, f)
    server = None
    try:
        server = start(binary, data, env)
        if not wait_port(tls, server, 30):
            print("the server did not start")
            return
        key, pem, ca, p12 = issue(data, work)
        if a.idle > 0:
            before, after = idle(tls, a.idle, key, pem, ca, server.pid)
            print(f"Idle TLS    {a.idle} connections, {(after - before) / a.idle / 1024:.1f} KiB resident "
                  f"each ({before / 2**20:.0f} -> {after / 2**20:.0f} MiB)")
        stop(server)
        server = start(binary, data, env)
        if not wait_port(tls, server, 30):
            print("the server did not restart")
            return
        c0, t0 = cpu(server.pid), time.time()
        run = subprocess.run([binary, "bench", "--port", str(tls), "--cert", p12, "--trust", ca, "--clients",
                              str(a.clients), "--every", a.every, "--duration", a.duration],
                             capture_output=True, text=True, env=env)
        c1, t1 = cpu(server.pid), time.time()
        print(run.stdout.strip())
        if run.returncode != 0:
            print(run.stderr.strip())
        print(f"Server      {(c1 - c0) / (t1 - t0):.2f} cores, {rss(server.pid) / 2**20:.0f} MiB resident")
    finally:
        if server:
            stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
