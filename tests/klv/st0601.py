#!/usr/bin/env python3
"""Test fixtures of drone telemetry: UAS Datalink Local Sets built from
plain values with the mappings of the standard, and MPEG-TS files that carry
them beside an H.264 video on a KLV PID.

  st0601.py set VALUES.json            the set, in hex, on standard output
  st0601.py ts VIDEO.ts OUT.ts VALUES.json [--type 6|21] [--hz 10] [--no-video]
  st0601.py send FILE.ts HOST PORT SECONDS   UDP datagrams of 7 packets,
                                             spread evenly over the time

VALUES.json is an object of UAS field names (SensorLat, Heading, ...) to
numbers or texts; the items are written in its order, the checksum last.
"""
import json
import socket
import struct
import sys
import time

KEY = bytes.fromhex("060E2B34020B01010E01030101000000")


def ber(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def oid(tag):
    out = [tag & 0x7F]
    tag >>= 7
    while tag:
        out.insert(0, 0x80 | (tag & 0x7F))
        tag >>= 7
    return bytes(out)


def item(tag, value):
    return oid(tag) + ber(len(value)) + value


def unsigned(v, lo, hi, n):
    top = (1 << (8 * n)) - 1
    return round((v - lo) * top / (hi - lo)).to_bytes(n, "big")


def signed(v, rng, n):
    x = round(v * ((1 << (8 * n)) - 2) / rng)
    return x.to_bytes(n, "big", signed=True)


# field: (tag, encoder)
FIELDS = {
    "Time": (2, lambda v: int(v).to_bytes(8, "big")),
    "Mission": (3, lambda v: v.encode()),
    "TailNumber": (4, lambda v: v.encode()),
    "Heading": (5, lambda v: unsigned(v, 0, 360, 2)),
    "Pitch": (6, lambda v: signed(v, 40, 2)),
    "Roll": (7, lambda v: signed(v, 100, 2)),
    "Designation": (10, lambda v: v.encode()),
    "SensorName": (11, lambda v: v.encode()),
    "SensorLat": (13, lambda v: signed(v, 180, 4)),
    "SensorLon": (14, lambda v: signed(v, 360, 4)),
    "SensorAlt": (15, lambda v: unsigned(v, -900, 19000, 2)),
    "HFOV": (16, lambda v: unsigned(v, 0, 180, 2)),
    "VFOV": (17, lambda v: unsigned(v, 0, 180, 2)),
    "SensorRelAzimuth": (18, lambda v: unsigned(v, 0, 360, 4)),
    "SensorRelElev": (19, lambda v: signed(v, 360, 4)),
    "SensorRelRoll": (20, lambda v: unsigned(v, 0, 360, 4)),
    "SlantRange": (21, lambda v: unsigned(v, 0, 5000000, 4)),
    "FrameLat": (23, lambda v: signed(v, 180, 4)),
    "FrameLon": (24, lambda v: signed(v, 360, 4)),
    "FrameElev": (25, lambda v: unsigned(v, -900, 19000, 2)),
    "GroundSpeed": (56, lambda v: bytes([int(v)])),
    "SensorHAE": (75, lambda v: unsigned(v, -900, 19000, 2)),
}
for i in range(4):
    FIELDS["OffsetLat%d" % (i + 1)] = (26 + 2 * i, lambda v: signed(v, 0.15, 2))
    FIELDS["OffsetLon%d" % (i + 1)] = (27 + 2 * i, lambda v: signed(v, 0.15, 2))
    FIELDS["CornerLat%d" % (i + 1)] = (82 + 2 * i, lambda v: signed(v, 180, 4))
    FIELDS["CornerLon%d" % (i + 1)] = (83 + 2 * i, lambda v: signed(v, 360, 4))


def checksum(b):
    s = 0
    for i, c in enumerate(b):
        s += c << 8 if i % 2 == 0 else c
    return s & 0xFFFF


def local_set(values):
    body = b"".join(item(*(lambda t, enc: (t, enc(v)))(*FIELDS[k])) for k, v in values.items())
    # The checksum counts its own tag and length byte.
    head = KEY + ber(len(body) + 4) + body + b"\x01\x02"
    return head + struct.pack(">H", checksum(head))


# MPEG-TS

def crc32_mpeg(b):
    crc = 0xFFFFFFFF
    for c in b:
        crc ^= c << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def ts_packets(pid, payload, cc):
    """The payload split into packets of the PID, stuffing in the last."""
    out = []
    start = True
    while payload or start:
        chunk = payload[:184]
        payload = payload[184:]
        head = bytes([0x47, (0x40 if start else 0) | (pid >> 8), pid & 0xFF])
        if len(chunk) == 184:
            p = head + bytes([0x10 | cc]) + chunk
        else:
            alen = 183 - len(chunk)
            adapt = bytes([alen]) + (b"\x00" + b"\xff" * (alen - 1) if alen else b"")
            p = head + bytes([0x30 | cc]) + adapt + chunk
        out.append(p)
        cc = (cc + 1) & 15
        start = False
    return out, cc


def pts_bytes(pts, prefix=0x2):
    return bytes([
        (prefix << 4) | (((pts >> 30) & 7) << 1) | 1,
        (pts >> 22) & 0xFF, (((pts >> 15) & 0x7F) << 1) | 1,
        (pts >> 7) & 0xFF, ((pts & 0x7F) << 1) | 1,
    ])


def read_pts(pes):
    if len(pes) < 14 or pes[:3] != b"\x00\x00\x01" or not pes[7] & 0x80:
        return None
    p = pes[9:14]
    return (((p[0] >> 1) & 7) << 30) | (p[1] << 22) | ((p[2] >> 1) << 15) | (p[3] << 7) | (p[4] >> 1)


def payload_of(pkt):
    afc = (pkt[3] >> 4) & 3
    if afc == 2:
        return b""
    if afc == 3:
        return pkt[5 + pkt[4]:]
    return pkt[4:]


def mux(video, out, values, stream_type=6, hz=10, no_video=False, klv_pid=0x1F0):
    data = open(video, "rb").read()
    pkts = [data[i:i + 188] for i in range(0, len(data) - 187, 188)]
    pmt_pid = video_pid = None
    for p in pkts:
        pid = ((p[1] & 0x1F) << 8) | p[2]
        if pid == 0 and p[1] & 0x40:
            pl = payload_of(p)
            sec = pl[1 + pl[0]:]
            pmt_pid = ((sec[10] & 0x1F) << 8) | sec[11]
            break
    if pmt_pid is None:
        sys.exit("no PAT in " + video)
    if stream_type == 6:
        desc = b"\x05\x04KLVA"
    else:
        # metadata descriptor: format defined by the identifier "KLVA"
        desc = b"\x26\x0d\xff\xffKLVA\xffKLVA\x00\x0f"
    klv_cc = 0
    seq = 0
    step = 90000 // hz
    next_pts = None
    res = []
    for p in pkts:
        pid = ((p[1] & 0x1F) << 8) | p[2]
        if pid == pmt_pid and p[1] & 0x40:
            pl = payload_of(p)
            sec = pl[1 + pl[0]:]
            slen = ((sec[1] & 0x0F) << 8) | sec[2]
            sec = sec[:3 + slen - 4]
            pil = ((sec[10] & 0x0F) << 8) | sec[11]
            i = 12 + pil
            while i + 5 <= len(sec):
                if sec[i] == 0x1B and video_pid is None:
                    video_pid = ((sec[i + 1] & 0x1F) << 8) | sec[i + 2]
                i += 5 + (((sec[i + 3] & 0x0F) << 8) | sec[i + 4])
            es = bytes([stream_type, 0xE0 | (klv_pid >> 8), klv_pid & 0xFF, 0xF0, len(desc)]) + desc
            body = sec[3:] + es
            if no_video:
                # The KLV PID alone, with no PCR: a sender of telemetry only
                # (or one whose video has not started).
                body = sec[3:8] + b"\xff\xff" + sec[10:12 + pil] + es
            new = bytes([2, 0xB0 | ((len(body) + 4) >> 8), (len(body) + 4) & 0xFF]) + body
            new += struct.pack(">I", crc32_mpeg(new))
            pl = b"\x00" + new
            p = p[:3] + bytes([0x10 | (p[3] & 0x0F)]) + pl + b"\xff" * (184 - len(pl))
        elif pid == video_pid and p[1] & 0x40:
            pts = read_pts(payload_of(p))
            if pts is not None:
                if next_pts is None:
                    next_pts = pts
                while next_pts <= pts:
                    klv = local_set(values)
                    if stream_type == 6:
                        sid, payload = 0xBD, klv
                    else:
                        sid = 0xFC
                        payload = bytes([0, seq & 0xFF, 0xDF]) + struct.pack(">H", len(klv)) + klv
                    seq += 1
                    pes = b"\x00\x00\x01" + bytes([sid]) + struct.pack(">H", 8 + len(payload))
                    pes += b"\x84\x80\x05" + pts_bytes(next_pts) + payload
                    more, klv_cc = ts_packets(klv_pid, pes, klv_cc)
                    res.extend(more)
                    next_pts += step
            if no_video:
                continue
        elif pid == video_pid and no_video:
            continue
        res.append(p)
    open(out, "wb").write(b"".join(res))


def main(argv):
    if len(argv) >= 2 and argv[0] == "set":
        values = json.load(open(argv[1]), object_pairs_hook=dict)
        sys.stdout.write(local_set(values).hex())
        return 0
    if len(argv) >= 4 and argv[0] == "ts":
        stream_type, hz, no_video = 6, 10, False
        rest = argv[4:]
        while rest:
            if rest[0] == "--no-video":
                no_video = True
                rest = rest[1:]
                continue
            if rest[0] == "--type":
                stream_type = int(rest[1])
            elif rest[0] == "--hz":
                hz = int(rest[1])
            rest = rest[2:]
        mux(argv[1], argv[2], json.load(open(argv[3]), object_pairs_hook=dict), stream_type, hz, no_video)
        return 0
    if len(argv) == 5 and argv[0] == "send":
        data = open(argv[1], "rb").read()
        grams = [data[i:i + 7 * 188] for i in range(0, len(data), 7 * 188)]
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        start = time.monotonic()
        each = float(argv[4]) / max(len(grams), 1)
        for n, g in enumerate(grams):
            wait = start + n * each - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            sock.sendto(g, (argv[2], int(argv[3])))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
