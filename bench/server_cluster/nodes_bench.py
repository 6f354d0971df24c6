#!/usr/bin/env python3
"""Cluster nodes on loopback, each a kelb-tak process with its own data
directory, measured as an administrator would build the cluster.

    bench/server_cluster/nodes_bench.py BUILD_DIR [NODES ...]

For each cluster size (default 2 3 6):
- the first node starts with RECORDS records (a quarter users, a quarter
  devices, half mission-cot items) written into its data directory;
- the other nodes join it one after the other (invite, join, restart), each
  waiting until its links are connected and synced; the time of the last
  join, from the join request until every row of the joiner is in sync, is
  the convergence time; during every join COT_RATE mission events a second
  reach the first node over plain TCP, and each becomes a live change that
  crosses the links next to the snapshots;
- then changes reach the first node at each rate of CHANGE_RATES for
  CHANGE_SECONDS while COT_RATE position reports a second reach the nodes;
  a rate is held when no link was dropped and every other node received
  every change (the received count of its link to the first node);
- memory is each process's resident size (VmRSS, and its peak VmHWM) at the
  end; a link drop or a "too slow" line in any log is reported.

Environment: RECORDS (100000), COT_RATE (2000), CHANGE_SECONDS (10), CHANGE_RATES
("1000 2000 5000 10000 20000").
It reports; it never fails on a figure.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data"))
from ports import free_port  # noqa: E402

RECORDS = int(os.environ.get("RECORDS", "100000"))
COT_RATE = int(os.environ.get("COT_RATE", "2000"))
CHANGE_SECONDS = float(os.environ.get("CHANGE_SECONDS", "10"))
CHANGE_RATES = [int(x) for x in os.environ.get("CHANGE_RATES", "1000 2000 5000 10000 20000").split()]
NAMES = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]




class Node:
    def __init__(self, binary, name):
        self.binary, self.name = binary, name
        self.dir = tempfile.mkdtemp(prefix=f"kelb-cluster-bench-{name}-")
        self.http, self.enroll, self.tcp = free_port(), free_port(), free_port()
        cfg = {"name": name, "address": "127.0.0.1", "bind": "127.0.0.1", "mesh": {"enabled": False},
               "videoServer": {"enabled": False}, "voice": {"enabled": False}, "calls": {"turnPort": -1},
               "ports": {"tcp": self.tcp, "tcpAlt": 0, "tls": 0, "udp": 0, "http": self.http, "https": 0,
                         "enroll": self.enroll, "websocket": 0, "api": 0, "federation": 0, "federationV2": 0}}
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(cfg, f)
        self.proc = None

    def seed(self, records):
        """Writes records straight into the collections' files."""
        db = os.path.join(self.dir, "db")
        os.makedirs(db, exist_ok=True)
        quarter = records // 4
        t = "2026-01-01T00:00:00Z"
        with open(os.path.join(db, "users.jsonl"), "w") as f:
            for i in range(quarter):
                v = {"name": f"user-{i}", "admin": False, "in": ["__ANON__"], "out": ["__ANON__"],
                     "callsign": f"USER-{i}", "created": t, "lastLogin": t}
                f.write(json.dumps({"k": f"user-{i}", "v": v}) + "\n")
        with open(os.path.join(db, "devices.jsonl"), "w") as f:
            for i in range(quarter):
                v = {"uid": f"ANDROID-{i:08x}", "callsign": f"UNIT-{i}", "platform": "ATAK-CIV", "lat": 1.5,
                     "lon": 2.5, "firstSeen": t, "lastSeen": t, "lastStatus": "Disconnected"}
                f.write(json.dumps({"k": v["uid"], "v": v}) + "\n")
        with open(os.path.join(db, "mission-cot.jsonl"), "w") as f:
            for i in range(records - 2 * quarter):
                uid = f"item-{i}"
                xml = (f'<event version="2.0" uid="{uid}" type="a-f-G" how="h-g-i-g-o" time="{t}" start="{t}" '
                       f'stale="2099-01-01T00:00:00Z"><point lat="1.5" lon="2.5" hae="0" ce="9" le="9"/>'
                       f'<detail><contact callsign="ITEM-{i}"/></detail></event>')
                f.write(json.dumps({"k": "seeded\u0000" + uid, "v": xml}) + "\n")

    def start(self):
        self.proc = subprocess.Popen([self.binary, "run", "--data", self.dir], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                self.call("GET", "/api/cluster")
                return
            except Exception:
                time.sleep(0.2)
        raise RuntimeError(f"{self.name} did not start")

    def token(self):
        with open(os.path.join(self.dir, "control.token")) as f:
            return f.read().strip()

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.http}{path}", data=data, method=method,
                                     headers={"Authorization": "Bearer " + self.token(),
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read()
            return json.loads(text) if text else {}

    def rows(self):
        try:
            return {r["name"]: r for r in self.call("GET", "/api/cluster").get("nodes", [])}
        except Exception:
            return {}

    def synced_with(self, names):
        rows = self.rows()
        return all(n in rows and rows[n]["state"] == "connected" and rows[n]["synced"] for n in names)

    def memory(self):
        out = {}
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(("VmRSS", "VmHWM")):
                        k, v = line.split(":")
                        out[k] = int(v.split()[0]) / 1024
        except OSError:
            pass
        return out

    def log(self):
        try:
            with open(os.path.join(self.dir, "logs", "kelb-tak.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


def event(uid, n, mission=None):
    t = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    dest = f'<marti><dest mission="{mission}"/></marti>' if mission else ""
    return (f'<event version="2.0" uid="{uid}" type="a-f-G-U-C" how="m-g" time="{t}" start="{t}" '
            f'stale="2099-01-01T00:00:00Z"><point lat="1.5" lon="2.5" hae="0" ce="9" le="9"/>'
            f'<detail><contact callsign="{uid}"/><remarks>{n}</remarks>{dest}</detail></event>').encode()


class Paced(threading.Thread):
    """rate events a second to one TCP port until stopped."""

    def __init__(self, port, rate, uid, mission=None):
        super().__init__(daemon=True)
        self.port, self.rate, self.uid, self.mission = port, rate, uid, mission
        self.stopping = threading.Event()
        self.sent = 0

    def run(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        start = time.monotonic()
        while not self.stopping.is_set():
            due = int((time.monotonic() - start) * self.rate)
            batch = b"".join(event(f"{self.uid}-{(self.sent + i) % 50}", self.sent + i, self.mission)
                             for i in range(max(0, due - self.sent)))
            if batch:
                s.sendall(batch)
                self.sent = due
            time.sleep(0.005)
        s.close()


def wait(ok, limit):
    deadline = time.time() + limit
    while time.time() < deadline:
        if ok():
            return True
        time.sleep(0.1)
    return ok()


def join(nodes, i, code):
    """Node i joins with code; seconds until all its rows are in sync."""
    n = nodes[i]
    start = time.monotonic()
    n.call("POST", "/api/cluster/join", {"code": code})
    others = [m.name for m in nodes[:i]]
    ok = wait(lambda: n.synced_with(others), 600)
    return time.monotonic() - start, ok


def run(binary, count):
    nodes = [Node(binary, NAMES[i]) for i in range(count)]
    result = {"nodes": count, "records": RECORDS, "cotRate": COT_RATE}
    try:
        nodes[0].seed(RECORDS)
        for n in nodes:
            n.start()
        a = nodes[0]
        code = a.call("POST", "/api/cluster/invite")["code"]
        a.call("PUT", "/Marti/api/missions/bench?creatorUid=BENCH-1")
        live = Paced(a.tcp, COT_RATE, "live", "bench")
        live.start()
        joins = []
        for i in range(1, count):
            secs, ok = join(nodes, i, code)
            joins.append(round(secs, 2))
            if not ok:
                result["error"] = f"{nodes[i].name} did not converge: {nodes[i].rows()}"
                break
        live.stopping.set()
        live.join()
        result["joinSeconds"] = joins
        result["liveChangesDuringJoins"] = live.sent
        # Every pair in sync.
        names = [n.name for n in nodes]
        result["allSynced"] = all(wait(lambda n=n: n.synced_with([m for m in names if m != n.name]), 60)
                                  for n in nodes)

        # Changes a second while position reports flow on every node: each
        # rate of CHANGE_RATES for CHANGE_SECONDS, up to the first at which
        # a link is dropped or a node falls behind.
        traffic = [Paced(n.tcp, max(1, COT_RATE // count), "pos-" + n.name) for n in nodes]
        for t in traffic:
            t.start()
        rates = []
        for rate in CHANGE_RATES:
            drops = sum(n.log().count("cluster link is too slow") for n in nodes)
            before = {n.name: n.rows().get("alpha", {}).get("received", 0) for n in nodes[1:]}
            queuedBefore = {k: r.get("sent", 0) for k, r in a.rows().items()}
            changes = Paced(a.tcp, rate, "change", "bench")
            start = time.monotonic()
            changes.start()
            time.sleep(CHANGE_SECONDS)
            changes.stopping.set()
            changes.join()
            elapsed = time.monotonic() - start
            # What the first node queued for each link must arrive there,
            # given a moment to drain.
            got, queued = {}, {}

            def arrived():
                for k, r in a.rows().items():
                    queued[k] = r.get("sent", 0) - queuedBefore.get(k, 0)
                for n in nodes[1:]:
                    got[n.name] = n.rows().get("alpha", {}).get("received", 0) - before[n.name]
                return all(got[k] >= queued.get(k, 0) for k in got)

            wait(arrived, 10)
            dropped = sum(n.log().count("cluster link is too slow") for n in nodes) - drops
            held = dropped == 0 and arrived()
            rates.append({"rate": rate, "clientSentPerSecond": round(changes.sent / elapsed),
                          "queuedPerSecond": {k: round(v / elapsed) for k, v in queued.items()},
                          "received": got, "dropped": dropped, "held": held})
            if not held:
                break
        for t in traffic:
            t.stopping.set()
        for t in traffic:
            t.join()
        result["changeRates"] = rates
        result["positionReports"] = sum(t.sent for t in traffic)
        result["memoryMiB"] = {n.name: n.memory() for n in nodes}
        logs = {n.name: n.log() for n in nodes}
        result["tooSlowDrops"] = sum(l.count("cluster link is too slow") for l in logs.values())
        result["disconnects"] = sum(l.count("cluster node disconnected") for l in logs.values())
    finally:
        for n in nodes:
            n.stop()
    return result


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    sizes = [int(x) for x in sys.argv[2:]] or [2, 3, 6]
    binary = os.path.join(build, "kelb-tak")
    for count in sizes:
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        r = run(binary, count)
        r["loadBefore"] = load
        print(json.dumps(r), flush=True)


main()
