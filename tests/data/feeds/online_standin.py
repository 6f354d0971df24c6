"""Stand-in for an ADS-B point-query service and for AISHub's ws.php.

    online_standin.py FOLDER PORT

The first path segment picks the answer ("ok", "403", "500", "notjson",
"notlist", "redirect-other", "redirect-same", then for AIS "ais-ok",
"ais-error", "ais-error-empty", "ais-empty", "ais-status", "ais-401").
Every request is appended to FOLDER/requests as one JSON line with its
path, query and headers.
"""
import http.server
import json
import os
import sys
import urllib.parse

folder, port = sys.argv[1], int(sys.argv[2])
ok_aircraft = {"ac": [
    {"hex": "4840d6", "flight": "KLM1234 ", "alt_baro": 3500, "gs": 210.5, "track": 90, "lat": 52.3, "lon": 4.8,
     "seen_pos": 1.2, "t": "B738"},
    {"hex": "a1b2c3", "alt_baro": "ground", "lat": 52.31, "lon": 4.76},
    "not an object",
    {"flight": "NOHEX", "lat": 1, "lon": 1},
], "msg": "No error"}
long_text = ("refused \x01\x02 " + "x" * 300).encode() + b"\xff\xfe tail"
vessels = [{"ERROR": False, "USERNAME": "u", "FORMAT": "HUMAN", "RECORDS": 2},
           [{"MMSI": "244123456", "LATITUDE": 52.0, "LONGITUDE": 4.1, "COG": 90, "SOG": 5.5, "HEADING": 91,
             "NAME": "TEST SHIP", "CALLSIGN": "PABC", "TYPE": 70, "IMO": 9999999, "DEST": "ROTTERDAM"},
            "not an object",
            {"MMSI": 244654321, "LATITUDE": 52.2, "LONGITUDE": 4.2, "NAME": "SECOND"}]]


class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="application/json", extra=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        with open(os.path.join(folder, "requests"), "a") as f:
            f.write(json.dumps({"path": u.path, "query": u.query,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        mode = u.path.strip("/").split("/")[0]
        if mode == "ok" or mode == "other":
            return self.answer(200, json.dumps(ok_aircraft))
        if mode == "403":
            return self.answer(403, long_text, "text/plain")
        if mode == "500":
            return self.answer(500, long_text, "text/plain")
        if mode == "notjson":
            return self.answer(200, "<html>not json</html>", "text/html")
        if mode == "notlist":
            return self.answer(200, json.dumps({"ac": 5}))
        if mode == "redirect-other":
            return self.answer(302, "", extra={"Location": "http://localhost:%d/other/0/0/25" % port})
        if mode == "redirect-same":
            return self.answer(302, "", extra={"Location": "/ok/52.10000/5.20000/25"})
        if mode == "ais-ok":
            return self.answer(200, json.dumps(vessels))
        if mode == "ais-error":
            return self.answer(200, json.dumps([{"ERROR": True, "ERROR_MESSAGE": "Too frequent \x07 requests"}]))
        if mode == "ais-error-empty":
            return self.answer(200, json.dumps([{"ERROR": True, "ERROR_MESSAGE": ""}]))
        if mode == "ais-empty":
            return self.answer(200, "[]")
        if mode == "ais-status":
            return self.answer(200, json.dumps([{"ERROR": False}]))
        if mode == "ais-401":
            return self.answer(401, "who are you")
        return self.answer(404, "no such mode")


http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
