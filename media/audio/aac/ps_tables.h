// Standard tables of the parametric-stereo tool (generated into
// ps_tables.cpp by make_ps_tables.py).
#pragma once

#include <cstdint>

// Huffman trees of 16-bit nodes: high byte the child for bit 0, low byte the
// child for bit 1; a child with its top bit set is a leaf, delta = byte - 0xC0.
extern const uint16_t aBookPsIidTimeDecode[28];
extern const uint16_t aBookPsIidFreqDecode[28];
extern const uint16_t aBookPsIidFineTimeDecode[60];
extern const uint16_t aBookPsIidFineFreqDecode[60];
extern const uint16_t aBookPsIccTimeDecode[14];
extern const uint16_t aBookPsIccFreqDecode[14];

// Channel scale factor sqrt(2 / (1 + c^2)) halved (Q15) by IID index
// -7..7 (coarse) or -15..15 (fine), index 0 at the centre entry.
extern const int16_t scaleFactors[15];
extern const int16_t scaleFactorsFine[31];
extern const int16_t alphas[8];            // arccos(ICC value), Q13
extern const int16_t trigData[513];        // sin(i pi / 1024), Q15
extern const int16_t aGroupToBin[22];      // parameter bin of each group
extern const int16_t aRevLinkDelaySer[3];  // all-pass link lengths
extern const int16_t sbr_invIntTable[49];  // 1/i, Q15

// Hybrid analysis taps (Q24): the 8-band complex split of QMF band 0 as
// (cos, sin) pairs by [sub-band][tap], and the 2-band real split.
extern const int32_t ZL_psHybrid8[8 * 13 * 2];
extern const int32_t ZL_psHybrid2[13];

// Decorrelation, for the 10 hybrid bands and QMF bands 3..22: fractional
// delay phase and per-link phase as (real, imaginary) Q15 pairs, and the
// link coefficients (Q15).
extern const int16_t ZL_psFracPhase[30 * 2];
extern const int16_t ZL_psLinkPhase[3 * 30 * 2];
extern const int16_t ZL_psLinkCoef[3];

// Parameter maps: per target band four (source band, weight) pairs and the
// divisor; the sum of weighted sources divided truncating toward zero.
extern const int8_t ZL_psMap34To20[20 * 9];
extern const int8_t ZL_psMap20To34[34 * 9];
