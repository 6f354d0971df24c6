#!/usr/bin/env python3
"""Two kelb-tak processes on loopback joined as a cluster, measured from outside.

  nodes_load.py BINARY [--rate 20000] [--seconds 10] [--blob-mib 0]

Forwarding: one TCP client on node A sends `rate` position events a second;
a client on A and one on B receive them. The added latency of an event is the
time it reached B's client less the time it reached A's client; the p50, p99
and the share delivered on B are printed.

Blob (--blob-mib N): a file of N MiB is uploaded on A before B joins; B copies
it after the join. The growth of resident memory of both processes while the
copy runs is printed (the largest VmRSS sampled every 20 ms less the first).
"""
import argparse
import hashlib
import json
import multiprocessing as mp
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from ports import free_port  # noqa: E402




class Node:
    def __init__(self, binary, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="kelb-nodes-load-" + name + "-")
        self.http, self.enroll, self.tcp = free_port(), free_port(), free_port()
        cfg = {"name": name, "address": "127.0.0.1", "bind": "127.0.0.1", "mesh": {"enabled": False},
               "videoServer": {"enabled": False}, "voice": {"enabled": False}, "calls": {"turnPort": -1},
               "limits": {"queueLength": 65536},
               "ports": {"tcp": self.tcp, "tcpAlt": 0, "tls": 0, "udp": 0, "http": self.http, "https": 0,
                         "enroll": self.enroll, "websocket": 0, "api": 0, "federation": 0, "federationV2": 0}}
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        self.binary = binary
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary, "run", "--data", self.dir], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.wait_up()

    def wait_up(self, limit=60):
        end = time.time() + limit
        while time.time() < end:
            try:
                if self.call("GET", "/api/cluster")[0] == 200:
                    return
            except Exception:
                pass
            time.sleep(0.2)
        raise RuntimeError(self.name + " did not start")

    def token(self):
        with open(os.path.join(self.dir, "control.token")) as f:
            return f.read().strip()

    def call(self, method, path, body=None, headers=None, timeout=30):
        h = {"Authorization": "Bearer " + self.token()}
        h.update(headers or {})
        data = body
        if isinstance(body, (dict, list)):
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http, path), data=data, method=method,
                                     headers=h)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def pid(self):
        # After a join the server restarts inside the same process.
        return self.proc.pid

    def rss(self):
        with open("/proc/%d/status" % self.pid()) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def linked(a, b, limit=60):
    end = time.time() + limit
    while time.time() < end:
        try:
            st, body = a.call("GET", "/api/cluster")
            rows = json.loads(body).get("nodes", [])
            if any(r["name"] == b.name and r["state"] == "connected" and r.get("synced") for r in rows):
                return True
        except Exception:
            pass
        time.sleep(0.2)
    return False


def form(a, b):
    st, body = a.call("POST", "/api/cluster/invite")
    code = json.loads(body)["code"]
    st, body = b.call("POST", "/api/cluster/join", {"code": code})
    assert st == 200, body
    note("joined")
    time.sleep(1.5)
    b.wait_up()
    assert linked(a, b) and linked(b, a), "no link"
    note("linked")


