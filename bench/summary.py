#!/usr/bin/env python3
"""Runs every micro-benchmark of a build briefly, then a short load test of
the server on free loopback ports, and prints one table of the figures.

A benchmark reports; it never fails the run: whatever does not build, start
or finish shows as a row that says so.

    bench/summary.py BUILD_DIR

Environment: BENCH_MIN_TIME (seconds per micro-benchmark, default 0.05),
LOAD_CLIENTS (default 200), LOAD_EVERY (default 1), LOAD_SECONDS (default 10).
"""

import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data"))
from ports import free_port  # noqa: E402

MIN_TIME = os.environ.get("BENCH_MIN_TIME", "0.05")
LOAD_CLIENTS = int(os.environ.get("LOAD_CLIENTS", "200"))
LOAD_EVERY = os.environ.get("LOAD_EVERY", "1")
LOAD_SECONDS = int(os.environ.get("LOAD_SECONDS", "10"))
TICK = os.sysconf("SC_CLK_TCK")
# What Google Benchmark writes for every run; anything else is a counter of
# the benchmark's own.
STANDARD = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "bytes_per_second",
            "items_per_second", "label", "error_occurred", "error_message", "aggregate_name", "aggregate_unit"}


def si(v, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if v >= scale:
            return f"{v / scale:.3g}{prefix} {unit}"
    return f"{v:.3g} {unit}"


def per_op(value, unit):
    ns = value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}.get(unit, 1)
    for scale, name in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if ns >= scale:
            return f"{ns / scale:.3g} {name}"
    return f"{ns:.3g} ns"


