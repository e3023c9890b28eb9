#!/usr/bin/env python3
"""Writes a firmware-like payload of SIZE_MB megabytes into DIR/payload.

Four image files mixing incompressible blocks, repeated tables and text, so
that deflate and Zstandard both have something to do (about 2:1 overall).
Deterministic: the same size gives the same bytes.
"""
import os
import random
import sys


def main():
    root, size_mb = sys.argv[1], int(sys.argv[2])
    os.makedirs(os.path.join(root, "payload"), exist_ok=True)
    rng = random.Random(20260314)
    files = 4
    per_file = size_mb * 1024 * 1024 // files
    block = 64 * 1024
    table = bytes(rng.getrandbits(8) for _ in range(4096))
    text = b"".join(b"region %06d: checksum ok, flags 0x%04x\n" % (i, i * 7 % 65536)
                    for i in range(1600))
    for n in range(files):
        path = os.path.join(root, "payload", "image_%d.bin" % n)
        with open(path, "wb") as f:
            written = 0
            i = 0
            while written < per_file:
                kind = i % 4
                if kind == 0:
                    chunk = rng.randbytes(block)
                elif kind == 1:
                    chunk = (table * (block // len(table)))[:block]
                elif kind == 2:
                    chunk = text[:block]
                else:
                    chunk = bytes(block // 2) + rng.randbytes(block // 2)
                chunk = chunk[: per_file - written]
                f.write(chunk)
                written += len(chunk)
                i += 1


if __name__ == "__main__":
    main()
