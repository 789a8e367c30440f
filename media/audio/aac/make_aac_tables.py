#!/usr/bin/env python3
"""Writes the standard tables of the AAC decoder as C++ source.

    python3 make_aac_tables.py [DATA_DIR]

DATA_DIR holds aac.json (default: ../data from
this folder). The output, aac_tables.cpp beside this script, is committed, so
the project builds without the data files. Tables the standard gives as a
formula (inverse quantisation, transform twiddles) are computed here.
"""
import json
import math
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../data")

with open(os.path.join(data, "aac.json")) as f:
    T = {t["name"]: t for t in json.load(f)["tables"]}

out = []


def emit(decl, values, per_line=12):
    vals = [str(v) for v in values]
    lines = [", ".join(vals[i:i + per_line]) for i in range(0, len(vals), per_line)]
    out.append("%s = {\n    %s,\n};\n" % (decl, ",\n    ".join(lines)))


def q31(x):
    v = int(round(x * 2147483648.0))
    return max(-2147483648, min(2147483647, v))


def q15(x):
    v = int(round(x * 32768.0))
    return max(-32768, min(32767, v))


# Sampling rates by index (12 is 7350 Hz; 13 to 15 have none).
rates = [r if r is not None else 0 for r in T["aac_sampling_frequency_index"]["values"]]
emit("const int32_t ZL_sampRateTab[16]", rates)

# Scale-factor band boundaries: all rows of one kind back to back, with the
# start of each row by sampling-frequency index.
for kind, name in (("long_1024", "ZL_sfBandTabLong"), ("short_128", "ZL_sfBandTabShort"),
                   ("long_960", "ZL_sfBandTabLong960"), ("short_120", "ZL_sfBandTabShort960")):
    rows = T["aac_swb_offset_" + kind]["values"]
    flat, offs = [], []
    for r in sorted(rows, key=lambda r: r["sampling_frequency_index"]):
        offs.append(len(flat))
        flat += r["swb_offset"]
    emit("const int16_t %s[%d]" % (name, len(flat)), flat)
    emit("const int16_t %sOffset[13]" % name, offs)

nswb = T["aac_num_swb"]["values"]
emit("const uint8_t ZL_sfBandTotalLong[13]", nswb["long_1024"])
emit("const uint8_t ZL_sfBandTotalShort[13]", nswb["short_128"])
emit("const uint8_t sfBandTotalLong960[13]", nswb["long_960"])
emit("const uint8_t sfBandTotalShort960[13]", nswb["short_120"])
tmb = T["aac_tns_max_bands"]["values"]
emit("const uint8_t ZL_tnsMaxBandsLong[13]", tmb["long_1024"])
emit("const uint8_t ZL_tnsMaxBandsShort[13]", tmb["short_128"])
emit("const uint8_t ZL_predSFBMax[13]", T["aac_pred_sfb_max"]["values"])
emit("const int16_t ZL_ltpCoef[8]", [int(round(v * 16384)) for v in T["aac_ltp_coefficient"]["values"]])

# TNS reflection coefficients in Q31, by raw field value, for
# [coef_res][coef_compress] (16 entries each; the short fields use the first
# 4 or 8).
tc = T["aac_tns_coefficients"]["values"]
tns = []
for res in (3, 4):
    for comp in (0, 1):
        key = "coef_compress_%d_coef_res_%dbit" % (comp, res)
        vals = [q31(v) for v in tc[key]["tmp2_by_raw_index"]]
        tns += vals + [0] * (16 - len(vals))
emit("const int32_t ZL_tnsCoef[64]", tns, 6)

# Windows: the rising half in Q31.
for shape, s in (("sine", "Sine"), ("kbd", "Kbd")):
    for n in ("long_1024", "short_128", "long_960", "short_120"):
        vals = T["aac_window_%s_%s" % (shape, n)]["values"]
        emit("const int32_t ZL_win%s_%s[%d]" % (s, n.split("_")[1], len(vals)), [q31(v) for v in vals], 6)