def micro(build, rows):
    bins = sorted(p for p in glob.glob(os.path.join(build, "bench", "*", "bench_*"))
                  if os.access(p, os.X_OK) and not p.endswith((".json", ".d")))
    if not bins:
        rows.append(("-", "no micro-benchmark was built", "", ""))
    for path in bins:
        area = os.path.basename(path)[len("bench_"):]
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
            report = out.name
        try:
            subprocess.run([path, f"--benchmark_min_time={MIN_TIME}", f"--benchmark_out={report}",
                            "--benchmark_out_format=json"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, check=False)
            with open(report) as f:
                data = json.load(f)
        except subprocess.TimeoutExpired:
            rows.append((area, "(did not finish in 300 s)", "", ""))
            continue
        except (OSError, ValueError):
            rows.append((area, "(no report)", "", ""))
            continue
        finally:
            try:
                os.unlink(report)
            except OSError:
                pass
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b.get("name", "?")
            if b.get("error_occurred"):
                rows.append((area, name, "", "error: " + b.get("error_message", "")))
                continue
            rate = []
            for key, value in b.items():
                if key not in STANDARD and isinstance(value, (int, float)) and not isinstance(value, bool):
                    rate.append(f"{key} {value:.4g}")
            if b.get("label"):
                rate.append(b["label"])
            if b.get("bytes_per_second"):
                rate.append(si(b["bytes_per_second"], "B/s"))
            if b.get("items_per_second"):
                rate.append(si(b["items_per_second"], "items/s"))
            rows.append((area, name, per_op(b.get("real_time", 0), b.get("time_unit", "ns")), ", ".join(rate)))




def wait_port(port, proc, limit):
    end = time.time() + limit
    while time.time() < end and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def proc_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def proc_peak(pid):
    """The process's peak resident size in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid):
    """Resets the peak resident size (writing 5 to clear_refs, Linux 4.0+)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def load(build, rows):
    binary = os.path.join(build, "kelb-tak")
    area = "load"
    label = f"{LOAD_CLIENTS} TCP clients, a position every {LOAD_EVERY}s, {LOAD_SECONDS}s"
    if not os.access(binary, os.X_OK):
        rows.append((area, label, "", "kelb-tak was not built"))
        return
    data = tempfile.mkdtemp(prefix="kelb-bench-")
    server = None
    try:
        port = free_port()
        cfg = {"address": "127.0.0.1", "allowAnonymous": True,
               "ports": {"tcp": port, "tcpAlt": 0, "tls": 0, "udp": 0, "http": 0, "https": 0, "enroll": 0,
                         "websocket": 0, "api": 0, "federation": 0, "federationV2": 0},
               "mesh": {"enabled": False}, "limits": {"maxPerIP": 100000}}
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump(cfg, f, indent=2)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELB_TAK_")}
        server = subprocess.Popen([binary, "run", "--data", data, "--quiet"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
        if not wait_port(port, server, 30):
            rows.append((area, label, "", "the server did not start"))
            return
        rss0 = proc_rss(server.pid)
        cpu0, t0 = proc_cpu(server.pid), time.time()
        try:
            run = subprocess.run([binary, "bench", "--port", str(port), "--clients", str(LOAD_CLIENTS), "--every",
                                  LOAD_EVERY, "--duration", str(LOAD_SECONDS)], capture_output=True, text=True,
                                 timeout=LOAD_SECONDS + 120, env=env)
        except subprocess.TimeoutExpired:
            rows.append((area, label, "", "the load test did not finish"))
            return
        cpu1, t1 = proc_cpu(server.pid), time.time()
        rss1 = proc_rss(server.pid)
        report = run.stdout
        delivered = re.search(r"^Delivered +(\d+) copies \((\d+) per second\)(?:, ([\d.]+)% of)?", report, re.M)
        latency = re.search(r"^Latency +(\S+) median, (\S+) p95, (\S+) p99, (\S+) max", report, re.M)
        clients = re.search(r"^Clients +(\d+) connected of (\d+)", report, re.M)
        err = re.search(r"^First error (.*)$", report, re.M)
        if not delivered or not clients:
            rows.append((area, label, "", "no report: " + (run.stderr.strip() or report.strip())[:80]))
            return
        connected = int(clients.group(1))
        rows.append((area, label + ": connected", "", f"{connected} of {clients.group(2)}"))
        share = f", {delivered.group(3)}% of expected" if delivered.group(3) else ""
        rows.append((area, label + ": delivered", "", f"{delivered.group(2)} copies/s{share}"))
        if latency:
            rows.append((area, label + ": latency", latency.group(1),
                         f"p95 {latency.group(2)}, p99 {latency.group(3)}, max {latency.group(4)}"))
        busy = (cpu1 - cpu0) / max(t1 - t0, 1e-9) * 100
        per_conn = (rss1 - rss0) / connected / 1024 if connected else 0
        rows.append((area, label + ": server", "", f"{busy:.0f}% of one core, {rss1 / 2**20:.0f} MiB resident "
                                                   f"({per_conn:.0f} KiB more per connection)"))
        if err:
            rows.append((area, label + ": first error", "", err.group(1)[:100]))
    finally:
        if server and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(15)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(data, ignore_errors=True)


def browser(build, rows):
    """The browser benchmarks of bench/browser/, each printing JSON lines."""
    binary = os.path.abspath(os.path.join(build, "kelb-tak"))
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for script in sorted(glob.glob(os.path.join(root, "bench", "browser", "*_bench.mjs"))):
        area = "browser " + os.path.basename(script)[:-len("_bench.mjs")]
        if not os.access(binary, os.X_OK):
            rows.append((area, os.path.basename(script), "", "kelb-tak was not built"))
            continue
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELB_TAK_")}
        env["KELB_TAK_BIN"] = binary
        try:
            run = subprocess.run(["node", script], capture_output=True, text=True, timeout=600, env=env, check=False)
        except (OSError, subprocess.TimeoutExpired) as e:
            rows.append((area, os.path.basename(script), "", f"did not finish: {e}"[:100]))
            continue
        found = False
        for line in run.stdout.splitlines():
            try:
                r = json.loads(line)
            except ValueError:
                continue
            found = True
            rows.append((area, r.get("name", "?"), r.get("time", ""), r.get("result", "")))
        if not found:
            rows.append((area, os.path.basename(script), "", "no report: " + run.stderr.strip()[-100:]))


def table(rows):
    head = ("AREA", "BENCHMARK", "TIME/OP", "RESULT")
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(3)]
    for r in [head] + rows:
        print("".join(c.ljust(w + 2) for c, w in zip(r[:3], widths)) + r[3])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rows = []
    try:
        micro(build, rows)
    except Exception as e:  # a report, whatever happens
        rows.append(("-", "micro-benchmarks stopped", "", str(e)[:100]))
    try:
        browser(build, rows)
    except Exception as e:
        rows.append(("browser", "browser benchmarks stopped", "", str(e)[:100]))
    try:
        load(build, rows)
    except Exception as e:
        rows.append(("load", "load test stopped", "", str(e)[:100]))
    table(rows)


if __name__ == "__main__":
    main()
