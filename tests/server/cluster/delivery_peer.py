"""A scripted cluster node for cross-node delivery: sends "cot", "msub" and
"here" with chosen faults, offers a file whose content does not match its
hash from an HTTPS server of its own, and prints what it received.

Phases are started by the test: the script waits for the files go2, go3
and done in the control folder, and prints a line when each phase is sent."""
import asyncio
import http.server
import json
import os
import re
import ssl
import sys
import threading
import time

import websockets

URL, SECRET, CAFILE, CERT, KEY, CTL, HASH, WRONG = sys.argv[1:9]


class Blob(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/api/cluster/blob/" + HASH and self.headers.get("Authorization") == "Cluster " + SECRET:
            body = open(WRONG, "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
        else:
            body = b"404 page not found"
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Blob)
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(CERT, KEY)
    srv.socket = c.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def say(text):
    print(text, flush=True)


async def until(name):
    while not os.path.exists(os.path.join(CTL, name)):
        await asyncio.sleep(0.05)


def event(uid, extra=""):
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    stale = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 300))
    return ('<event version="2.0" uid="%s" type="a-f-G" how="m-g" time="%s" start="%s" stale="%s">'
            '<point lat="1" lon="2" hae="0" ce="9" le="9"/><detail>%s</detail></event>' % (uid, now, now, stale, extra))


async def main():
    port = serve()
    c = ssl.create_default_context(cafile=CAFILE)
    ws = await websockets.connect(URL, ssl=c, extra_headers={"Authorization": "Cluster " + SECRET}, max_size=None,
                                  open_timeout=10)
    await ws.recv()
    await ws.send(json.dumps({"t": "hello", "node": "scripted-peer", "name": "Scripted",
                              "url": "https://127.0.0.1:%d" % port}))
    cots = []
    synced = asyncio.Event()

    async def read():
        try:
            async for text in ws:
                m = json.loads(text)
                if m["t"] == "synced":
                    synced.set()
                if m["t"] == "cot":
                    u = re.search(r'uid="([^"]*)"', m.get("x", ""))
                    cots.append(u.group(1) if u else "")
                    if cots[-1].startswith("chat-"):
                        say("got " + cots[-1])
        except websockets.ConnectionClosed:
            pass

    reader = asyncio.create_task(read())
    await asyncio.wait_for(synced.wait(), 30)

    # Phase 1: faults, then presence for many clients and a callsign in
    # another letter case.
    for m in [
        {"t": "cot", "x": event("only-unknown"), "g": ["No Such Group"]},
        {"t": "cot", "x": "<event uid='broken'", "g": ["__ANON__"]},
        {"t": "msub", "m": "no-such-mission", "x": event("msub-unknown")},
        {"t": "msub", "m": "no-such-mission", "x": "not xml"},
        {"t": "here", "name": "NoUID", "on": True},
    ]:
        await ws.send(json.dumps(m))
    for i in range(3000):
        await ws.send(json.dumps({"t": "here", "uid": "many-%d" % i, "name": "Many %d" % i, "on": True}))
    await ws.send(json.dumps({"t": "here", "uid": "uid-far-elsewhere", "name": "FARAWAY", "on": True}))
    await ws.send(json.dumps({"t": "cot", "x": event("known-too"), "g": ["No Such Group", "__ANON__"]}))
    say("phase1 sent")

    # Phase 2: the callsign leaves.
    await until("go2")
    await ws.send(json.dumps({"t": "here", "uid": "uid-far-elsewhere"}))
    await ws.send(json.dumps({"t": "cot", "x": event("after-leave"), "g": ["__ANON__"]}))
    say("phase2 sent")

    # Phase 3: a file record whose content this peer serves wrongly.
    await until("go3")
    record = {"uid": "wrong-file", "hash": HASH, "name": "wrong.bin", "mimeType": "application/octet-stream",
              "size": 5, "submitted": "2024-01-01T00:00:00Z", "primaryKey": 0}
    await ws.send(json.dumps({"t": "kv", "c": "resources", "k": "wrong-file", "v": record, "ts": time.time_ns()}))
    say("phase3 sent")

    await until("done")
    await ws.close()
    reader.cancel()
    print(json.dumps({"cots": cots}), flush=True)


asyncio.run(main())
