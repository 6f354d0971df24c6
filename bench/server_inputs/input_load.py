#!/usr/bin/env python3
"""Load of a TLS input against the built-in TLS port, and the time of the
TAK input list, measured on a running server.

    bench/server_inputs/input_load.py BUILD_DIR [--clients N] [--every S]
        [--duration S] [--rounds N] [--list-clients N] [--inputs N]

Makes a data directory and starts `kelb-tak run` with a TLS port and a TLS
input (auth x509) on free loopback ports, issues a client certificate from
the server's authority with the openssl tool, then:

  1. runs `kelb-tak bench` with the same load against the input and against
     the built-in port, --rounds times each in turn, and prints both reports
     with the server's processor use and the input's rate relative to the
     port's;
  2. restarts the server with --inputs plain inputs and --list-clients TAK
     connections held open, and times GET /Marti/api/inputs (median and 95th
     percentile over 200 requests).

It reports; it never fails on a figure.
"""
import argparse
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from summary import free_port, proc_cpu as cpu, wait_port  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server_transport"))
from tls_load import issue, start, stop  # noqa: E402


def bench(binary, port, p12, ca, a, env, pid):
    c0, t0 = cpu(pid), time.time()
    run = subprocess.run([binary, "bench", "--port", str(port), "--cert", p12, "--trust", ca, "--clients",
                          str(a.clients), "--every", a.every, "--duration", a.duration],
                         capture_output=True, text=True, env=env)
    c1, t1 = cpu(pid), time.time()
    out = run.stdout.strip() + ("\n" + run.stderr.strip() if run.returncode != 0 else "")
    return out, (c1 - c0) / (t1 - t0)


def rate(report):
    """The delivered copies per second of a bench report, if any."""
    m = re.search(r"^Delivered\s.*\((\d+) per second\)", report, re.M)
    return float(m.group(1)) if m else None


def admin_auth(data):
    with open(os.path.join(data, "admin-password.txt")) as f:
        text = f.read()
    user = re.search(r"^username:\s*(\S+)", text, re.M)
    password = re.search(r"^password:\s*(\S+)", text, re.M)
    if not user or not password:
        return None
    token = base64.b64encode(f"{user.group(1)}:{password.group(1)}".encode()).decode()
    return "Basic " + token


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--every", default="1")
    ap.add_argument("--duration", default="15")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--list-clients", type=int, default=1000)
    ap.add_argument("--inputs", type=int, default=50)
    a = ap.parse_args()
    binary = os.path.join(a.build, "kelb-tak")
    work = tempfile.mkdtemp(prefix="kelb-input-load-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELB_TAK_")}
    tls, tcp, http_port, inp = free_port(), free_port(), free_port(), free_port()
    base = {"address": "127.0.0.1", "bind": "127.0.0.1", "allowAnonymous": True,
            "ports": {"tcp": tcp, "tcpAlt": 0, "tls": tls, "udp": 0, "http": http_port, "https": 0, "enroll": 0,
                      "websocket": 0, "api": 0, "federation": 0, "federationV2": 0},
            "mesh": {"enabled": False}, "videoServer": {"enabled": False},
            "limits": {"maxPerIP": 100000, "maxClients": 20000}}
    cfg = dict(base, inputs=[{"name": "bench-tls", "protocol": "tls", "port": inp}])
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump(cfg, f)
    server = None
    try:
        server = start(binary, data, env)
        if not wait_port(tls, server, 30) or not wait_port(inp, server, 30):
            print("the server did not start")
            return
        key, pem, ca, p12 = issue(data, work)
        rates = {"input": [], "port": []}
        for r in range(a.rounds):
            for name, port in (("input", inp), ("port", tls)):
                report, cores = bench(binary, port, p12, ca, a, env, server.pid)
                print(f"--- {name} (round {r + 1}), server {cores:.2f} cores\n{report}")
                if rate(report) is not None:
                    rates[name].append(rate(report))
        if rates["input"] and rates["port"]:
            i, p = statistics.mean(rates["input"]), statistics.mean(rates["port"])
            print(f"TLS input   {i:.0f} delivered/s against the built-in port's {p:.0f}/s: {100 * (i - p) / p:+.1f}%")
        stop(server)

        cfg = dict(base, inputs=[{"name": f"in-{n}", "protocol": "tcp", "port": free_port(),
                                  "auth": "anonymous"} for n in range(a.inputs)])
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(cfg, f)
        server = start(binary, data, env)
        if not wait_port(http_port, server, 30) or not wait_port(tcp, server, 30):
            print("the server did not restart")
            return
        auth = admin_auth(data)
        if not auth:
            print("no administrator password found in admin-password.txt")
            return
        held = []
        for _ in range(a.list_clients):
            held.append(socket.create_connection(("127.0.0.1", tcp)))
        time.sleep(2)
        times = []
        conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
        for _ in range(200):
            t = time.perf_counter()
            conn.request("GET", "/Marti/api/inputs?excludeDataFeeds=true", headers={"Authorization": auth})
            resp = conn.getresponse()
            body = resp.read()
            times.append((time.perf_counter() - t) * 1000)
            if resp.status != 200:
                print(f"GET /Marti/api/inputs answered {resp.status}: {body[:200]!r}")
                return
        rows = len(json.loads(body)["data"])
        times.sort()
        print(f"Input list  {rows} rows, {a.list_clients} clients held: median {statistics.median(times):.2f} ms, "
              f"p95 {times[int(len(times) * 0.95)]:.2f} ms (with the HTTP round trip)")
        for s in held:
            s.close()
    finally:
        if server:
            stop(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
