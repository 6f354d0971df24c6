#!/usr/bin/env python3
"""A second OCB2 voice crypto, written block by block from the algorithm
with the cryptography package's AES, for the C++ crypt state to meet.

usage: ocb2_peer.py KEY_HEX NONCE_HEX DATAGRAMS_FILE
Decrypts the datagrams of the file (one hex line each, nonces counting up
from NONCE, plaintext i being bytes (7*k + i) & 255 of length i), prints
"decrypted N", then prints its own datagrams for lengths 0 to 200, made the
same way from the same starting nonce.
"""
import sys

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    print("python3-cryptography is not installed")
    sys.exit(77)


def main():
    key = bytes.fromhex(sys.argv[1])
    nonce = bytearray(bytes.fromhex(sys.argv[2]))
    ecb = Cipher(algorithms.AES(key), modes.ECB())

    enc, dec = ecb.encryptor(), ecb.decryptor()

    def E(b):
        return enc.update(bytes(b))

    def D(b):
        return dec.update(bytes(b))

    def xor(a, b):
        return bytes(x ^ y for x, y in zip(a, b))

    def s2(b):
        n = int.from_bytes(b, "big")
        top = n >> 127
        n = (n << 1) & ((1 << 128) - 1)
        if top:
            n ^= 0x87
        return n.to_bytes(16, "big")

    def s3(b):
        return xor(s2(b), b)

    def length(n):
        return bytes(12) + (n * 8).to_bytes(4, "big")

    def encrypt(p, n):
        delta, checksum, out = E(n), bytes(16), b""
        while len(p) > 16:
            blk, p = p[:16], p[16:]
            flip = len(p) <= 16 and blk[:15] == bytes(15)
            delta = s2(delta)
            t = bytearray(xor(delta, blk))
            if flip:
                t[0] ^= 1
            out += xor(delta, E(t))
            checksum = bytearray(xor(checksum, blk))
            if flip:
                checksum[0] ^= 1
        delta = s2(delta)
        pad = E(xor(length(len(p)), delta))
        t = p + pad[len(p):]
        checksum = xor(checksum, t)
        out += xor(pad, t)[: len(p)]
        return out, E(xor(s3(delta), checksum))

    def decrypt(c, n):
        delta, checksum, out = E(n), bytes(16), b""
        while len(c) > 16:
            blk, c = c[:16], c[16:]
            delta = s2(delta)
            pl = xor(delta, D(xor(delta, blk)))
            out += pl
            checksum = xor(checksum, pl)
        delta = s2(delta)
        pad = E(xor(length(len(c)), delta))
        t = xor(c + bytes(16 - len(c)), pad)
        checksum = xor(checksum, t)
        out += t[: len(c)]
        ok = t[:15] != delta[:15]
        return ok, out, E(xor(s3(delta), checksum))

    def inc(n):
        for i in range(16):
            n[i] = (n[i] + 1) & 255
            if n[i]:
                break

    def plain(i):
        return bytes((7 * k + i) & 255 for k in range(i))

    rx = bytearray(nonce)
    count = 0
    with open(sys.argv[3]) as f:
        for i, line in enumerate(f):
            d = bytes.fromhex(line.strip())
            inc(rx)
            if d[0] != rx[0]:
                print(f"nonce byte {i}")
                return 1
            ok, p, tag = decrypt(d[4:], rx)
            if not ok or tag[:3] != d[1:4] or p != plain(i):
                print(f"bad datagram {i}")
                return 1
            count += 1
    print(f"decrypted {count}")
    tx = bytearray(nonce)
    for i in range(201):
        inc(tx)
        c, tag = encrypt(plain(i), tx)
        print((bytes([tx[0]]) + tag[:3] + c).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
