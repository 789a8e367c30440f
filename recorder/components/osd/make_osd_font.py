#!/usr/bin/env python3
"""Makes one on-screen-display font: NanumGothicCoding rendered by otf2bdf at
the given pixel size, cut to printable ASCII and the Hangul syllables of
KS X 1001, glyphs in ascending encoding order (the font reader's index and
binary search rely on that order).

    python3 make_osd_font.py --ttf /usr/share/fonts/truetype/nanum/NanumGothicCoding.ttf \
        --pixels 12 --out font/font_640.bdf
"""

import argparse
import os
import subprocess
import sys
import tempfile


def ksx1001_hangul():
    codes = set()
    for a in range(0xB0, 0xC9):
        for b in range(0xA1, 0xFF):
            try:
                c = ord(bytes([a, b]).decode("euc_kr"))
            except UnicodeDecodeError:
                continue
            if 0xAC00 <= c <= 0xD7A3:
                codes.add(c)
    return codes


def split_font(lines):
    head, glyphs, glyph = [], [], None
    for line in lines:
        if line.startswith(b"STARTCHAR"):
            glyph = [line]
        elif glyph is not None:
            glyph.append(line)
            if line.startswith(b"ENDCHAR"):
                glyphs.append(glyph)
                glyph = None
        elif not line.startswith(b"ENDFONT"):
            head.append(line)
    return head, glyphs


def encoding(glyph):
    for line in glyph:
        if line.startswith(b"ENCODING"):
            return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ttf", required=True)
    ap.add_argument("--pixels", type=int, required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    wanted = set(range(0x20, 0x7F)) | ksx1001_hangul()
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.bdf")
        # At 72 dpi a point is a pixel. otf2bdf's exit status is not a verdict
        # (it is non-zero after a good run); the glyph count below is.
        subprocess.run(["otf2bdf", "-p", str(args.pixels), "-r", "72",
                        "-l", "32_126 44032_55203", "-o", raw, args.ttf])
        if not os.path.exists(raw):
            sys.exit("make_osd_font: otf2bdf wrote no font")
        with open(raw, "rb") as f:
            head, glyphs = split_font(f.read().splitlines(keepends=True))

    kept = sorted((g for g in glyphs if encoding(g) in wanted), key=encoding)
    if len(kept) < 95 + 2000:
        sys.exit("make_osd_font: the font lacks glyphs (%d kept)" % len(kept))
    head = [b"CHARS %d\n" % len(kept) if l.startswith(b"CHARS ") else l for l in head]
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "wb") as f:
        f.writelines(head)
        for g in kept:
            f.writelines(g)
        f.write(b"ENDFONT\n")


if __name__ == "__main__":
    main()
