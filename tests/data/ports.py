"""Loopback ports for the servers that test helpers and benchmarks start, claimed
the way the C++ and browser tests claim theirs.

A port is claimed by holding an abstract Unix socket named "kelb-test-port-N"
(padded with zeros to the whole of sun_path, as the C++ and node helpers name
it) for as long as this process runs, so that no test or other benchmark picks
the same port between our check and the server's bind. The range lies below
the kernel's ephemeral ports, which outgoing connections take.
"""
import random
import socket

CLAIM_LOW, CLAIM_HIGH = 20000, 32000
_held = []


def _claim(port):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    name = ("\0kelb-test-port-%d" % port).encode()
    try:
        s.bind(name + b"\0" * (108 - len(name)))
        s.listen(1)
    except OSError:
        s.close()
        return False
    _held.append(s)
    return True


def _free(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    """A loopback port free for TCP and UDP, claimed until this process ends."""
    for _ in range(5000):
        port = random.randrange(CLAIM_LOW, CLAIM_HIGH)
        if _claim(port) and _free(socket.SOCK_STREAM, port) and _free(socket.SOCK_DGRAM, port):
            return port
    raise RuntimeError("no free port left in %d-%d" % (CLAIM_LOW, CLAIM_HIGH))
