#!/usr/bin/env python3
"""Writes the seed inputs of the audio fuzz targets into corpus/fuzz_<name>/
from the audio test fixtures (input layouts: see audio_fuzz_files.h and
fuzz_pcm_dec.cpp).

Run from this folder: python3 make_audio_seeds.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "audio_glue", "data")

# Read everything, seek to 300 ms absolute, read on, seek back 100 ms relative.
OPS = bytes([4, 0x3E, 0, 0, 0x03, 30, 0, 0x02, 0, 0, 0x01, 0xF6, 0xFF])


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fixture(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


for target, names in {
    "fuzz_wav_dmx": ["pcm16_stereo.wav", "ima_mono.wav", "ms_mono.wav", "alaw_mono.wav"],
    "fuzz_mpa_dmx": ["cbr128.mp3", "vbr_xing.mp3", "mpeg2_22k.mp3", "layer2.mp2"],
    "fuzz_flac_dmx": ["short.flac"],
    "fuzz_aac_dmx": ["tone.aac"],
}.items():
    for n in names:
        write(target, n.replace(".", "_"), OPS + fixture(n))

# APE: a descriptor-form header of four frames and a little data.
ape = bytearray(52 + 24 + 16)
ape[0:4] = b"MAC "
ape[4:6] = (3990).to_bytes(2, "little")
for at, v in ((8, 52), (12, 24), (16, 16), (24, 4000)):
    ape[at:at + 4] = v.to_bytes(4, "little")
for at, v, n in ((52, 2000, 2), (56, 73728, 4), (60, 1000, 4), (64, 4, 4), (68, 16, 2), (70, 2, 2), (72, 44100, 4)):
    ape[at:at + n] = v.to_bytes(n, "little")
for k in range(4):
    ape[76 + 4 * k:80 + 4 * k] = (92 + 1000 * k).to_bytes(4, "little")
ape += bytes((i * 5) & 0xFF for i in range(4000))
write("fuzz_ape_dmx", "descriptor_3990", OPS + bytes(ape))

# ADIF: "ADIF", a variable-rate header with one stereo element at 22050 Hz.
write("fuzz_aac_dmx", "adif", OPS + bytes.fromhex("41444946 1000 7d00 0013 8400 00 20") + bytes(3000))

# The decoder: one seed per format, each over the matching fixture's data.
def wav_data(name):
    b = fixture(name)
    i = 12
    while i + 8 <= len(b):
        n = int.from_bytes(b[i + 4:i + 8], "little")
        if b[i:i + 4] == b"fmt ":
            fmt = b[i + 8:i + 8 + n]
        if b[i:i + 4] == b"data":
            return fmt, b[i + 8:i + 8 + n]
        i += 8 + n + (n & 1)


tags = [1, 2, 6, 7, 8, 0x11, 0x10011, 0xFFFE, 3]
for name in ["pcm16_stereo.wav", "pcm8_mono.wav", "pcm24_stereo.wav", "alaw_mono.wav", "mulaw_stereo.wav",
             "ima_stereo.wav", "ms_stereo.wav"]:
    fmt, data = wav_data(name)
    tag = int.from_bytes(fmt[0:2], "little")
    ch = int.from_bytes(fmt[2:4], "little")
    align = int.from_bytes(fmt[12:14], "little")
    bits = int.from_bytes(fmt[14:16], "little")
    extra = fmt[18:] if len(fmt) > 18 else b""
    head = bytes([tags.index(tag) if tag in tags else 0, (ch - 1) | 0x30, bits, align & 0xFF, align >> 8, 255,
                  len(extra)])
    write("fuzz_pcm_dec", name.replace(".", "_"), head + extra + data[:3000])

# The front end: every fixture behind a seek to 200 ms absolute; one behind an ID3v2 tag.
for n in sorted(os.listdir(DATA)):
    if n.endswith((".wav", ".mp3", ".mp2", ".flac", ".aac")) and os.path.getsize(os.path.join(DATA, n)) < 12000:
        write("fuzz_audio_demux", n.replace(".", "_"), bytes([20, 0, 1]) + fixture(n))
write("fuzz_audio_demux", "id3_adts", bytes([20, 0, 1]) + b"ID3\x03\x00\x00\x00\x00\x00\x10" + bytes(16) + fixture("tone.aac"))
