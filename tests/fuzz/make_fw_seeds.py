#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_fw_untar into corpus/fuzz_fw_untar/.

Run from this folder: python3 make_fw_seeds.py
Seeds: a POSIX ustar archive with a folder and two files (one named through
the ustar prefix), and a GNU archive with a long member name.
"""
import io
import os
import tarfile


def archive(fmt, members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))
    # Only the two end blocks, not tar's 10240-byte record padding.
    raw = out.getvalue()
    end = len(raw)
    while end >= 512 and raw[end - 512:end] == bytes(512):
        end -= 512
    return raw[:end] + bytes(1024)


def main():
    folder = os.path.join("corpus", "fuzz_fw_untar")
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "ustar": archive(tarfile.USTAR_FORMAT,
                         [("bin", None), ("bin/app", b"\x7fELF" + bytes(60)),
                          ("p" * 60 + "/" + "q" * 60 + "/cfg", b"x=1\n")]),
        "gnu_long": archive(tarfile.GNU_FORMAT, [("d/" + "n" * 120, b"long")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
