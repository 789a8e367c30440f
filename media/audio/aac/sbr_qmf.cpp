// Direct-form QMF banks in 64-bit accumulation: exact to the rounding of the
// Q31 tables, with every intermediate value saturated to 32 bits.
#include "media/audio/aac/sbr_qmf.h"

#include <cstring>

#include "media/audio/aac/sbr_tables.h"

namespace {

inline int32_t sat32(int64_t v) {
  return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

}  // namespace

void sbr_qmf_analysis(const int32_t* in, int32_t* x, sbr_cplx (*rows)[64], int32_t keep, int32_t slots) {
  if (keep > 32) keep = 32;
  if (keep < 0) keep = 0;
  for (int32_t s = 0; s < slots; s++) {
    std::memmove(x + 32, x, (SBR_QMF_ANALYSIS_DELAY - 32) * sizeof *x);
    for (int32_t n = 0; n < 32; n++) x[31 - n] = in[32 * s + n];
    // u[n] = sum of x[n + 64 j] c[2 (n + 64 j)], halved.
    int32_t u[64];
    for (int32_t n = 0; n < 64; n++) {
      int64_t acc = 0;
      for (int32_t j = 0; j < 5; j++) acc += (int64_t)x[n + 64 * j] * ZL_qmfWindowHalf[2 * (n + 64 * j)];
      u[n] = sat32(acc >> 31);
    }
    // X[k] = 2 sum (2 u[n]) e^(i ...), here divided by 64.
    sbr_cplx* row = rows[s];
    for (int32_t k = 0; k < keep; k++) {
      const int32_t* m = ZL_qmfAnalysisMod + k * 128;
      int64_t re = 0, im = 0;
      for (int32_t n = 0; n < 64; n++) {
        re += ((int64_t)u[n] * m[2 * n]) >> 8;
        im += ((int64_t)u[n] * m[2 * n + 1]) >> 8;
      }
      row[k].re = sat32(re >> 27);
      row[k].im = sat32(im >> 27);
    }
    for (int32_t k = keep; k < 64; k++) row[k].re = row[k].im = 0;
  }
}

void sbr_qmf_synthesis(const sbr_cplx* row, int32_t bands, int32_t* v, int32_t* out) {
  if (bands > 64) bands = 64;
  if (bands < 0) bands = 0;
  std::memmove(v + 128, v, (SBR_QMF_SYNTHESIS_DELAY - 128) * sizeof *v);
  // v[n] = sum Re(X[k] / 64 e^(i ...)); the rows already carry the 1/64.
  for (int32_t n = 0; n < 128; n++) {
    const int32_t* m = ZL_qmfSynthesisMod + n * 128;
    int64_t acc = 0;
    for (int32_t k = 0; k < bands; k++)
      acc += (((int64_t)row[k].re * m[2 * k]) >> 8) - (((int64_t)row[k].im * m[2 * k + 1]) >> 8);
    v[n] = sat32(acc >> 23);
  }
  for (int32_t n = 0; n < 64; n++) {
    int64_t acc = 0;
    for (int32_t i = 0; i < 5; i++) {
      acc += ((int64_t)v[256 * i + n] * ZL_qmfWindowHalf[128 * i + n]) >> 8;
      acc += ((int64_t)v[256 * i + 192 + n] * ZL_qmfWindowHalf[128 * i + 64 + n]) >> 8;
    }
    out[n] = sat32(acc >> 22);
  }
}
