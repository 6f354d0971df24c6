#!/usr/bin/python3
"""A small OpenID Connect provider for the identity tests, on 127.0.0.1 (a
free port, printed on the first line of standard output).

  GET  /.well-known/openid-configuration   discovery (issuer with a trailing "/")
  GET  /jwks                               RSA, EC P-256, EC P-384 and Ed25519 keys
  GET  /authorize                          PKCE code request: 302 back with code and state
  POST /token                              code exchange (checks the S256 verifier)
  POST /mint                               signs {"alg","key","kid","claims"} for a test
  POST /control                            {"discovery_status", "rotate", "next_claims"}
  GET  /pem?key=NAME                       a public key as PEM
  GET  /stats                              {"discovery": n, "jwks": n, "token": n}
"""
import base64
import hashlib
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

KEYS = {
    "rsa1": rsa.generate_private_key(public_exponent=65537, key_size=2048),
    "rsa-nokid": rsa.generate_private_key(public_exponent=65537, key_size=2048),
    "ec256": ec.generate_private_key(ec.SECP256R1()),
    "ec384": ec.generate_private_key(ec.SECP384R1()),
    "ed1": ed25519.Ed25519PrivateKey.generate(),
    "rsa2": rsa.generate_private_key(public_exponent=65537, key_size=2048),
    "unlisted": rsa.generate_private_key(public_exponent=65537, key_size=2048),
}
STATE = {"discovery_status": 200, "rotated": False, "next_claims": {}, "codes": {},
         "stats": {"discovery": 0, "jwks": 0, "token": 0}}
LOCK = threading.Lock()


def b64(n, size=None):
    raw = n.to_bytes(size or (n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def jwk(name, kid=True, use="sig"):
    k = KEYS[name].public_key()
    if isinstance(k, rsa.RSAPublicKey):
        n = k.public_numbers()
        d = {"kty": "RSA", "n": b64(n.n), "e": b64(n.e)}
    elif isinstance(k, ec.EllipticCurvePublicKey):
        n = k.public_numbers()
        size = (k.curve.key_size + 7) // 8
        d = {"kty": "EC", "crv": {256: "P-256", 384: "P-384"}[k.curve.key_size], "x": b64(n.x, size),
             "y": b64(n.y, size)}
    else:
        raw = k.public_bytes_raw() if hasattr(k, "public_bytes_raw") else k.public_bytes(
            encoding=__import__("cryptography.hazmat.primitives.serialization", fromlist=["Encoding"]).Encoding.Raw,
            format=__import__("cryptography.hazmat.primitives.serialization", fromlist=["PublicFormat"]).PublicFormat.Raw)
        d = {"kty": "OKP", "crv": "Ed25519", "x": base64.urlsafe_b64encode(raw).rstrip(b"=").decode()}
    if kid:
        d["kid"] = name
    if use:
        d["use"] = use
    return d


def sign(alg, key, claims, kid):
    headers = {"kid": kid} if kid else {}
    return jwt.encode(claims, KEYS[key], algorithm=alg, headers=headers)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def reply(self, status, body, ctype="application/json", headers=()):
        data = body if isinstance(body, bytes) else (json.dumps(body) if not isinstance(body, str) else body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n)

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        if u.path == "/.well-known/openid-configuration":
            with LOCK:
                STATE["stats"]["discovery"] += 1
                status = STATE["discovery_status"]
            if status != 200:
                return self.reply(status, {"error": "down"})
            b = self.base()
            return self.reply(200, {"issuer": b + "/", "authorization_endpoint": b + "/authorize?prompt=login",
                                    "token_endpoint": b + "/token", "jwks_uri": b + "/jwks",
                                    "end_session_endpoint": b + "/logout"})
        if u.path == "/jwks":
            with LOCK:
                STATE["stats"]["jwks"] += 1
                rotated = STATE["rotated"]
            keys = [jwk("rsa1"), jwk("rsa-nokid", kid=False, use=None), jwk("ec256"), jwk("ec384"), jwk("ed1"),
                    jwk("unlisted", use="enc")]
            keys.append({"kty": "OKP", "crv": "Ed25519", "kid": "short", "x": base64.urlsafe_b64encode(b"x" * 31).rstrip(b"=").decode()})
            if rotated:
                keys.append(jwk("rsa2"))
            return self.reply(200, {"keys": keys})
        if u.path == "/authorize":
            code = secrets.token_urlsafe(16)
            with LOCK:
                STATE["codes"][code] = q
            target = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            return self.reply(302, "", headers=[("Location", target)])
        if u.path == "/pem":
            from cryptography.hazmat.primitives import serialization
            pem = KEYS[q["key"]].public_key().public_bytes(serialization.Encoding.PEM,
                                                           serialization.PublicFormat.SubjectPublicKeyInfo)
            return self.reply(200, pem, "text/plain")
        if u.path == "/stats":
            with LOCK:
                return self.reply(200, STATE["stats"])
        return self.reply(404, {"error": "not found"})

    def do_POST(self):
        u = urllib.parse.urlparse(self.path)
        raw = self.body()
        if u.path == "/mint":
            r = json.loads(raw)
            return self.reply(200, sign(r["alg"], r["key"], r["claims"], r.get("kid")), "text/plain")
        if u.path == "/control":
            r = json.loads(raw)
            with LOCK:
                for k in ("discovery_status", "rotated", "next_claims"):
                    if k in r:
                        STATE[k] = r[k]
            return self.reply(200, {"ok": True})
        if u.path == "/token":
            f = dict(urllib.parse.parse_qsl(raw.decode()))
            with LOCK:
                STATE["stats"]["token"] += 1
                req = STATE["codes"].pop(f.get("code", ""), None)
                claims = dict(STATE["next_claims"])
            if req is None:
                return self.reply(400, {"error": "invalid_grant", "error_description": "unknown code"})
            challenge = base64.urlsafe_b64encode(hashlib.sha256(f.get("code_verifier", "").encode()).digest()).rstrip(b"=").decode()
            if challenge != req.get("code_challenge") or req.get("code_challenge_method") != "S256":
                return self.reply(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
            if f.get("redirect_uri") != req.get("redirect_uri") or f.get("client_id") != req.get("client_id"):
                return self.reply(400, {"error": "invalid_grant", "error_description": "redirect or client mismatch"})
            if f.get("client_secret") != "s3cret":
                return self.reply(401, {"error": "invalid_client", "error_description": "bad client secret"})
            now = int(time.time())
            claims.setdefault("iss", self.base())
            claims.setdefault("aud", f.get("client_id"))
            claims.setdefault("exp", now + 300)
            claims.setdefault("iat", now)
            return self.reply(200, {"access_token": "opaque-" + secrets.token_hex(8), "token_type": "Bearer",
                                    "id_token": sign("RS256", "rsa1", claims, "rsa1")})
        return self.reply(404, {"error": "not found"})


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.read()  # ends when the test closes our standard input
    srv.shutdown()


if __name__ == "__main__":
    main()
