"""Scripted cluster nodes that misbehave in time, not in content, against a
kelb-tak node:

- one connects and never greets (the node must close it);
- one greets, then stops reading during the node's snapshot for a while (the
  node waits, it does not drop the link), reads it to the end, and then stops
  reading for good (the node drops it once its live queue is full);
- one greets and keeps reading all along (it must keep its link).

The test steers the phases through files in a control folder: the script
writes "synced" once the stalled peer has the whole snapshot, and ends when
the test writes "end". It prints what it saw as one JSON object."""
import asyncio
import json
import os
import socket
import ssl
import sys
import time

import websockets

URL, SECRET, CAFILE, HOST, PORT, CTRL, STALL = sys.argv[1:8]
PORT = int(PORT)
STALL = float(STALL)


def ctx():
    return ssl.create_default_context(cafile=CAFILE)


async def connect(rcvbuf=None, **kw):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # A small window: what the node writes stays in its own queues.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (HOST, PORT))
    return await websockets.connect(URL, sock=sock, ssl=ctx(), server_hostname=HOST,
                                    extra_headers={"Authorization": "Cluster " + SECRET},
                                    max_size=None, open_timeout=20, ping_interval=None, **kw)


def hello(node):
    return json.dumps({"t": "hello", "node": node, "name": node})


async def silent(out):
    ws = await connect()
    await ws.recv()  # the node's greeting; ours never comes
    start = time.monotonic()
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 60)
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    out["silentClosedAfter"] = time.monotonic() - start


async def stalled(out):
    # max_queue=1 and a small read limit: the library does not read ahead
    # of the script, so not calling recv() is not reading.
    ws = await connect(rcvbuf=4096, max_queue=1, read_limit=4096)
    await ws.recv()
    await ws.send(hello("stalled-peer"))
    await asyncio.sleep(STALL)
    kvs = 0
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if m["t"] == "kv":
            kvs += 1
        if m["t"] == "synced":
            break
    out["stalledSnapshotKvs"] = kvs
    open(os.path.join(CTRL, "synced"), "w").close()
    # From here on nothing is read: the node must give up on this link.
    while not os.path.exists(os.path.join(CTRL, "end")):
        await asyncio.sleep(0.1)


async def steady(out):
    ws = await connect()
    await ws.recv()
    await ws.send(hello("steady-peer"))
    kvs = 0
    out["steadyOpen"] = True
    shown = None

    def show(idle):
        # What it has read so far, and whether it has caught up (nothing came
        # for half a second), for the test to pace its changes by.
        nonlocal shown
        if (kvs, idle) != shown:
            with open(os.path.join(CTRL, "steady-kvs.tmp"), "w") as f:
                f.write(f"{kvs} {'idle' if idle else 'reading'}")
            os.replace(os.path.join(CTRL, "steady-kvs.tmp"), os.path.join(CTRL, "steady-kvs"))
            shown = (kvs, idle)

    while not os.path.exists(os.path.join(CTRL, "end")):
        try:
            m = json.loads(await asyncio.wait_for(ws.recv(), 0.5))
        except asyncio.TimeoutError:
            show(True)
            continue
        except websockets.ConnectionClosed:
            out["steadyOpen"] = False
            break
        if m["t"] == "kv":
            kvs += 1
            if kvs % 500 == 0:
                show(False)
    out["steadyKvs"] = kvs


async def main():
    out = {}
    await asyncio.gather(silent(out), stalled(out), steady(out))
    print(json.dumps(out))


asyncio.run(main())
