#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_cdk_probe, fuzz_cui_options and
fuzz_mp4_avcc into corpus/fuzz_<name>/ (input layouts: see each target).

Run from this folder: python3 make_media_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def read(*path):
    with open(os.path.join(ROOT, *path), "rb") as f:
        return f.read()


# The probe: the first 256 bytes of each container fixture under its own
# extension; the transport stream's first two packets repeated to the sync
# test's length.
for ext in ["mp4", "mov", "3gp", "mkv", "avi", "mpg", "asf", "ogg", "flv", "wav"]:
    head = read("tests", "cdk", "data", "sample." + ext)[:256]
    write("fuzz_cdk_probe", ext, bytes([len(ext)]) + ext.encode() + head)
write("fuzz_cdk_probe", "ts", bytes([0x20 | 2]) + b"ts" + read("tests", "cdk", "data", "sample.ts")[:376])
write("fuzz_cdk_probe", "m2ts_no_magic", bytes([4]) + b"m2ts" + bytes(64))

# The option parsers: command lines as the controller sends them; the
# caller-given option is "-x".
LINES = {
    "fps": b"fps -i1 -n25",
    "view": b"view on -i0 -d2",
    "rtc": b"rtc -Y2013 -M1 -D7 -h12 -m30 -s0",
    "name": b"name -fREC_20130107_120000.avi",
    "set_md": b"set_md -i0 -t0:10 -t1:20 -t2:30 -ai:1 -sr:2 -bsw:16 -bsh:16",
    "gsensor": b"gsensor -t1.5",
    "motion": b"motion -i1 off",
    "start": b"start auto on",
    "mute": b"mute on",
    "vol": b"vol -l70",
    "rconfig": b"rconfig -i2 -n4",
    "rect": b"rect -x-40 -y3 -w320 -h240",
}
for i, (name, line) in enumerate(sorted(LINES.items())):
    end = [0, 1, 2][i % 3]  # none, "\n", "\r\n"
    write("fuzz_cui_options", name, bytes([end << 2 | 2]) + b"-x" + line)

# The muxer: the SPS and PPS of small.h264 as the encoder's Annex B header,
# the same units as the length-prefixed first frame without a header, and
# the record that frame gives as a ready header.
stream = read("tests", "mp4mux", "data", "small.h264")
units = [u.rstrip(b"\x00") for u in stream.split(b"\x00\x00\x01")[1:]]
sps = next(u for u in units if u[0] & 0x1F == 7)
pps = next(u for u in units if u[0] & 0x1F == 8)
slice_head = b"\x65\x88\x84\x00\x33\xff"  # the start of an IDR slice


def prefixed(*nals):
    return b"".join(struct.pack(">I", len(n)) + n for n in nals)


def seed(header, frame, control=0):
    return struct.pack("<BH", control, len(header)) + header + frame


annexb = b"\x00\x00\x00\x01" + sps + b"\x00\x00\x00\x01" + pps
record = bytes([1]) + sps[1:4] + b"\xff\xe1" + struct.pack(">H", len(sps)) + sps + b"\x01" + \
    struct.pack(">H", len(pps)) + pps
write("fuzz_mp4_avcc", "annexb_header", seed(annexb, prefixed(slice_head)))
write("fuzz_mp4_avcc", "annexb_short_codes", seed(b"\x00\x00\x01" + sps + b"\x00\x00\x01" + pps, prefixed(slice_head)))
write("fuzz_mp4_avcc", "first_frame", seed(b"", prefixed(sps, pps, slice_head)))
write("fuzz_mp4_avcc", "ready_record", seed(record, prefixed(slice_head)))
# Two frames, a 256-byte cache and a moov buffer: the boxes cross flushes.
write("fuzz_mp4_avcc", "small_cache", seed(annexb, prefixed(slice_head), 1 | 4 | 3 << 3 | 0x20))
