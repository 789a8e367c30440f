// Standard tables of the SBR tool (generated into sbr_tables.cpp by
// make_sbr_tables.py).
#pragma once

#include <cstdint>

// One SBR Huffman codebook: its longest code, the number of codes of each
// length 1..20, and where its symbols start in ZL_huffTabSBR.
struct sbr_huff_info {
  int32_t max_len;
  uint8_t count[20];
  int32_t offset;
};

// Codebook order: envelope 1.5 dB time/frequency, balance 1.5 dB
// time/frequency, envelope 3.0 dB time/frequency, balance 3.0 dB
// time/frequency, noise 3.0 dB time, noise balance 3.0 dB time.
extern const sbr_huff_info ZL_huffTabSBRInfo[10];
extern const int16_t ZL_huffTabSBR[604];  // decoded deltas in code order

extern const uint8_t ZL_k0Tab[9][16];
extern const uint8_t ZL_k2Tab[9][14];
extern const uint8_t ZL_goalSBTab[9];
extern const int32_t ZL_log2Tab[65];  // log2(i), Q28

// QMF banks: the prototype window halved (Q31) and the modulation terms as
// (cos, sin) pairs in Q31: analysis [32 bands][64], synthesis [128][64 bands].
extern const int32_t ZL_qmfWindowHalf[640];
extern const int32_t ZL_qmfAnalysisMod[32 * 64 * 2];
extern const int32_t ZL_qmfSynthesisMod[128 * 64 * 2];

// HF generation and adjustment: the 512 complex noise values (real part in
// the upper, imaginary in the lower 16 bits, Q15), the chirp factors by
// [previous][current] inverse-filtering mode (Q31) and the gain-smoothing
// taps, newest slot first (Q15).
extern const uint32_t ZL_noiseTab[512];
extern const int32_t newBWTab[4][4];
extern const int16_t ZL_smoothTab[5];
