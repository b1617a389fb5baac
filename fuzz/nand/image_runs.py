#!/usr/bin/env python3
"""Writes FS images in the short form the FS writer's fuzz target reads
(image_runs.h): every run of six or more equal bytes becomes the mark
E5 7A <value> <count - 1, 16-bit little-endian>, and a literal E5 followed by
7A is written as a one-byte run, so the target gets back exactly the image.

  image_runs.py encode IMAGE... --out DIR    short forms into DIR, same names
  image_runs.py decode INPUT                 the image an input stands for, to stdout
"""
import argparse
import pathlib
import sys

MARK = b"\xE5\x7A"
MIN_RUN = 6
MAX_RUN = 65536


def encode(image: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(image):
        j = i
        while j < len(image) and image[j] == image[i] and j - i < MAX_RUN:
            j += 1
        n = j - i
        if n >= MIN_RUN or (image[i] == MARK[0] and image[i:i + 2] == MARK):
            if n >= MIN_RUN:
                out += MARK + bytes([image[i]]) + (n - 1).to_bytes(2, "little")
                i = j
            else:  # E5 7A in the image: the E5 alone, as a run of one
                out += MARK + bytes([image[i], 0, 0])
                i += 1
            continue
        out.append(image[i])
        i += 1
    return bytes(out)


def decode(data: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(data):
        if i + 5 <= len(data) and data[i:i + 2] == MARK:
            out += bytes([data[i + 2]]) * ((data[i + 3] | data[i + 4] << 8) + 1)
            i += 5
        else:
            out.append(data[i])
            i += 1
    return bytes(out[:288 << 10])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    enc = sub.add_parser("encode")
    enc.add_argument("images", nargs="+", type=pathlib.Path)
    enc.add_argument("--out", required=True, type=pathlib.Path)
    dec = sub.add_parser("decode")
    dec.add_argument("input", type=pathlib.Path)
    args = parser.parse_args()
    if args.command == "encode":
        args.out.mkdir(parents=True, exist_ok=True)
        for path in args.images:
            image = path.read_bytes()
            short = encode(image)
            if decode(short) != image[:288 << 10]:
                print(f"image_runs: {path} does not come back whole", file=sys.stderr)
                return 1
            (args.out / path.name).write_bytes(short)
        return 0
    sys.stdout.buffer.write(decode(args.input.read_bytes()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
