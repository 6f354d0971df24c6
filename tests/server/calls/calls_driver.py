#!/usr/bin/python3
# Scripted browsers for the call hub: runs a plan of steps (open a socket as
# a user, send, wait for a message, close, sleep) given as JSON on the
# command line against a server at a ws:// base URL, and prints one JSON
# object: every message each socket received, in order, and how each
# socket ended (close code and reason, or the HTTP status of a refused
# upgrade).
import asyncio
import base64
import json
import sys

import websockets

base, plan = sys.argv[1], json.loads(sys.argv[2])
received, ended, sockets, tasks = {}, {}, {}, {}


async def collect(name, ws):
    try:
        async for m in ws:
            if isinstance(m, bytes):
                m = m.decode()
            received[name].append(json.loads(m))
    except websockets.ConnectionClosed:
        pass
    ended[name] = {"code": ws.close_code, "reason": ws.close_reason}


async def wait_for(name, pred, limit=15):
    for _ in range(int(limit / 0.02)):
        if any(pred(m) for m in received.get(name, [])):
            return True
        await asyncio.sleep(0.02)
    return False


def ids(v):
    # "$id:NAME" stands for the id the socket NAME was greeted with.
    if isinstance(v, str):
        for name, msgs in received.items():
            hello = next((m for m in msgs if m.get("t") == "hello"), None)
            if hello:
                v = v.replace("$id:" + name + "$", hello["id"])
        return v
    if isinstance(v, list):
        return [ids(x) for x in v]
    if isinstance(v, dict):
        return {k: ids(x) for k, x in v.items()}
    return v


async def step(s):
    if "open" in s:
        name = s["open"]
        auth = s["user"] + ":" + s["user"] + "-pass-1"
        headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()}
        headers.update(s.get("headers", {}))
        received[name] = []
        try:
            ws = await websockets.connect(base + s.get("path", "/api/calls/ws"), extra_headers=headers,
                                          max_size=None, ping_interval=None, close_timeout=5)
        except websockets.InvalidStatusCode as e:
            ended[name] = {"status": e.status_code}
            return
        if s.get("deaf"):
            # A browser that vanished: it never answers a ping.
            async def silent(data=b""):
                return None
            ws.pong = silent
        sockets[name] = ws
        tasks[name] = asyncio.create_task(collect(name, ws))
        if not s.get("nowait"):
            await wait_for(name, lambda m: m.get("t") == "presence")
    elif "send" in s:
        ws = sockets[s["send"]]
        if "raw" in s:
            await ws.send(ids(s["raw"]))
        elif "binary" in s:
            await ws.send(ids(s["binary"]).encode())
        else:
            await ws.send(json.dumps(ids(s["msg"]), separators=(",", ":")))
    elif "wait" in s:
        want = s.get("match", {})
        n = s.get("count", 1)
        for _ in range(int(s.get("limit", 15) / 0.02)):
            got = [m for m in received[s["wait"]] if all(m.get(k) == v for k, v in want.items())]
            if len(got) >= n:
                break
            await asyncio.sleep(0.02)
    elif "until_end" in s:
        for _ in range(int(s.get("limit", 15) / 0.02)):
            if s["until_end"] in ended:
                break
            await asyncio.sleep(0.02)
    elif "close" in s:
        await sockets[s["close"]].close()
        await tasks[s["close"]]
    elif "churn" in s:
        # Opens and closes sockets of one user in a loop.
        auth = s["churn"] + ":" + s["churn"] + "-pass-1"
        headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()}
        for _ in range(s["times"]):
            for _ in range(200):
                try:
                    ws = await websockets.connect(base + "/api/calls/ws", extra_headers=headers,
                                                  ping_interval=None)
                    break
                except websockets.InvalidStatusCode as e:
                    # The server may give a closed socket's place back a
                    # moment after this side saw the close.
                    if e.status_code != 429:
                        raise
                    await asyncio.sleep(0.02)
            await ws.recv()
            await ws.close()
    elif "sleep" in s:
        await asyncio.sleep(s["sleep"])
    elif "pings" in s:
        # Count the pings a socket answers over a while.
        ws = sockets[s["pings"]]
        count = {"n": 0}
        pong = ws.pong

        async def counted(data=b""):
            count["n"] += 1
            await pong(data)
        ws.pong = counted
        await asyncio.sleep(s["for"])
        received[s["pings"]].append({"t": "_pings", "n": count["n"]})


async def main():
    for s in plan:
        await step(s)
    for name, ws in sockets.items():
        if name not in ended:
            await ws.close()
    for t in tasks.values():
        await t
    print(json.dumps({"received": received, "ended": ended}), flush=True)


asyncio.run(asyncio.wait_for(main(), 120))