# Inverse quantisation: 16 * round(k^(4/3) * 2^13), and 2^(k/4) in Q30.
emit("const int32_t ZL_invQuantTab[1025]", [16 * int(round(k ** (4.0 / 3.0) * 8192)) for k in range(1025)], 8)
emit("const int32_t ZL_pow2FracQ30[4]", [int(round(2 ** (k / 4.0) * (1 << 30))) for k in range(4)])

# Huffman codebooks in canonical order: the symbols sorted by (length, code),
# the number of codewords of each length, the longest length. The codebooks
# of the standard are canonical in that order; this is checked here.
def canonical(entries, pack):
    es = sorted(entries, key=lambda e: (e["length"], e["code"]))
    counts = [0] * 21
    for e in es:
        counts[e["length"]] += 1
    code, i = 0, 0
    for length in range(1, 21):
        for _ in range(counts[length]):
            assert es[i]["code"] == code, "codebook is not canonical"
            code += 1
            i += 1
        code <<= 1
    return max(e["length"] for e in es), counts[1:], [pack(e) for e in es]


symbols, infos = [], []


def add_book(entries, pack):
    maxlen, counts, syms = canonical(entries, pack)
    infos.append("    {%d, {%s}, %d}" % (maxlen, ", ".join(map(str, counts)), len(symbols)))
    symbols.extend(syms)


sf_max, sf_counts, sf_syms = canonical(T["aac_scalefactor_codebook"]["entries"], lambda e: e["decoded"])
emit("const int16_t ZL_huffTabScaleFact[121]", sf_syms)
out.append("const aac_huff_info ZL_huffTabScaleFactInfo = {%d, {%s}, 0};\n" % (sf_max, ", ".join(map(str, sf_counts))))

for cb in range(1, 12):
    book = T["aac_spectral_codebook_%d" % cb]
    signed = book["parameters"]["signed"]

    def pack(e, cb=cb, signed=signed):
        v = e["decoded"]
        nsign = 0 if signed else sum(1 for x in v if x != 0)
        if cb <= 4:
            s = 0
            for x in v:
                s = (s << 3) | (x & 7)
            return s | (nsign << 12)
        if cb <= 10:
            return ((v[0] & 31) << 5) | (v[1] & 31) | (nsign << 10)
        return (v[0] << 6) | v[1] | (nsign << 12)

    add_book(book["entries"], pack)
emit("const uint16_t ZL_huffTabSpec[%d]" % len(symbols), symbols)

# First-level lookup of the spectral and scale-factor codebooks: the next 9
# bits give length x 4096 + sign-bit count x 512 + symbol index for
# codewords of up to 9 bits, 0 for longer ones; then the canonical walk goes
# on from length 10 with the first code and symbol base of each length. The
# sign-bit count (that of the packed symbol) lets the spectral decoder move
# past a codeword and its signs before it has read the symbol.
LUT_BITS = 9


def lut(counts, signs):
    table = [0] * (1 << LUT_BITS)
    first, base = [0] * 21, [0] * 21
    code, idx = 0, 0
    for length in range(1, 21):
        first[length], base[length] = code, idx
        for _ in range(counts[length - 1]):
            if length <= LUT_BITS:
                lo = code << (LUT_BITS - length)
                for k in range(1 << (LUT_BITS - length)):
                    table[lo + k] = length * 4096 + signs[idx] * 512 + idx
            code += 1
            idx += 1
        code <<= 1
    return table, first, base


books = [sf_counts] + [None] * 11
lut_all, first_all, base_all = [], [], []
spec_counts = []
for line in infos:
    nums = line.strip().strip("{}").split("{")[1].split("}")[0]
    spec_counts.append([int(x) for x in nums.split(",")])
