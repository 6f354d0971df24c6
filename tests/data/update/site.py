#!/usr/bin/python3
"""A stand-in download site for the update tests: the files of a folder,
with Last-Modified as python's http.server sends it, on 127.0.0.1 (the port
given, else a free one; printed on the first line of standard output);
HTTPS when a certificate and key are given. Every request is written to
standard error ("request PATH", then "agent USER-AGENT"). It runs until it
is killed.

  site.py FOLDER [PORT] [CERT KEY]

  /NAME            the folder's file; while FOLDER/hold exists, a build
                   (any name but the checksum list) waits for it to go
  /cut/NAME        the list whole, a build announced in full and cut half way
  /status/N/NAME   answers status N
  /tohttp/NAME     302 to http://127.0.0.1:PORT/NAME
  /tohttps/NAME    302 to https://127.0.0.1:PORT/NAME
"""
import os
import ssl
import sys
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

LIST = "SHA256SUMS-kelb-tak.txt"


class Handler(SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def redirect(self, scheme, name):
        self.send_response(302)
        self.send_header("Location", "%s://127.0.0.1:%d/%s" % (scheme, self.server.server_address[1], name))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        sys.stderr.write("request %s\nagent %s\n" % (self.path, self.headers.get("User-Agent", "")))
        sys.stderr.flush()
        parts = self.path.lstrip("/").split("/")
        try:
            if parts[0] == "status" and len(parts) == 3:
                self.send_response(int(parts[1]))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts[0] == "tohttp" and len(parts) == 2:
                self.redirect("http", parts[1])
            elif parts[0] == "tohttps" and len(parts) == 2:
                self.redirect("https", parts[1])
            elif parts[0] == "cut" and len(parts) == 2 and parts[1] != LIST:
                data = open(os.path.join(self.directory, parts[1]), "rb").read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
            else:
                if parts[0] == "cut":
                    self.path = "/" + parts[1]
                if self.path.lstrip("/") != LIST:
                    while os.path.exists(os.path.join(self.directory, "hold")):
                        time.sleep(0.02)
                super().do_GET()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    folder = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", port), partial(Handler, directory=folder))
    server.daemon_threads = True
    if len(sys.argv) == 5:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
