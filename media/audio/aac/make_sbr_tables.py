#!/usr/bin/env python3
"""Writes the standard tables of the SBR tool as C++ source.

    python3 make_sbr_tables.py [DATA_DIR]

DATA_DIR holds sbr.json (default: ../data from
this folder). The output, sbr_tables.cpp beside this script, is committed, so
the project builds without the data files. The band-table inputs (start and
stop bands by rate, goal bands, log2) are the standard's small tables and a
formula; they are written here directly.
"""
import json
import math
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../data")

with open(os.path.join(data, "sbr.json")) as f:
    T = {t["name"]: t for t in json.load(f)["tables"]}

out = []


def emit(decl, values, per_line=12):
    vals = [str(v) for v in values]
    lines = [", ".join(vals[i:i + per_line]) for i in range(0, len(vals), per_line)]
    out.append("%s = {\n    %s,\n};\n" % (decl, ",\n    ".join(lines)))


# The ten codebooks in the decoder's order. Each is laid out canonically:
# codes sorted by (length, code) must run 0, 1, 2, ... doubling at each new
# length, so a table of counts per length and the symbols in code order is
# the whole codebook. The generator checks that before writing it.
books = ["t_env_1_5db", "f_env_1_5db", "t_env_bal_1_5db", "f_env_bal_1_5db",
         "t_env_3_0db", "f_env_3_0db", "t_env_bal_3_0db", "f_env_bal_3_0db",
         "t_noise_3_0db", "t_noise_bal_3_0db"]
infos, symbols = [], []
for name in books:
    entries = sorted(T["sbr_huffman_" + name]["entries"], key=lambda e: (e["length"], e["code"]))
    code, length = 0, entries[0]["length"]
    code <<= 0
    counts = [0] * 20
    expect = 0
    prev_len = 0
    for e in entries:
        if prev_len:
            expect = (expect + 1) << (e["length"] - prev_len)
        prev_len = e["length"]
        assert e["code"] == expect, (name, e)
        counts[e["length"] - 1] += 1
    max_len = entries[-1]["length"]
    infos.append("    {%d, {%s}, %d}" % (max_len, ", ".join(map(str, counts)), len(symbols)))
    symbols += [e["decoded"] for e in entries]
assert len(symbols) == 604
out.append("const sbr_huff_info ZL_huffTabSBRInfo[10] = {\n%s,\n};\n" % ",\n".join(infos))
emit("const int16_t ZL_huffTabSBR[604]", symbols, 16)

k0 = [
    [5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 18, 20, 23, 27, 31],
    [5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 18, 20, 23, 27, 31],
    [6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 21, 23, 26, 30],
    [7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 27, 31],
    [8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23, 25, 28, 32],
    [10, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32],
    [11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32],
    [12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 30],
    [16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31],
]
k2 = [
    [13, 15, 17, 19, 21, 24, 27, 31, 35, 39, 44, 50, 57, 64],
    [15, 17, 19, 21, 23, 26, 29, 33, 37, 41, 46, 51, 57, 64],
    [20, 22, 24, 26, 28, 31, 34, 37, 41, 45, 49, 54, 59, 64],
    [21, 23, 25, 27, 29, 32, 35, 38, 41, 45, 49, 54, 59, 64],
    [23, 25, 27, 29, 31, 34, 37, 40, 43, 47, 51, 55, 59, 64],
    [32, 34, 36, 38, 40, 42, 44, 46, 49, 52, 55, 58, 61, 64],
    [32, 34, 36, 38, 40, 42, 44, 46, 49, 52, 55, 58, 61, 64],
    [35, 36, 38, 40, 42, 44, 46, 48, 50, 52, 55, 58, 61, 64],
    [48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 60, 62, 64],
]
def emit_rows(decl, rows):
    lines = ["{" + ", ".join(map(str, r)) + "}" for r in rows]
    out.append("%s = {\n    %s,\n};\n" % (decl, ",\n    ".join(lines)))


emit_rows("const uint8_t ZL_k0Tab[9][16]", k0)
emit_rows("const uint8_t ZL_k2Tab[9][14]", k2)
emit("const uint8_t ZL_goalSBTab[9]", [21, 23, 32, 43, 46, 64, 85, 93, 128])
emit("const int32_t ZL_log2Tab[65]", [0, 0] + [int(round(math.log2(i) * (1 << 28))) for i in range(2, 65)], 8)

def q31(x):
    v = int(round(x * 2147483648.0))
    return max(-2147483648, min(2147483647, v))


# QMF prototype window, halved, Q31 (as published, sign changes included).
window = T["sbr_qmf_window_640"]["values"]
assert len(window) == 640
emit("const int32_t ZL_qmfWindowHalf[640]", [q31(c / 2) for c in window], 8)
# Modulation of the 32-band analysis, exp(i pi (k + 1/2)(2n - 1/2) / 64),
# and of the 64-band synthesis, exp(i pi (k + 1/2)(2n - 255) / 128), as
# interleaved (cos, sin) pairs in Q31, by [k][n].
ana = []
for k in range(32):
    for n in range(64):
        a = math.pi * (k + 0.5) * (2 * n - 0.5) / 64
        ana += [q31(math.cos(a)), q31(math.sin(a))]
emit("const int32_t ZL_qmfAnalysisMod[32 * 64 * 2]", ana, 8)
syn = []
for n in range(128):
    for k in range(64):
        a = math.pi * (k + 0.5) * (2 * n - 255) / 128
        syn += [q31(math.cos(a)), q31(math.sin(a))]
emit("const int32_t ZL_qmfSynthesisMod[128 * 64 * 2]", syn, 8)


def q15(x):
    return max(-32768, min(32767, int(round(x * 32768.0))))


# HF adjustment: the standard's 512 complex noise values, real part in the
# upper and imaginary part in the lower half of each word, Q15.
noise = T["sbr_noise_table_v"]["values"]
assert len(noise) == 512
emit("const uint32_t ZL_noiseTab[512]",
     ["0x%08X" % (((q15(re) & 0xFFFF) << 16) | (q15(im) & 0xFFFF)) for re, im in noise], 8)
# Chirp factors by [previous][current] inverse-filtering mode, Q31: the
# standard's newBw, 0.6 on the step between "off" and "low".
chirp = T["sbr_chirp_factors"]["values"]
by_mode = chirp["newBw_by_invf_mode"]
rows = []
for prev in range(4):
    rows.append([q31(chirp["newBw_transition_off_to_low"] if prev + cur == 1 and prev != cur else by_mode[cur])
                 for cur in range(4)])
emit_rows("const int32_t newBWTab[4][4]", rows)
# Gain smoothing, newest slot first, Q15 truncated (the taps then sum to
# just under 1, so a smoothed gain never exceeds its inputs).
emit("const int16_t ZL_smoothTab[5]", [int(h * 32768.0) for h in T["sbr_smoothing_filter"]["values"]])

with open(os.path.join(here, "sbr_tables.cpp"), "w") as f:
    f.write("// Generated by make_sbr_tables.py from the standard's SBR tables; do not edit.\n")
    f.write('#include "media/audio/aac/sbr_tables.h"\n\n')
    f.write("\n".join(out))
