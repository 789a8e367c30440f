#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_qrx_read into corpus/fuzz_qrx_read/.

Run from this folder: python3 make_qrx_seeds.py
Each seed is a list of {base, sector offset, length, bytes} records (see
fuzz_qrx_read.cpp): a formatted small card, and one holding a record.
"""
import os
import struct

LAYOUT, XMG0, LIST0, ZONE0, LIST1, ZONE1 = range(6)
ZONES = [550000, 570000, 580000, 2020000, 2030000, 2600000, 2610000, 2890000]


def rec(base, offset, data):
    return struct.pack("<BHH", base, offset, len(data)) + data


def layout():
    return struct.pack("<I8I4BII", 0xABCDABCD, *ZONES, 20, 50, 20, 10, 0, 0xABCDABCD)


def gop(start_code, prev, cur, nxt, wrap, gops, records, packets, t=1357549200):
    body = b"".join(packets)
    return struct.pack("<4IB15x4I", start_code, prev, cur, nxt, wrap, gops, records, len(body), t) + body


def packet(media, kind, stream, payload, t=0, word2=0):
    return struct.pack("<IBBBBIII", 0xDCDCDCDC, media, kind, stream, 0, len(payload), t, word2) + payload


def entry(name, start, code, frames0, bytes0, usr_sector=0, usr_len=0):
    e = bytearray(384)
    e[0:len(name)] = name
    struct.pack_into("<II", e, 40, start, code)
    e[52] = 30
    struct.pack_into("<H", e, 68, frames0)
    struct.pack_into("<I", e, 100, bytes0)
    struct.pack_into("<II", e, 228, 1357549200, 1357549260)
    struct.pack_into("<II", e, 236, usr_sector, usr_len)
    return bytes(e)


def sectors(size):
    return ((size + 48) >> 9) + 1


video = b"\x00\x00\x00\x01\x09\x10\x00\x00\x00\x01" + bytes(range(90))
audio = bytes(range(1, 65))
gsen = struct.pack("<3d2I2i", 0.5, -0.25, 1.0, 0, 0, 1357549200, 1000)
g1 = [packet(1, 1, 0, video, 0), packet(2, 1, 0, audio, 600), packet(3, 0, 6, gsen), packet(1, 0, 1, video, 33)]
g1_size = sum(len(p) for p in g1)
s1 = 550000
s2 = s1 + sectors(g1_size)
g2 = [packet(1, 1, 0, video, 1000), packet(2, 1, 0, audio[::-1], 1100)]
g2_size = sum(len(p) for p in g2)
s3 = s2 + sectors(g2_size)

seeds = {
    "formatted": rec(LAYOUT, 0, layout()) + rec(ZONE0, 0, gop(0xA5A5A500, s1, s1, s1, 0, 0, 0, []))
    + rec(ZONE1, 0, gop(0xA5A5A500, 580000, 580000, 580000, 0, 0, 0, [])),
    "unfinished_record": rec(LAYOUT, 0, layout())
    + rec(XMG0, 0, struct.pack("<5I", 0xCCCCCCCC, s1, 0xA5A5A501, 1, 0))
    + rec(LIST0, 0, entry(b"EVT_20130107_090000_0.qrx", s1, 0xA5A5A501, 0, 0))
    + rec(ZONE0, 0, gop(0xA5A5A501, s1, s1, s2, 0, 0, 1, g1))
    + rec(ZONE0, s2 - s1, gop(0xA5A5A501, s1, s2, s3, 0, 1, 1, g2)),
    "stopped_record": rec(LAYOUT, 0, layout())
    + rec(XMG0, 0, struct.pack("<5I", 0xCCCCCCCC, s1, 0xA5A5A501, 1, 0))
    + rec(LIST0, 0, entry(b"EVT_20130107_090000_0.qrx", s1, 0xA5A5A501, 2, 240, s2, 44))
    + rec(ZONE0, 0, gop(0xA5A5A501, s1, s1, s2, 0, 0, 1, g1))
    + rec(ZONE0, s2 - s1, gop(0xA5A5A501, s1, s2, s3, 0, 1, 1, [packet(0, 5, 0, b"GSEN" + gsen * 1)])),
}
os.makedirs("corpus/fuzz_qrx_read", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus/fuzz_qrx_read", name), "wb") as f:
        f.write(data)
