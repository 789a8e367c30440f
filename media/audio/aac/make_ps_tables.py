#!/usr/bin/env python3
"""Writes the standard tables of the parametric-stereo tool as C++ source.

    python3 make_ps_tables.py [DATA_DIR]

DATA_DIR holds ps.json (default: ../data from
this folder). The output, ps_tables.cpp beside this script, is committed, so
the project builds without the data files.

Huffman codebooks become trees of 16-bit nodes: the high byte is the child
for bit 0, the low byte the child for bit 1; a child byte with its top bit
clear is the index of the next node, with its top bit set a leaf holding
0xC0 + the decoded delta. Node 0 is the root.
"""
import json
import math
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
data = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../data")

with open(os.path.join(data, "ps.json")) as f:
    T = {t["name"]: t for t in json.load(f)["tables"]}

out = []


def emit(decl, values, per_line=12):
    vals = [str(v) for v in values]
    lines = [", ".join(vals[i:i + per_line]) for i in range(0, len(vals), per_line)]
    out.append("%s = {\n    %s,\n};\n" % (decl, ",\n    ".join(lines)))


def q(v, bits, lim=None):
    """v in Q`bits`, rounded; saturated to +-1 of the format, or to +-lim."""
    r = int(math.floor(v * (1 << bits) + 0.5))
    if lim is None:
        lim = (1 << bits) - 1
    return max(-lim - 1, min(lim, r))


def tree(name):
    entries = T[name]["entries"]
    nodes = [[None, None]]
    for e in entries:
        n = 0
        for i in range(e["length"] - 1, -1, -1):
            bit = (e["code"] >> i) & 1
            if i == 0:
                assert nodes[n][bit] is None, (name, e)
                nodes[n][bit] = 0xC0 + e["decoded"]
                assert 0x80 <= nodes[n][bit] <= 0xFF
            else:
                if nodes[n][bit] is None:
                    nodes.append([None, None])
                    nodes[n][bit] = len(nodes) - 1
                n = nodes[n][bit]
                assert n < 0x80
    assert len(nodes) == len(entries) - 1, name
    for nd in nodes:
        assert nd[0] is not None and nd[1] is not None, name  # a complete code
    return ["0x%04X" % ((a << 8) | b) for a, b in nodes]


books = [("aBookPsIidTimeDecode", "ps_huffman_iid_coarse_delta_time", 28),
         ("aBookPsIidFreqDecode", "ps_huffman_iid_coarse_delta_frequency", 28),
         ("aBookPsIidFineTimeDecode", "ps_huffman_iid_fine_delta_time", 60),
         ("aBookPsIidFineFreqDecode", "ps_huffman_iid_fine_delta_frequency", 60),
         ("aBookPsIccTimeDecode", "ps_huffman_icc_delta_time", 14),
         ("aBookPsIccFreqDecode", "ps_huffman_icc_delta_frequency", 14)]
for cname, jname, n in books:
    t = tree(jname)
    assert len(t) == n
    emit("const uint16_t %s[%d]" % (cname, n), t, 8)

# Channel scale factors c1 = sqrt(2 / (1 + c^2)) by IID index, halved (Q15);
# c2 is the entry of the negated index.
for cname, jname, n in [("scaleFactors", "ps_iid_quantisation_coarse", 15),
                        ("scaleFactorsFine", "ps_iid_quantisation_fine", 31)]:
    c = T[jname]["values"]["linear_c"]
    assert len(c) == n
    emit("const int16_t %s[%d]" % (cname, n), [q(0.5 * math.sqrt(2.0 / (1.0 + v * v)), 15) for v in c])

acos = T["ps_icc_quantisation"]["values"]["acos_rho"]
# Angles up to pi: Q13 in the full int16 range.
emit("const int16_t alphas[8]", [q(v, 13, 32767) for v in acos])
emit("const int16_t trigData[513]", [q(math.sin(i * math.pi / 1024), 15) for i in range(513)], 16)
emit("const int16_t aGroupToBin[22]", [0, 1, 2, 3, 1, 0, 5, 4, 6, 7] + list(range(8, 20)))
dc = T["ps_decorrelation_constants"]["values"]
emit("const int16_t aRevLinkDelaySer[3]", dc["allpass_link_delays"])
emit("const int16_t sbr_invIntTable[49]", [32767, 32767] + [q(1.0 / i, 15) for i in range(2, 48)] + [0])

# Hybrid analysis. QMF band 0: the 8-band complex split, modulated taps as
# (cos, sin) pairs in Q24 by [sub-band][tap], tap 6 the centre. QMF bands 1
# and 2: the 2-band real split, taps in Q24.
g8 = T["ps_hybrid_prototype_8band"]["values"]
g2 = T["ps_hybrid_prototype_2band"]["values"]
mod = []
for qb in range(8):
    for n in range(13):
        w = 2 * math.pi / 8 * (qb + 0.5) * (n - 6)
        mod += [q(g8[n] * math.cos(w), 24), q(g8[n] * math.sin(w), 24)]
emit("const int32_t ZL_psHybrid8[8 * 13 * 2]", mod, 8)
emit("const int32_t ZL_psHybrid2[13]", [q(v, 24) for v in g2])

# Decorrelation phase factors exp(-i pi q f) as (real, imaginary) in Q15 for
# the 10 hybrid bands and QMF bands 3..22 (f = k + 0.5): the fractional delay
# (q = phi) and the three all-pass links.
fc = [0.125, 0.375, 0.625, 0.875, -0.375, -0.125, 1.75, 1.25, 2.25, 2.75] + [k + 0.5 for k in range(3, 23)]
phi = dc["fractional_delay_gain_phi"]
links = dc["fractional_delay_links_q"]
frac, link = [], []
for f in fc:
    frac += [q(math.cos(-math.pi * phi * f), 15), q(math.sin(-math.pi * phi * f), 15)]
for m in range(3):
    for f in fc:
        link += [q(math.cos(-math.pi * links[m] * f), 15), q(math.sin(-math.pi * links[m] * f), 15)]
emit("const int16_t ZL_psFracPhase[30 * 2]", frac, 10)
emit("const int16_t ZL_psLinkPhase[3 * 30 * 2]", link, 10)
emit("const int16_t ZL_psLinkCoef[3]", [q(-a, 15) for a in dc["allpass_link_coefficients_a"]])

# Parameter maps between the 20- and 34-band resolutions: per target band
# four (source, weight) pairs (weight 0 unused) and the divisor.
def band_map(name, n):
    rows = []
    for e in sorted(T[name]["values"], key=lambda e: e["target_band"]):
        src = e["source_bands"]
        w = e.get("weights", [1] * len(src))
        rows += [x for j in range(4) for x in ((src[j], w[j]) if j < len(src) else (0, 0))] + [e["divisor"]]
    assert len(rows) == n * 9
    return rows


emit("const int8_t ZL_psMap34To20[20 * 9]", band_map("ps_map_34_to_20", 20), 9)
emit("const int8_t ZL_psMap20To34[34 * 9]", band_map("ps_map_20_to_34", 34), 9)

with open(os.path.join(here, "ps_tables.cpp"), "w") as f:
    f.write("// Generated by make_ps_tables.py from ps.json; do not edit.\n")
    f.write('#include "media/audio/aac/ps_tables.h"\n\n')
    f.write("\n".join(out))
