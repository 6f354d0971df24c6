#!/usr/bin/python3
# Checks answers of the relay with aioice's own STUN parser: every line of
# the file named by the first argument is "<message hex> <key hex>". The
# message must parse with its key (MESSAGE-INTEGRITY and FINGERPRINT
# verified) and must be refused under a key one bit off. Prints one line per
# message and exits 1 if any failed.
import sys

from aioice import stun

failed = 0
with open(sys.argv[1]) as f:
    for n, line in enumerate(f, 1):
        msg_hex, key_hex = line.split()
        msg, key = bytes.fromhex(msg_hex), bytes.fromhex(key_hex)
        try:
            m = stun.parse_message(msg, integrity_key=key)
            if "MESSAGE-INTEGRITY" not in m.attributes or "FINGERPRINT" not in m.attributes:
                raise ValueError("MESSAGE-INTEGRITY or FINGERPRINT missing")
        except ValueError as e:
            print(f"{n}: refused with the right key: {e}")
            failed += 1
            continue
        wrong = bytes([key[0] ^ 1]) + key[1:]
        try:
            stun.parse_message(msg, integrity_key=wrong)
            print(f"{n}: accepted under a wrong key")
            failed += 1
        except ValueError:
            print(f"{n}: ok")
sys.exit(1 if failed else 0)
