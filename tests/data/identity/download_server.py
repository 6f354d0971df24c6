#!/usr/bin/python3
"""A small file server for the download tests, on 127.0.0.1 (a free port,
printed on the first line of standard output); HTTPS when a certificate and
key are given, plain HTTP otherwise. It ends when standard input closes.

  GET /file?n=N      N bytes with a Content-Length
  GET /chunked?n=N   N bytes, chunked, no length announced
  GET /cut?n=N       announces N bytes, sends half and closes
  GET /missing       404 with the body "no such file"
  GET /to?url=U      302 to U
  GET /root/NAME     the file NAME of the folder $DOWNLOAD_ROOT
"""
import os
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BLOCK = b"k" * 65536


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_bytes(self, n, chunked=False):
        while n > 0:
            part = BLOCK[: min(n, len(BLOCK))]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            else:
                self.wfile.write(part)
            n -= len(part)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        n = int(q.get("n", ["0"])[0])
        try:
            if url.path == "/file":
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.send_bytes(n)
            elif url.path == "/chunked":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.send_bytes(n, chunked=True)
            elif url.path == "/cut":
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.send_bytes(n // 2)
                self.wfile.flush()
                self.close_connection = True
            elif url.path.startswith("/root/") and os.environ.get("DOWNLOAD_ROOT"):
                name = os.path.basename(url.path[len("/root/"):])
                with open(os.path.join(os.environ["DOWNLOAD_ROOT"], name), "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif url.path == "/to":
                self.send_response(302)
                self.send_header("Location", q["url"][0])
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                body = b"no such file"
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
