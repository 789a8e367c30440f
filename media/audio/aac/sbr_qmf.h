// SBR QMF banks: 32-band complex analysis of the core signal and 64-band
// complex synthesis at twice the rate. Samples in and out use the core's
// time-signal scale (14 fractional bits); subband values are the standard's
// divided by 64 so that a full-scale signal stays inside 32 bits.
#pragma once

#include <cstdint>

struct sbr_cplx {
  int32_t re, im;
};

constexpr int SBR_QMF_ANALYSIS_DELAY = 320;
constexpr int SBR_QMF_SYNTHESIS_DELAY = 1280;

// `slots` rows of 32 new samples each; bands `keep` and up of each row are
// zero. `delay` holds the 320 newest samples, newest first.
void sbr_qmf_analysis(const int32_t* in, int32_t* delay, sbr_cplx (*rows)[64], int32_t keep, int32_t slots);

// One row of `bands` bands into 64 output samples; `delay` holds 1280 values.
void sbr_qmf_synthesis(const sbr_cplx* row, int32_t bands, int32_t* delay, int32_t* out);
