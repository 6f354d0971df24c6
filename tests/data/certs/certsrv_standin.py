#!/usr/bin/env python3
"""A stand-in for Microsoft AD CS web enrollment on 127.0.0.1, for tests.

Usage: certsrv_standin.py PORT USER PASSWORD CA_CERT CA_KEY WORKDIR

POST /certsrv/certfnsh.asp with Basic credentials and a form holding
CertRequest and CertAttrib ("CertificateTemplate:NAME"): the template
"Pending" answers a pending page, "Denied" a denial, "NoId" a page without a
request id; any other template is signed with openssl x509 -req and answered
with a link to GET /certsrv/certnew.cer?ReqID=N&Enc=b64. Prints "ready" once
it listens. Every request is appended to WORKDIR/requests.log.
"""
import base64
import http.server
import os
import subprocess
import sys
import urllib.parse

PORT, USER, PASSWORD, CA_CERT, CA_KEY, WORK = sys.argv[1:7]
issued = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def authorized(self):
        want = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        if self.headers.get("Authorization") == want:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="certsrv"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def reply(self, status, body, ctype="text/html"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        with open(os.path.join(WORK, "requests.log"), "a") as log:
            log.write(f"POST {self.path}\n")
        if not self.authorized():
            return
        if self.path != "/certsrv/certfnsh.asp":
            return self.reply(404, "not found")
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        csr = form.get("CertRequest", [""])[0]
        attrib = form.get("CertAttrib", [""])[0]
        template = attrib.split(":", 1)[1] if ":" in attrib else ""
        if template == "Pending":
            return self.reply(200, "<html><h2>Certificate Pending</h2><p>Your certificate request has been "
                                   "received. Your Request Id is 77.</p></html>")
        if template == "Denied":
            return self.reply(200, '<html><p>Your certificate request was denied.</p><p>The disposition '
                                   'message is "Denied by Policy Module".</p></html>')
        if template == "NoId":
            return self.reply(200, "<html><p>Something else entirely.</p></html>")
        n = len(issued) + 1
        req = os.path.join(WORK, f"req{n}.pem")
        with open(req, "w") as f:
            f.write(csr)
        out = subprocess.run(["openssl", "x509", "-req", "-in", req, "-CA", CA_CERT, "-CAkey", CA_KEY,
                              "-CAcreateserial", "-days", "30"], capture_output=True, text=True)
        if out.returncode != 0:
            return self.reply(200, '<html><p>The disposition message is "could not sign".</p></html>')
        issued[str(n)] = out.stdout
        return self.reply(200, f'<html><a href="certnew.cer?ReqID={n}&amp;Enc=b64">Download certificate</a>'
                               "</html>")

    def do_GET(self):
        with open(os.path.join(WORK, "requests.log"), "a") as log:
            log.write(f"GET {self.path}\n")
        if not self.authorized():
            return
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path != "/certsrv/certnew.cer" or q.get("Enc") != ["b64"]:
            return self.reply(404, "not found")
        cert = issued.get(q.get("ReqID", [""])[0])
        if cert is None:
            return self.reply(404, "no such request")
        return self.reply(200, cert, "application/pkix-cert")


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(PORT)), Handler)
print("ready", flush=True)
server.serve_forever()