# Sign-bit counts by codebook and symbol index, from the packed symbols.
sign_shift = [None] + [12] * 4 + [10] * 6 + [12]
sign_counts = [[0] * len(sf_syms)]
for cb, counts in enumerate(spec_counts, 1):
    off = int(infos[cb - 1].rsplit(",", 1)[1].strip(" }"))
    sign_counts.append([symbols[off + i] >> sign_shift[cb] for i in range(sum(counts))])
for counts, signs in zip([sf_counts] + spec_counts, sign_counts):
    assert len(signs) <= 512 and max(signs) <= 7
    t, f, b = lut(counts, signs)
    lut_all += t
    first_all += f
    base_all += b
emit("const uint16_t ZL_huffLut[%d]" % len(lut_all), lut_all, 16)
emit("const uint32_t ZL_huffFirst[%d]" % len(first_all), first_all, 12)
emit("const uint16_t ZL_huffBase[%d]" % len(base_all), base_all, 12)
out.append("const aac_huff_info ZL_huffTabSpecInfo[11] = {\n%s,\n};\n" % ",\n".join(infos))

# Value lookup of the spectral codebooks: the next 9 bits give, where a
# codeword and its sign bits fit in them, the bits used (low 4 bits) and the
# values with their signs: four 3-bit fields (codebooks 1 to 4) or two 6-bit
# fields (5 to 11), two's complement, the first value in the top bits. 0
# where they do not fit, and for escapes (value 16 of codebook 11).
value_lut = []
for cb in range(1, 12):
    book = T["aac_spectral_codebook_%d" % cb]
    signed = book["parameters"]["signed"]
    _, counts, vals = canonical(book["entries"], lambda e: list(e["decoded"]))
    width = 3 if cb <= 4 else 6
    table = [0] * (1 << LUT_BITS)
    code, idx = 0, 0
    for length in range(1, 21):
        for _ in range(counts[length - 1]):
            v = vals[idx]
            nsign = 0 if signed else sum(1 for x in v if x != 0)
            if length + nsign <= LUT_BITS and not (cb == 11 and 16 in v):
                rest = LUT_BITS - length
                for k in range(1 << rest):
                    signs = k >> (rest - nsign)
                    sv, left = [], nsign
                    for x in v:
                        if x != 0 and not signed:
                            left -= 1
                            x = -x if (signs >> left) & 1 else x
                        sv.append(x)
                    e = length + nsign
                    for i, x in enumerate(sv):
                        assert -(1 << (width - 1)) <= x < (1 << (width - 1))
                        e |= (x & ((1 << width) - 1)) << (16 - width * (i + 1))
                    table[(code << rest) | k] = e
            code += 1
            idx += 1
        code <<= 1
    value_lut += table
emit("const uint16_t ZL_huffSpecLut[%d]" % len(value_lut), value_lut, 16)

# Transform twiddles, (sin, cos) pairs in Q15. IMDCT of size M: angle
# 2 pi (k + 1/8) / M for k < M/4. FFT of P points: angle 2 pi k / P, k < P.
for m in (2048, 256, 1920, 240):
    vals = []
    for k in range(m // 4):
        a = 2 * math.pi * (k + 0.125) / m
        vals += [q15(math.sin(a)), q15(math.cos(a))]
    emit("const int16_t eaac_MdctTab_%d[%d]" % (m, len(vals)), vals, 16)
for p in (512, 64, 480, 60):
    vals = []
    for k in range(p):
        a = 2 * math.pi * k / p
        vals += [q15(math.sin(a)), q15(math.cos(a))]
    emit("const int16_t eaac_CfftTab_%d[%d]" % (p, len(vals)), vals, 16)

with open(os.path.join(here, "aac_tables.cpp"), "w") as f:
    f.write("// Generated by make_aac_tables.py from the standard's AAC tables; do not edit.\n")
    f.write('#include "media/audio/aac/aac_tables.h"\n\n')
    f.write("\n".join(out))
