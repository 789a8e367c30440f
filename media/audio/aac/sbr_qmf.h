// SBR QMF banks: 32-band complex analysis of the core signal and 64-band
// complex synthesis at twice the rate. Samples in and out use the core's
// time-signal scale (14 fractional bits); subband values are the standard's
// divided by 64 so that a full-scale signal stays inside 32 bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

struct sbr_cplx {
  int32_t re, im;
};

// A single-precision subband or time value to 32 bits: saturated, rounded
// with the current rounding mode (2147483520 is the largest float below
// 2^31).
inline int32_t sbr_round32(float v) { return (int32_t)std::rint(std::clamp(v, -2147483648.0f, 2147483520.0f)); }

// Delay lines in single precision, kept as rings of blocks (no shifting per
// slot): `pos` is the block of the newest samples.
struct sbr_qmf_analysis_state {
  float x[10][32];  // ten blocks of 32 core samples, each newest first
  int32_t pos;
};
struct sbr_qmf_synthesis_state {
  float v[10][128];  // ten modulated blocks
  int32_t pos;
};

// `slots` rows of 32 new samples each; bands `keep` and up of each row are
// zero.
void sbr_qmf_analysis(const int32_t* in, sbr_qmf_analysis_state* st, sbr_cplx (*rows)[64], int32_t keep, int32_t slots);

// One row of `bands` bands into 64 output samples.
void sbr_qmf_synthesis(const sbr_cplx* row, int32_t bands, sbr_qmf_synthesis_state* st, int32_t* out);

// A subband row in single precision, real and imaginary parts apart (the
// parametric-stereo output, handed to the synthesis without rounding).
struct sbr_qmf_row {
  float re[64], im[64];
};

// The same for a single-precision row; all 64 bands are read (bands above
// those in use must be zero).
void sbr_qmf_synthesis_row(const sbr_qmf_row* row, sbr_qmf_synthesis_state* st, int32_t* out);
