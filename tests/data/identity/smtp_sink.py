#!/usr/bin/python3
"""An SMTP sink for the identity tests: listens on 127.0.0.1 (a free port),
offers STARTTLS with the given certificate (and requires it unless --plain),
accepts AUTH PLAIN for any user, and writes each message it receives to
OUTDIR/<n>.eml. Prints the port on the first line of standard output."""
import argparse
import asyncio
import os
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from ports import free_port  # noqa: E402


class Sink:
    def __init__(self, out, refuse=()):
        self.out = out
        self.refuse = set(refuse)
        self.n = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.n += 1
            path = os.path.join(self.out, "%03d.eml" % self.n)
        body = envelope.original_content or envelope.content
        with open(path + ".tmp", "wb") as f:
            f.write(("X-Mail-From: %s\r\nX-Rcpt-To: %s\r\nX-Auth: %s\r\n" % (
                envelope.mail_from, ",".join(envelope.rcpt_tos),
                getattr(session, "auth_data", None) and session.auth_data.login.decode() or "")).encode())
            f.write(body if isinstance(body, bytes) else body.encode())
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=isinstance(auth_data, LoginPassword))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("outdir")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--plain", action="store_true", help="offer no STARTTLS")
    p.add_argument("--refuse", action="append", default=[], help="a recipient to refuse")
    a = p.parse_args()
    port = free_port()
    ctx = None
    if not a.plain:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    c = Controller(Sink(a.outdir, a.refuse), hostname="127.0.0.1", port=port, tls_context=ctx,
                   require_starttls=not a.plain, authenticator=authenticator,
                   auth_require_tls=not a.plain, auth_exclude_mechanism=["LOGIN"])
    c.start()
    print(port, flush=True)
    try:
        sys.stdin.read()  # ends when the test closes our standard input
    finally:
        c.stop()


if __name__ == "__main__":
    main()
