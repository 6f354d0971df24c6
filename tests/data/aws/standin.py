#!/usr/bin/python3
"""A local stand-in for the AWS endpoints the tests reach, and botocore as
the independent signer.

  standin.py serve   prints its loopback port, serves until stdin closes:
                     PutMetricData (any POST), the container credential path
                     /creds..., and the instance metadata token, role and
                     region paths. POST /_script sets the answers (JSON),
                     GET /_log returns every request seen with, for POSTs,
                     whether botocore computes the same signature.
  standin.py sign    reads a JSON list of signed requests on stdin and
                     prints, for each, botocore's canonical request and
                     signature.
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def botocore_sign(method, url, headers, body, secret, token):
    """headers: the request's header fields (as sent); returns (canonical
    request, signature, signed names) as botocore computes them."""
    auth = next(v for k, v in headers if k.lower() == "authorization")
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    akid, date, region, service, _ = fields["Credential"].split("/")
    signed = fields["SignedHeaders"].split(";")
    parts = urllib.parse.urlsplit(url)
    bare = urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))
    params = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    keep = {}
    for k, v in headers:
        if k.lower() in signed and k.lower() != "host" and k.lower() not in keep:
            keep[k.lower()] = v
    req = AWSRequest(method=method, url=bare, data=body.encode(), headers=keep, params=params)
    host = next((v for k, v in headers if k.lower() == "host"), None)
    if host is not None:
        req.headers["host"] = host
    amzdate = next(v for k, v in headers if k.lower() == "x-amz-date")
    req.context["timestamp"] = amzdate
    signer = SigV4Auth(Credentials(akid, secret, token or None), service, region)
    canonical = signer.canonical_request(req)
    sig = signer.signature(signer.string_to_sign(req, canonical), req)
    return canonical, sig, fields["Signature"], signer.signed_headers(signer.headers_to_sign(req))


class State:
    lock = threading.Lock()
    script = {}
    log = []


def answer(spec, default_status=200, default_body=""):
    spec = spec or {}
    body = spec.get("body", default_body) * spec.get("repeat", 1)
    return spec.get("status", default_status), body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="text/plain"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        path = self.path
        if path == "/_script" and self.command == "POST":
            with State.lock:
                State.script = json.loads(body)
            return self.reply(200, "{}", "application/json")
        if path == "/_log":
            with State.lock:
                return self.reply(200, json.dumps(State.log), "application/json")
        with State.lock:
            script = dict(State.script)
        entry = {"method": self.command, "path": path, "headers": list(self.headers.items()), "body": body}
        status, text = 404, "not found"
        if self.command == "PUT" and path == "/latest/api/token":
            status, text = answer(script.get("token"), 200, "metadata-token")
        elif path.startswith("/latest/meta-data/"):
            tok_status, tok = answer(script.get("token"), 200, "metadata-token")
            want = tok[:4096].strip()
            if self.headers.get("X-aws-ec2-metadata-token") != want:
                status, text = 401, "token missing or wrong"
            elif path == "/latest/meta-data/iam/security-credentials/":
                status, text = answer(script.get("roles"), 200, "role\n")
            elif path == "/latest/meta-data/placement/region":
                status, text = answer(script.get("region"), 200, "eu-west-1")
            elif path.startswith("/latest/meta-data/iam/security-credentials/"):
                status, text = answer(script.get("roleCreds"))
        elif path.startswith("/creds"):
            status, text = answer(script.get("container"))
        elif self.command == "POST":
            url = "http://" + self.headers.get("Host", "") + path
            try:
                canonical, want, got, names = botocore_sign(self.command, url, list(self.headers.items()), body,
                                                            script.get("secret", ""), script.get("sessionToken"))
                entry.update(sigOK=(want == got), canonical=canonical, signedNames=names)
            except Exception as e:  # a request without a usable signature
                entry.update(sigOK=False, sigError=repr(e))
            status, text = answer(script.get("put"), 200, "<PutMetricDataResponse/>")
        with State.lock:
            State.log.append(entry)
        self.reply(status, text)

    do_GET = do_POST = do_PUT = handle_any


def serve():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(srv.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


def sign():
    out = []
    for c in json.load(sys.stdin):
        canonical, want, got, names = botocore_sign(c["method"], c["url"], c["headers"], c["body"], c["secret"],
                                                    c.get("token"))
        out.append({"canonical": canonical, "signature": want, "signedNames": names})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    serve() if sys.argv[1:] == ["serve"] else sign()
