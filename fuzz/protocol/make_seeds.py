#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_protocol_stages: for each stage, the bytes a
well-behaved phone sends for the small images the target uses (byte 0 is the
stage selector), and phones that go wrong at known points. expected.txt names
the result each seed must give. Run from the repository root:
fuzz/protocol/make_seeds.py"""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def be16(v): return struct.pack(">H", v & 0xFFFF)
def be32(v): return struct.pack(">I", v & 0xFFFFFFFF)
def pattern(n, seed): return bytes((seed + i * 7) & 0xFF for i in range(n))


def xor_words(b):
    x = 0
    for i in range(0, len(b) - 1, 2):
        x ^= b[i] | (b[i + 1] << 8)
    return x


# ---- Boot ROM
def echo_write16(addr, value): return b"\xA1" + be32(addr) + be32(1) + be16(value)
def echo_read16(addr, value): return b"\xA2" + be32(addr) + be32(1) + be16(value)
def ready(): return echo_read16(0x800C0000, 0)


def send_da(data, addr, no_echo):
    words = len(data) // 2
    out = (b"\xAD" if no_echo else b"\xA1") + be32(addr) + be32(words)
    if not no_echo:
        swapped = bytearray()
        for i in range(0, len(data), 2):
            swapped += bytes([data[i + 1], data[i]])
        out += bytes(swapped)
    return out + b"\xA4" + be32(addr) + be32(words) + be16(xor_words(data))


def brom(no_echo):
    da1, da2 = pattern(64, 1), pattern(2 * 1024 + 100, 2)
    out = b"\x5F\xF5\xAF\xFA" + b"\x00"                    # handshake, answer to 0xFE
    out += echo_write16(0x801E0000, 0x2200)                # watchdog off
    out += ready() + echo_read16(0x800C0050, 0xA357) + echo_read16(0x800C0054, 0x67D2)
    for reg, value in ((0x800C0068, 0x586A), (0x800C0068, 0x9136), (0x800C0000, 0x430E)):
        out += echo_write16(reg, value) + echo_write16(0x800C0074, 1) + ready()
    out += send_da(da1, 0x40005000, no_echo) + send_da(da2, 0x20000, no_echo)
    return out + b"\xA8" + be32(0x40005000)


# ---- Download Agent
def da_connect():
    out = b"\xC0" + b"\x03\x02" + b"\x85"
    out += b"\x5A" + b"\x69" * 4                           # first table: 4 records
    out += b"\x5A" + b"\x5A" + b"\x69" * 3                 # NAND found; second table: 3 records
    out += bytes(125)                                      # flash report
    out += b"\x5A" + b"\x5A" + be32(0) + be32(0) + b"\x00"
    return out


def bootloader():
    out = b"\x5A" * 3 + b"\x69"                            # 55 02, 51, 1024 02 (0x5A or 0x69)
    out += b"\x5A" * 2                                     # header blocks
    out += b"\x5A" * 2
    out += b"\x69" * (2 + 1)                               # packets of 1156 and 256 bytes
    return out + b"\x5A"


def nfb():
    out = b"\x5A"                                          # 0x56
    out += b"\x5A" + be32(0) + be32(0x40) + be32(0) + be32(0x800) + be32(0) + be32(0) + b"\x00" + be32(1)
    out += b"\x5A" * 3                                     # header blocks
    out += b"\x5A" * 2                                     # 0xDE, packet size
    out += b"\x69" * (2 + 1 + 1)                           # packets
    return out + b"\x5A" + b"\x5A" * 3 + b"\x5A"


def block_commands_512():
    out = b"\x5A\x5A" + be32(0) + b"\x00" + b"\x5A"        # erase
    out += b"\x5A" + b"\x69" + be16(0x1234)                # write block: one 16896-byte packet
    out += b"\x5A" + (b"\x69" + be16(0)) * 3               # write pages 0, 5, 31
    return out


def block_commands_2048():
    return b"\x5A" + b"\x69" * 8 + be16(0xBEEF) + b"\x5A"


def nor():
    out = (b"\x5A" * 2) + b"\x00"                          # memory map: two images, closing byte
    out += b"\x5A" + b"\x5A\x5A" + b"\x69" * 2 + b"\x5A" * 3 + b"\x5A" * 2
    return out


def refusals():
    return b"\x00" + be32(3044)


SEEDS = {
    "brom_no_echo": (0, brom(True)),
    "brom_echo": (1, brom(False)),
    "da_connect": (2, da_connect()),
    "bootloader": (3, bootloader()),
    "nfb": (4, nfb()),
    "nfb_no_layout": (4, b"\x5A" + b"\x00" + be32(3152) + b"\x5A" * 2),
    "blocks_512": (5, block_commands_512()),
    "blocks_refused": (6, refusals() + b"\x5A"),
    "blocks_2048": (6, block_commands_2048()),
    "download_nand": (7, da_connect() + bootloader() + nfb() + b"\x5A"),
    "download_nor": (8, da_connect() + nor() + b"\x5A"),
    # Phones that go wrong at a known point.
    "brom_silent": (0, b""),
    "brom_line_drops_after_handshake": (0, b"\x5F\xF5\xAF\xFA"),
    "da_connect_wrong_chip": (2, b"\xC0\x03\x02\x86"),
    "da_connect_wrong_version": (2, b"\xC0\x03\x01\x85"),
    "da_connect_line_drops_in_report": (2, da_connect()[:100]),
    "bootloader_refused": (3, b"\x00"),
    "download_nand_line_drops_in_nfb": (7, da_connect() + bootloader() + nfb()[:20]),
    "download_nor_line_drops_in_images": (8, da_connect() + nor()[:6]),
}

os.makedirs(OUT, exist_ok=True)
for name, (stage, body) in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([stage]) + body)
