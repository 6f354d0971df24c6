#!/usr/bin/env python3
"""A WebSocket server standing in for another TAK server.

Prints its port on the first line and ends when standard input closes. Every
connection's Authorization header and every frame it receives are appended to
the record file (argv[1]), one line each: "auth <header>", "binary <payload>",
"text <payload>", "ping", "pong", "close". Pings are answered. After the first
binary frame it sends one binary message that carries two CoT events and the
cut-off start of a third.
"""
import base64
import hashlib
import socket
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
EVENT = ('<event version="2.0" uid="{}" type="a-f-G-U-C" how="m-g" time="2026-01-01T00:00:00Z" '
         'start="2026-01-01T00:00:00Z" stale="2099-01-01T00:00:00Z"><point lat="1" lon="2" hae="0" ce="0" le="0"/>'
         '<detail><contact callsign="{}"/></detail></event>')

record_lock = threading.Lock()


def record(line):
    with record_lock:
        with open(sys.argv[1], "a", encoding="utf-8") as f:
            f.write(line.replace("\n", "\\n") + "\n")


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def send_frame(conn, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    conn.sendall(head + payload)


def serve(conn):
    try:
        req = b""
        while b"\r\n\r\n" not in req:
            chunk = conn.recv(4096)
            if not chunk:
                return
            req += chunk
        headers = {}
        for line in req.split(b"\r\n")[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                headers[k.strip().lower()] = v.strip()
        record("auth " + headers.get(b"authorization", b"").decode())
        accept = base64.b64encode(hashlib.sha1(headers[b"sec-websocket-key"] + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        sent = False
        while True:
            b1, b2 = read_exact(conn, 2)
            opcode = b1 & 0x0F
            n = b2 & 0x7F
            if n == 126:
                n = struct.unpack(">H", read_exact(conn, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", read_exact(conn, 8))[0]
            mask = read_exact(conn, 4) if b2 & 0x80 else b"\0\0\0\0"
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exact(conn, n)))
            if opcode == 9:
                record("ping")
                send_frame(conn, 10, data)
            elif opcode == 10:
                record("pong")
            elif opcode == 8:
                record("close")
                return
            elif opcode == 2:
                record("binary " + data.decode(errors="replace"))
                if not sent:
                    sent = True
                    two = EVENT.format("ws-one", "ONE") + EVENT.format("ws-two", "TWO") + '<event uid="ws-cut"'
                    send_frame(conn, 2, two.encode())
            elif opcode == 1:
                record("text " + data.decode(errors="replace"))
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)

    def accept():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
