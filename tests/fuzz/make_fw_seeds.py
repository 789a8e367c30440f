#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_fw_untar into corpus/fuzz_fw_untar/.

Run from this folder: python3 make_fw_seeds.py
Seeds: a POSIX ustar archive with a folder and two files (one named through
the ustar prefix), and a GNU archive with a long member name.
"""
import os
import tarfile

from fw_tar import archive


def main():
    folder = os.path.join("corpus", "fuzz_fw_untar")
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "ustar": archive([("bin", None), ("bin/app", b"\x7fELF" + bytes(60)),
                          ("p" * 60 + "/" + "q" * 60 + "/cfg", b"x=1\n")]),
        "gnu_long": archive([("d/" + "n" * 120, b"long")], tarfile.GNU_FORMAT),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
