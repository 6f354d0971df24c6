#!/usr/bin/python3
"""A local stand-in for the Telegram Bot API, for the tests.

  bot_api.py TOKEN   prints its loopback port, serves until stdin closes.

Bot methods, under /bot<TOKEN>/ (another token gets 404 with ok:false):
  getMe        the bot "kelb_test_bot"
  getUpdates   holds the request until an update with update_id >= offset
               is queued or `timeout` seconds have passed, then answers the
               queued updates from offset on
  sendMessage  records the JSON body
Test controls:
  POST /_updates   a JSON list of updates to queue
  POST /_fail      {"method": M, "mode": "nonjson" | "okfalse" | "status" |
                   "array" | "shape" | "huge" | "hold", "status": N, "description": D}
                   answers M that way until POST /_fail {"method": M} clears it
                   ("hold": the request waits until then and is answered as usual)
  GET  /_log       {"getMe": n, "getUpdates": [bodies], "sendMessage": [bodies],
                   "waiting": n (long polls being held now)}
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN = sys.argv[1]


class State:
    cond = threading.Condition()
    updates = []
    fail = {}
    calls = {"getMe": 0, "getUpdates": [], "sendMessage": []}
    waiting = 0
    closing = False


BOT = {"id": 4242, "is_bot": True, "first_name": "Kelb", "username": "kelb_test_bot"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server ended the call (its stop, or its time limit)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return None

    def do_GET(self):
        if self.path == "/_log":
            with State.cond:
                out = dict(State.calls)
                out["waiting"] = State.waiting
                self.reply(200, json.dumps(out))
            return
        self.reply(404, "not found", "text/plain")

    def do_POST(self):
        body = self.body()
        if self.path == "/_updates":
            with State.cond:
                State.updates.extend(body)
                State.cond.notify_all()
            self.reply(200, "{}")
            return
        if self.path == "/_fail":
            with State.cond:
                if body.get("mode"):
                    State.fail[body["method"]] = body
                else:
                    State.fail.pop(body["method"], None)
                State.cond.notify_all()
            self.reply(200, "{}")
            return
        prefix = "/bot" + TOKEN + "/"
        if not self.path.startswith(prefix):
            self.reply(404, json.dumps({"ok": False, "error_code": 404, "description": "Not Found"}))
            return
        method = self.path[len(prefix):]
        with State.cond:
            if method == "getMe":
                State.calls["getMe"] += 1
            elif method in ("getUpdates", "sendMessage"):
                State.calls[method].append(body)
            failing = State.fail.get(method)
        if failing and failing["mode"] == "hold":
            # Held until the failure is cleared (or the stand-in ends).
            with State.cond:
                State.waiting += 1
                State.cond.notify_all()
                State.cond.wait_for(lambda: method not in State.fail or State.closing)
                State.waiting -= 1
            failing = None
        if failing:
            self.failed(failing)
            return
        if method == "getMe":
            self.reply(200, json.dumps({"ok": True, "result": BOT}))
        elif method == "sendMessage":
            self.reply(200, json.dumps({"ok": True, "result": {"message_id": 1, "chat": {"id": body.get("chat_id")}}}))
        elif method == "getUpdates":
            self.get_updates(body)
        else:
            self.reply(404, json.dumps({"ok": False, "error_code": 404, "description": "Not Found"}))

    def failed(self, f):
        mode = f["mode"]
        status = f.get("status", 200)
        if mode == "nonjson":
            self.reply(status, "<html>Bad Gateway</html>", "text/html")
        elif mode == "okfalse":
            self.reply(status, json.dumps({"ok": False, "error_code": status, "description": f.get("description", "")}))
        elif mode == "array":
            self.reply(status, "[1, 2, 3]")
        elif mode == "shape":
            self.reply(status, json.dumps({"ok": True, "result": {"update_id": 1}}))
        elif mode == "huge":
            self.reply(status, json.dumps({"ok": True, "result": [], "pad": "x" * (9 << 20)}))
        else:
            self.reply(status, "")

    def get_updates(self, body):
        offset = int(body.get("offset", 0))
        timeout = float(body.get("timeout", 0))

        def ready():
            return [u for u in State.updates if u["update_id"] >= offset]

        with State.cond:
            State.waiting += 1
            State.cond.notify_all()
            # A failure set meanwhile ends the wait, so that the next poll meets it.
            State.cond.wait_for(lambda: ready() or State.closing or "getUpdates" in State.fail, timeout)
            State.waiting -= 1
            out = ready()
        self.reply(200, json.dumps({"ok": True, "result": out}))


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.read()
    with State.cond:
        State.closing = True
        State.cond.notify_all()
    srv.shutdown()


if __name__ == "__main__":
    main()
