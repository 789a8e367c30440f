#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_fw_package into corpus/fuzz_fw_package/.

Run from this folder: python3 make_fw_package_seeds.py
An input is the package's file name, a newline, then the package: a tar of
the boot loader rom, the mtd image and the application archive behind its
CRC word. Seeds: a whole good package, one with each image alone, one whose
boot loader CRC is off, and names that are not packages.
"""
import os
import struct

from fw_tar import archive as tar

POLY = 0xD8018001
TABLE = []
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ POLY if c & 1 else c >> 1
    TABLE.append(c)


def crc(data, value=1):
    for b in data:
        value = TABLE[(value ^ b) & 0xFF] ^ (value >> 8)
    return value


def pattern(n, seed):
    return bytes(((i * 131 + seed * 7 + (i >> 8)) & 0xFF) for i in range(n))


def rom(n, seed):
    """A rom image: 32-byte header, size at 28, CRC at 24 over the words
    but 4 and 5, word 6 (the CRC) taken as zero."""
    s = bytearray(pattern(n, seed))
    s[28:32] = struct.pack("<I", n)
    s[24:28] = bytes(4)
    value = 0
    for w in range(n // 4):
        if w in (4, 5):
            continue
        value = crc(bytes(4) if w == 6 else s[4 * w:4 * w + 4], value)
    s[24:28] = struct.pack("<I", value)
    return bytes(s)


def mtd(payload, seed):
    s = bytearray(pattern(64 + payload, seed))
    s[56:60] = struct.pack("<I", payload)
    s[12:16] = bytes(4)
    s[12:16] = struct.pack("<I", crc(s, 0))
    return bytes(s)


def main():
    folder = os.path.join("corpus", "fuzz_fw_package")
    os.makedirs(folder, exist_ok=True)
    lk = rom(600, 1)
    image = mtd(700, 2)
    app = tar([("bin", None), ("bin/recorder", pattern(300, 3)), ("etc/app.cfg", b"x=1\n")])
    app_crc = struct.pack("<I", crc(app)) + app
    bad_lk = bytearray(lk)
    bad_lk[100] ^= 1
    seeds = {
        "good": (b"zel_fw_1.1.tar", [("lk.rom", lk), ("zelchip_mtd.rom", image), ("zel_app_rom.crc", app_crc)]),
        "boot_only": (b"zel_fw_2.0.tar", [("lk.rom", lk)]),
        "mtd_only": (b"zel_fw_1.5.tar", [("zelchip_mtd.rom", image)]),
        "app_only": (b"zel_fw_1.2.tar", [("zel_app_rom.crc", app_crc)]),
        "bad_boot_crc": (b"zel_fw_1.1.tar", [("lk.rom", bytes(bad_lk)), ("zelchip_mtd.rom", image)]),
        "same_version": (b"zel_fw_1.0.tar", [("lk.rom", lk)]),
        "other_vendor": (b"acme_fw_3.1.tar", [("lk.rom", lk)]),
        "bad_version": (b"zel_fw_1x.2.tar", [("lk.rom", lk)]),
    }
    for name, (file_name, members) in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(file_name + b"\n" + tar(members))


if __name__ == "__main__":
    main()
