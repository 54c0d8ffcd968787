#!/usr/bin/env python3
"""Key files made and opened by independent code (argon2-cffi and python3-cryptography).

  keyfile.py make MACHINE_ID PASSPHRASE T M P    prints the key file that Create writes when its
      random source yields the bytes 0, 1, 2, ... in order (master, recovery key, then salt and
      nonce of the passphrase wrap and of the recovery wrap); the recovery key goes to stderr.
  keyfile.py open FILE LABEL SECRET T M P        prints the master key (hex) from the wrap with
      that label, the secret used exactly as given.

T, M and P are the Argon2id time cost, memory in KiB and lanes.
"""
import base64
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
RFC4648 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"


def wrapping_key(secret, salt, t, m, p):
    return hash_secret_raw(secret.encode("utf-8"), salt, time_cost=t, memory_cost=m, parallelism=p,
                           hash_len=32, type=Type.ID, version=19)


def recovery_key(raw):
    symbols = base64.b32encode(raw).decode().translate(str.maketrans(RFC4648, CROCKFORD))
    return "-".join(symbols[i:i + 5] for i in range(0, 40, 5))


def make(machine_id, passphrase, t, m, p):
    stream = bytes(i % 256 for i in range(113))
    master, raw = stream[0:32], stream[32:57]
    recovery = recovery_key(raw)
    wraps = []
    for label, secret, at in (("passphrase", passphrase, 57), ("recovery", recovery, 85)):
        salt, nonce = stream[at:at + 16], stream[at + 16:at + 28]
        sealed = AESGCM(wrapping_key(secret, salt, t, m, p)).encrypt(nonce, master, label.encode())
        wraps.append({"label": label, "salt": base64.b64encode(salt).decode(),
                      "nonce": base64.b64encode(nonce).decode(), "sealed": base64.b64encode(sealed).decode()})
    doc = {"version": 1, "machineId": machine_id, "wraps": wraps}
    sys.stdout.write(json.dumps(doc, indent=2, ensure_ascii=False))
    sys.stderr.write(recovery + "\n")


def open_wrap(path, label, secret, t, m, p):
    doc = json.load(open(path, encoding="utf-8"))
    wrap = next(w for w in doc["wraps"] if w["label"] == label)
    key = wrapping_key(secret, base64.b64decode(wrap["salt"]), t, m, p)
    master = AESGCM(key).decrypt(base64.b64decode(wrap["nonce"]), base64.b64decode(wrap["sealed"]), label.encode())
    print(master.hex())


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    cost = [int(x) for x in args[-3:]]
    if mode == "make":
        make(args[0], args[1], *cost)
    else:
        open_wrap(args[0], args[1], args[2], *cost)


if __name__ == "__main__":
    main()