def note(text):
    print(text, file=sys.stderr, flush=True)


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def receiver(port, n, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(1.0)
    seen = {}
    pat = re.compile(rb'callsign="s-(\d+)"')
    buf = b""
    out.send("ready")
    quiet = 0
    while quiet < 3:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            if out.poll():
                quiet += 1
            continue
        if not chunk:
            break
        now = time.monotonic_ns()
        buf += chunk
        cut = buf.rfind(b"</event>")
        if cut < 0:
            continue
        for m in pat.finditer(buf, 0, cut):
            seen.setdefault(int(m.group(1)), now)
        buf = buf[cut + 8:]
    out.send(seen)


def forwarding(a, b, rate, seconds):
    pipes, procs = [], []
    for port in (a.tcp, b.tcp):
        mine, theirs = mp.Pipe()
        p = mp.Process(target=receiver, args=(port, rate * seconds, theirs))
        p.start()
        assert mine.recv() == "ready"
        pipes.append(mine)
        procs.append(p)
    time.sleep(1)
    if os.environ.get("PERF"):
        for n in (a, b):
            subprocess.Popen(["perf", "record", "-g", "-o", os.path.join("/tmp", "i69-perf-" + n.name + ".data"),
                              "-p", str(n.pid()), "--", "sleep", "4"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    s = socket.create_connection(("127.0.0.1", a.tcp))
    now = time.time()
    # 500 simulated devices, each reporting in turn; the sequence number
    # travels in the callsign.
    head = ('<event version="2.0" uid="lt-%d" type="a-f-G-U-C" how="m-g" time="{0}" start="{0}" stale="{1}">'
            '<point lat="1.5" lon="2.5" hae="0" ce="9" le="9"/><detail><contact callsign="s-%d"/>'
            '</detail></event>')
    tmpl = head.format(stamp(now), stamp(now + 600))
    total = rate * seconds
    per_ms = max(1, rate // 1000)
    start = time.monotonic()
    sent = 0
    while sent < total:
        due = int((time.monotonic() - start) * rate)
        if due <= sent:
            time.sleep(0.0005)
            continue
        k = min(due - sent, per_ms * 20, total - sent)
        s.sendall("".join(tmpl % (i % 500, i) for i in range(sent, sent + k)).encode())
        sent += k
    took = time.monotonic() - start
    note("sent %d in %.1f s" % (total, took))
    time.sleep(3)
    for p in pipes:
        p.send("stop")
    seenA, seenB = pipes[0].recv(), pipes[1].recv()
    for p in procs:
        p.join()
    added = sorted((seenB[i] - seenA[i]) / 1e6 for i in seenB if i in seenA)

    def pct(v, q):
        return v[int(q * (len(v) - 1))] if v else float("nan")

    def logged(n, text):
        try:
            with open(os.path.join(n.dir, "logs", "kelb-tak.log")) as f:
                return f.read().count(text)
        except OSError:
            return 0

    print(json.dumps({"rate": rate, "seconds": seconds, "sentRate": round(total / took), "sent": total,
                      "linksDropped": logged(a, "cluster link is too slow"),
                      "onA": len(seenA), "onB": len(seenB),
                      "addedP50ms": round(pct(added, 0.5), 2), "addedP99ms": round(pct(added, 0.99), 2),
                      "addedMaxms": round(pct(added, 1.0), 2)}))


def blob(a, b, mib):
    path = os.path.join(a.dir, "big.bin")
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(mib):
            f.write(block[: (1 << 20) - 1] + bytes([i % 256]))
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    h = digest.hexdigest()
    up = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                         "Authorization: Bearer " + a.token(), "-F", "assetfile=@" + path,
                         "http://127.0.0.1:%d/Marti/sync/upload?name=big.bin" % a.http], capture_output=True)
    assert up.stdout == b"200", up.stdout
    os.remove(path)
    time.sleep(1)
    baseA = a.rss()
    target = os.path.join(b.dir, "files", h[:2], h)
    st, body = a.call("POST", "/api/cluster/invite")
    code = json.loads(body)["code"]
    st, body = b.call("POST", "/api/cluster/join", {"code": code})
    time.sleep(1.0)
    b.wait_up()
    baseB = b.rss()
    peakA, peakB = baseA, baseB
    start = time.time()
    while not os.path.exists(target) and time.time() - start < 600:
        peakA, peakB = max(peakA, a.rss()), max(peakB, b.rss())
        time.sleep(0.02)
    took = time.time() - start
    print(json.dumps({"blobMiB": mib, "copied": os.path.exists(target), "seconds": round(took, 1),
                      "servingGrowthMiB": round((peakA - baseA) / 1048576, 1),
                      "fetchingGrowthMiB": round((peakB - baseB) / 1048576, 1)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rate", type=int, default=20000)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--blob-mib", type=int, default=0)
    ap.add_argument("--one-node", action="store_true", help="both receivers on A: the figures without the cluster")
    o = ap.parse_args()
    a, b = Node(o.binary, "alpha"), Node(o.binary, "bravo")
    try:
        a.start()
        b.start()
        note("started")
        if o.blob_mib:
            blob(a, b, o.blob_mib)
        elif o.one_node:
            forwarding(a, a, o.rate, o.seconds)
        else:
            form(a, b)
            forwarding(a, b, o.rate, o.seconds)
    finally:
        a.stop()
        b.stop()


if __name__ == "__main__":
    main()
