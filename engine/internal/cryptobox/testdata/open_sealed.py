#!/usr/bin/env python3
"""Opens a sealed object with independent code (python3-cryptography and the zstd program).

Usage: open_sealed.py MASTER_HEX MACHINE_ID NAME SEALED_FILE PLAIN_OUT
Derives the machine keys, checks the header, decrypts with the name as associated data,
checks that the frame carries its content checksum, decompresses it with `zstd -d` (which
verifies that checksum) into PLAIN_OUT, and prints one JSON object with the derived keys and
the chunk identifier of the plaintext.
"""
import hashlib
import hmac
import json
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

DATA_KEY_LABEL = b"velatra/v1/data-key/aes"
ID_KEY_LABEL = b"velatra/v1/id-key/mac"


def hkdf(master, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(master)


def frame_has_checksum(frame):
    # Zstandard frame: 4-byte magic, then the frame header descriptor whose bit 2 is the
    # content-checksum flag.
    if frame[:4] != b"\x28\xb5\x2f\xfd":
        raise SystemExit("not a zstd frame")
    return bool(frame[4] & 0x04)


def main():
    master_hex, machine_id, name, sealed_path, plain_out = sys.argv[1:6]
    master = bytes.fromhex(master_hex)
    salt = machine_id.encode("utf-8")
    data_key = hkdf(master, salt, DATA_KEY_LABEL)
    id_key = hkdf(master, salt, ID_KEY_LABEL)

    sealed = open(sealed_path, "rb").read()
    if sealed[:4] != b"TCBK" or sealed[4] != 1:
        raise SystemExit("bad header")
    nonce = sealed[5:17]
    frame = AESGCM(data_key).decrypt(nonce, sealed[17:], name.encode("utf-8"))
    checksum = frame_has_checksum(frame)
    plain = subprocess.run(["zstd", "-d", "-q", "-c"], input=frame, stdout=subprocess.PIPE, check=True).stdout
    open(plain_out, "wb").write(plain)

    print(json.dumps({
        "dataKey": data_key.hex(),
        "idKey": id_key.hex(),
        "chunkId": hmac.new(id_key, plain, hashlib.sha256).hexdigest(),
        "frameChecksum": checksum,
        "compressedLen": len(frame),
    }))


if __name__ == "__main__":
    main()
