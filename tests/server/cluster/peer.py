"""A scripted cluster node: speaks the link protocol to a kelb-tak node with
chosen messages and prints what it saw as one JSON object."""
import asyncio
import json
import ssl
import sys
import time

import websockets

URL, SECRET, CAFILE, TARGET_ID, TARGET_URL = sys.argv[1:6]


def ctx():
    c = ssl.create_default_context(cafile=CAFILE)
    return c


async def connect():
    return await websockets.connect(URL, ssl=ctx(), extra_headers={"Authorization": "Cluster " + SECRET},
                                    max_size=None, open_timeout=10)


async def closes(ws, timeout=10):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed:
        return True
    except asyncio.TimeoutError:
        return False


async def main():
    out = {}
    # A greeting with the node's own id: it closes.
    ws = await connect()
    hello = json.loads(await ws.recv())
    out["hello"] = hello
    await ws.send(json.dumps({"t": "hello", "node": TARGET_ID}))
    out["selfClosed"] = await closes(ws)

    ws = await connect()
    await ws.recv()
    await ws.send(json.dumps({"t": "hello", "node": "scripted-peer", "name": "Scripted", "url": "https://127.0.0.1:9"}))
    types = []
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), 20))
        types.append(m["t"])
        if m["t"] == "members":
            out["members"] = m.get("urls", [])
        if m["t"] == "synced":
            break
    out["firstAfterHello"] = types[0]
    out["kvs"] = types.count("kv")

    # A second link for the same node id is refused.
    dup = await connect()
    await dup.recv()
    await dup.send(json.dumps({"t": "hello", "node": "scripted-peer"}))
    out["duplicateClosed"] = await closes(dup)

    now = time.time_ns()
    junk = [
        "not json",
        "[1,2]",
        json.dumps({"t": "zzz"}),
        json.dumps({"t": "hello", "node": "other", "url": "https://127.0.0.1:8"}),
        json.dumps({"t": "kv", "c": "iconsets", "k": "x", "v": {"a": 1}, "ts": now}),
        json.dumps({"t": "kv", "c": "groups", "k": "", "v": {"name": ""}, "ts": now}),
        json.dumps({"t": "kv", "c": "groups", "k": "Future Group", "v": {"name": "Future Group", "bit": 5},
                    "ts": 9223372036854775807}),
        json.dumps({"t": "kv", "c": "groups", "k": "No Value Group", "ts": now}),
        json.dumps({"t": "members", "urls": ["", "ftp://127.0.0.1:7", "https://" + "a" * 3000, TARGET_URL]}),
    ]
    for j in junk:
        await ws.send(j)
    await ws.send(json.dumps({"t": "kv", "c": "groups", "k": "Scripted Group",
                              "v": {"name": "Scripted Group", "bit": 77, "created": "2024-01-01T00:00:00Z"},
                              "ts": now}))
    await ws.send(json.dumps({"t": "synced"}))
    # Still up after all that: a ping is answered.
    pong = await ws.ping()
    await asyncio.wait_for(pong, 10)
    out["aliveAfterJunk"] = True
    await ws.close()
    print(json.dumps(out))


asyncio.run(main())
