#!/usr/bin/env python3
"""Writes the four placeholder Download Agent blocks of this folder: bytes of
SHA-256 in counter mode over the block's name and the seed, cut to the size
the protocol sends. The same seed gives the same files byte for byte.

    payload/data/make_placeholders.py [--seed SEED] [--out DIR]
    payload/data/make_placeholders.py --check DIR   (exit 1 when DIR differs)
"""
import argparse
import hashlib
import os
import struct
import sys
import tempfile

SEED = "zkm410 placeholder agent 1"
BLOCKS = {"da1.bin": 952, "da2.bin": 145004, "table1.bin": 8856, "table2.bin": 5564}


def block(name, size, seed):
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed}/{name}".encode() + struct.pack(">I", counter)).digest()
        counter += 1
    return bytes(out[:size])


def write(directory, seed):
    os.makedirs(directory, exist_ok=True)
    for name, size in BLOCKS.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(block(name, size, seed))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", default=SEED)
    parser.add_argument("--out", default=here)
    parser.add_argument("--check", metavar="DIR", help="compare DIR's blocks with freshly made ones")
    args = parser.parse_args()
    if args.check is None:
        write(args.out, args.seed)
        return 0
    with tempfile.TemporaryDirectory() as fresh:
        write(fresh, args.seed)
        differ = []
        for name in BLOCKS:
            try:
                with open(os.path.join(args.check, name), "rb") as f:
                    committed = f.read()
            except OSError as e:
                print(f"{name}: {e}", file=sys.stderr)
                return 2
            with open(os.path.join(fresh, name), "rb") as f:
                if f.read() != committed:
                    differ.append(name)
    if differ:
        print("not the seed's placeholders: " + ", ".join(differ), file=sys.stderr)
        return 1
    print("the four blocks are the placeholders of seed '%s'" % args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
