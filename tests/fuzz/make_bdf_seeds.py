#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_bdf_font into corpus/fuzz_bdf_font/.

Run from this folder after a build made the recorder's fonts:
  python3 make_bdf_seeds.py ../../build/dev/recorder/app/font/font_640.bdf
Seeds: the font's header with the glyphs of the digits, "/", "A", "B", the
space and two Hangul syllables (U+AC00, U+D55C); the same with the glyphs
out of code order; a glyph whose bitmap rows are short and one without
ENDCHAR.
"""
import os
import sys


def glyphs(text):
    head, _, rest = text.partition("STARTCHAR")
    out = {}
    for block in ("STARTCHAR" + rest).split("STARTCHAR")[1:]:
        block = "STARTCHAR" + block.split("ENDFONT")[0]
        for line in block.splitlines():
            if line.startswith("ENCODING "):
                out[int(line.split()[1])] = block
    return head, out


def main():
    text = open(sys.argv[1], encoding="latin-1").read()
    head, table = glyphs(text)
    wanted = [32, 47] + list(range(48, 58)) + [65, 66, 0xAC00, 0xD55C]
    chosen = [table[c] for c in wanted if c in table]
    head = "\n".join(l if not l.startswith("CHARS ") else "CHARS %d" % len(chosen) for l in head.splitlines()) + "\n"
    folder = os.path.join("corpus", "fuzz_bdf_font")
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "subset": head + "".join(chosen) + "ENDFONT\n",
        "unordered": head + "".join(reversed(chosen)) + "ENDFONT\n",
        "short_rows": head + chosen[2].replace("BITMAP\n", "BITMAP\n0\n", 1).rsplit("\n", 3)[0] + "\nENDCHAR\nENDFONT\n",
        "no_endchar": head + chosen[3].replace("ENDCHAR", "") + "ENDFONT\n",
    }
    for name, content in seeds.items():
        with open(os.path.join(folder, name), "w", encoding="latin-1") as f:
            f.write(content)


if __name__ == "__main__":
    main()
