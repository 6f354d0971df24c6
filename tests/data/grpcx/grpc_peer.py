#!/usr/bin/python3
"""A gRPC peer built on python3-grpcio, for the tests of the gRPC layer and
of federation version 2.

client mode: python3 grpc_peer.py client TARGET [--ca F --cert F --key F]
    [--gzip] [--proto FILE]
  Reads one JSON command per line on standard input and writes one JSON
  answer per line. Messages travel as hex; with "pb" a request is built from
  JSON by the protobuf classes protoc makes from FILE, and with "decode" an
  answer is shown as JSON through them.
    {"op": "unary", "method": PATH, "req": HEX | "pb": {"type": T, "json": {}}, "decode": T}
    {"op": "open", "id": ID, "method": PATH}            bidirectional call
    {"op": "open", ..., "paused": true}                 ... whose answers are not
                                                         read until "resume"
    {"op": "resume", "id": ID}
    {"op": "send", "id": ID, "req": HEX | "pb": ...}
    {"op": "recv", "id": ID, "timeout": S, "decode": T} next answer or the end
    {"op": "done", "id": ID}                             ends the request side
    {"op": "cancel", "id": ID}
  Answers: {"ok": true, "resp": HEX, "json": {...}} for a message,
  {"ok": false, "end": true, "code": N, "details": TEXT} at the end of a call,
  {"ok": false, "timeout": true} when nothing came in time.

server mode: python3 grpc_peer.py server
  Serves plain HTTP/2 on a free loopback port, prints the port, and ends
  when standard input closes. Methods (any service name):
    Echo         unary: the request back
    Denied       status 7 "denied here" before any message
    MsgThen13    one message "partial", then status 13 "broke"
    Nothing      status 0 without a message
    Zipped       the request back, gzip-compressed

fedserver mode: python3 grpc_peer.py fedserver --cert F --key F --mode M
  A scripted "com.atakmap.FederatedChannel" over TLS for the outgoing
  federation link, printing its port. Modes: ok; health2 (health status 2);
  identityfail (getIdentity fails); eventend (ClientEventStream ends at
  once, normally); hang (HealthCheck never answers); healthlater (the first
  HealthCheck answers, later ones fail); notoken (GetAuthTokenByX509 is
  refused); emptytoken (it answers an empty token). Commands on standard
  input:
    {"op": "calls"}  -> {"calls": [{"method": M, "auth": HEADER, "req": HEX}]}
    {"op": "mode", "mode": M}
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading

import grpc


def load_proto(path):
    # The generated module is only needed until it is imported.
    with tempfile.TemporaryDirectory(prefix="grpc-peer-") as out:
        d, name = os.path.split(path)
        subprocess.run(["protoc", "-I", d, "--python_out", out, name], check=True)
        sys.path.insert(0, out)
        mod = __import__(name[:-len(".proto")] + "_pb2")
        sys.path.remove(out)
    return mod


def client(argv):
    target = argv[0]
    args = [a for a in argv[1:] if a != "--gzip"]
    opts = dict(zip(args[0::2], args[1::2]))
    gzip = "--gzip" in argv
    pb = load_proto(opts["--proto"]) if "--proto" in opts else None
    compression = grpc.Compression.Gzip if gzip else None
    if "--ca" in opts:
        def read(k):
            return open(opts[k], "rb").read() if k in opts else None
        creds = grpc.ssl_channel_credentials(read("--ca"), read("--key"), read("--cert"))
        channel = grpc.secure_channel(target, creds, compression=compression)
    else:
        channel = grpc.insecure_channel(target, compression=compression)

    def build(cmd):
        if "pb" in cmd:
            from google.protobuf import json_format
            msg = getattr(pb, cmd["pb"]["type"])()
            json_format.ParseDict(cmd["pb"].get("json", {}), msg)
            return msg.SerializeToString()
        return bytes.fromhex(cmd.get("req", ""))

    def show(resp, cmd):
        out = {"ok": True, "resp": resp.hex()}
        if cmd.get("decode"):
            from google.protobuf import json_format
            msg = getattr(pb, cmd["decode"])()
            msg.ParseFromString(resp)
            out["json"] = json_format.MessageToDict(msg, preserving_proto_field_name=True)
        return out

    def ending(err):
        return {"ok": False, "end": True, "code": err.code().value[0], "details": err.details() or ""}

    calls = {}
    readers = {}
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        op = cmd["op"]
        res = {"ok": True}
        try:
            if op == "unary":
                fn = channel.unary_unary(cmd["method"])
                try:
                    res = show(fn(build(cmd), timeout=cmd.get("timeout", 20)), cmd)
                except grpc.RpcError as e:
                    res = ending(e)
            elif op == "open":
                reqs = queue.Queue()
                answers = queue.Queue()

                def gen(q=reqs):
                    while True:
                        m = q.get()
                        if m is None:
                            return
                        yield m

                call = channel.stream_stream(cmd["method"])(gen())

                def pump(call=call, answers=answers):
                    try:
                        for m in call:
                            answers.put(("msg", m))
                        answers.put(("end", None))
                    except grpc.RpcError as e:
                        answers.put(("err", e))

                reader = threading.Thread(target=pump, daemon=True)
                if not cmd.get("paused"):
                    reader.start()
                calls[cmd["id"]] = (call, reqs, answers)
                readers[cmd["id"]] = reader
            elif op == "resume":
                if readers[cmd["id"]].ident is None:
                    readers[cmd["id"]].start()
            elif op == "send":
                # "many": a list of messages handed over at once, so that
                # they leave back to back.
                for one in cmd.get("many", [cmd]):
                    calls[cmd["id"]][1].put(build(one))
            elif op == "done":
                calls[cmd["id"]][1].put(None)
            elif op == "cancel":
                calls[cmd["id"]][0].cancel()
            elif op == "recv":
                call, _, answers = calls[cmd["id"]]
                try:
                    kind, v = answers.get(timeout=cmd.get("timeout", 10))
                except queue.Empty:
                    res = {"ok": False, "timeout": True}
                else:
                    if kind == "msg":
                        res = show(v, cmd)
                    elif kind == "err":
                        res = ending(v)
                    else:
                        res = {"ok": False, "end": True, "code": call.code().value[0],
                               "details": call.details() or ""}
        except Exception as e:  # the test sees what went wrong
            res = {"ok": False, "error": repr(e)}
        print(json.dumps(res), flush=True)


def server(argv):
    from concurrent import futures

    def echo(req, ctx):
        return req

    def denied(req, ctx):
        ctx.abort(grpc.StatusCode.PERMISSION_DENIED, "denied here")

    def msg_then_13(req, ctx):
        yield b"partial"
        ctx.abort(grpc.StatusCode.INTERNAL, "broke")

    def nothing(req, ctx):
        return iter(())

    def zipped(req, ctx):
        ctx.set_compression(grpc.Compression.Gzip)
        return req

    table = {
        "Echo": grpc.unary_unary_rpc_method_handler(echo),
        "Denied": grpc.unary_unary_rpc_method_handler(denied),
        "MsgThen13": grpc.unary_stream_rpc_method_handler(msg_then_13),
        "Nothing": grpc.unary_stream_rpc_method_handler(nothing),
        "Zipped": grpc.unary_unary_rpc_method_handler(zipped),
    }

    class Generic(grpc.GenericRpcHandler):
        def service(self, details):
            return table.get(details.method.rsplit("/", 1)[-1])

    srv = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[Generic()])
    port = srv.add_insecure_port("127.0.0.1:0")
    srv.start()
    print(port, flush=True)
    sys.stdin.read()
    srv.stop(0)


def fedserver(argv):
    import time
    from concurrent import futures

    opts = dict(zip(argv[0::2], argv[1::2]))
    state = {"mode": opts.get("--mode", "ok"), "calls": [], "health": 0}
    lock = threading.Lock()

    def wait(ctx):
        while ctx.is_active():
            time.sleep(0.05)

    def handler(name):
        def run(reqs, ctx):
            meta = dict(ctx.invocation_metadata())
            first = b""
            if name not in ("ServerEventStream", "ServerROLStream", "ClientFederateGroupsStream"):
                first = next(reqs, b"")
            with lock:
                state["calls"].append({"method": name, "auth": meta.get("authorization", ""),
                                       "req": first.hex()})
                mode = state["mode"]
            if name == "HealthCheck":
                with lock:
                    state["health"] += 1
                    n = state["health"]
                if mode == "hang":
                    wait(ctx)
                    return
                if mode == "healthlater" and n > 1:
                    ctx.abort(grpc.StatusCode.UNAVAILABLE, "going away")
                yield b"\x08\x02" if mode == "health2" else b"\x08\x01"
            elif name == "getIdentity":
                if mode == "identityfail":
                    ctx.abort(grpc.StatusCode.INTERNAL, "no identity here")
                yield b""
            elif name == "GetAuthTokenByX509":
                if mode == "notoken":
                    ctx.abort(grpc.StatusCode.PERMISSION_DENIED, "no token for this certificate")
                yield b"" if mode == "emptytoken" else b"\x0a\x0astub-token"
            elif name == "ClientEventStream" and mode == "eventend":
                return
            else:
                for _ in reqs:
                    pass
                wait(ctx)
        return grpc.stream_stream_rpc_method_handler(run)

    class Generic(grpc.GenericRpcHandler):
        def service(self, details):
            return handler(details.method.rsplit("/", 1)[-1])

    creds = grpc.ssl_server_credentials([(open(opts["--key"], "rb").read(), open(opts["--cert"], "rb").read())])
    srv = grpc.server(futures.ThreadPoolExecutor(max_workers=64), handlers=[Generic()])
    port = srv.add_secure_port("127.0.0.1:0", creds)
    srv.start()
    print(port, flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        with lock:
            if cmd["op"] == "mode":
                state["mode"] = cmd["mode"]
                state["health"] = 0
                res = {"ok": True}
            else:
                res = {"calls": list(state["calls"])}
        print(json.dumps(res), flush=True)
    srv.stop(0)


if __name__ == "__main__":
    if sys.argv[1] == "client":
        client(sys.argv[2:])
    elif sys.argv[1] == "fedserver":
        fedserver(sys.argv[2:])
    else:
        server(sys.argv[2:])
