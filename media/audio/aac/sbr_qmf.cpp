// QMF banks in single precision: the windows over rings of blocks and the
// modulations as matrix products over the bands in use, loops the compiler
// vectorises; rows and output samples are rounded to 32-bit integers.
#include "media/audio/aac/sbr_qmf.h"

#include <algorithm>
#include <cmath>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/sbr_tables.h"

namespace {

// The modulations, exact in double and stored as floats:
//   analysis:  X[k] = 1/16 sum_{n<64} u[n] e^{i pi (k + 1/2)(2n - 1/2) / 64}, k < 32, as
//              ana_re[n][k], ana_im[n][k];
//   synthesis: v[n] = sum_k Re(X[k] e^{i pi (k + 1/2)(2n - 255) / 128}), n < 128, which is
//              B[n] - A[n] for n < 64 and A[127 - n] + B[127 - n] above, with
//              A[j] = sum_k Re X[k] cos(pi/64 (k + 1/2)(j + 1/2)) and B the same with Im X[k]
//              and the sine (a DCT-IV and a DST-IV of 64 points).
// The windows: the prototype c[0..639] (the table holds c/2 in Q31); the
// analysis takes x c / 2 as the standard's u.
struct qmf_tables {
  float ana_re[64][32], ana_im[64][32];
  float syn_cos[64][64], syn_sin[64][64];
  float ana_win[320];  // c[2 m] / 2 by tap m = n + 64 j
  float syn_win[640];
};

const qmf_tables& tables() {
  static const qmf_tables t = [] {
    qmf_tables r{};
    for (int n = 0; n < 64; n++)
      for (int k = 0; k < 32; k++) {
        const double a = M_PI * (k + 0.5) * (2 * n - 0.5) / 64;
        r.ana_re[n][k] = (float)(std::cos(a) / 16);
        r.ana_im[n][k] = (float)(std::sin(a) / 16);
      }
    for (int k = 0; k < 64; k++)
      for (int j = 0; j < 64; j++) {
        const double a = M_PI / 64 * (k + 0.5) * (j + 0.5);
        r.syn_cos[k][j] = (float)std::cos(a);
        r.syn_sin[k][j] = (float)std::sin(a);
      }
    for (int m = 0; m < 320; m++) r.ana_win[m] = (float)(ZL_qmfWindowHalf[2 * m] / 2147483648.0);
    for (int m = 0; m < 640; m++) r.syn_win[m] = (float)(ZL_qmfWindowHalf[m] / 1073741824.0);
    return r;
  }();
  return t;
}

inline int32_t round32(float v) {
  // 2147483520 is the largest float below 2^31.
  return (int32_t)std::rint(std::clamp(v, -2147483648.0f, 2147483520.0f));
}

// acc[i] += a[i] wa[i] (+ b[i] wb[i]) over n values: the window taps.
AAC_HOT_LOOP void taps(float* __restrict acc, const float* __restrict a, const float* __restrict wa, int32_t n) {
  for (int32_t i = 0; i < n; i++) acc[i] += a[i] * wa[i];
}
AAC_HOT_LOOP void taps2(float* __restrict acc, const float* __restrict a, const float* __restrict wa,
                        const float* __restrict b, const float* __restrict wb, int32_t n) {
  for (int32_t i = 0; i < n; i++) acc[i] += a[i] * wa[i] + b[i] * wb[i];
}

AAC_HOT_LOOP void analysis_slot(const sbr_qmf_analysis_state* st, const qmf_tables& t, float* __restrict re,
                                float* __restrict im) {
  // u[n] = sum_j x[n + 64 j] c[2 (n + 64 j)] / 2; sample n + 64 j is sample
  // n mod 32 of the block 2 j + n / 32 samples old.
  float u[64] = {};
  for (int32_t j = 0; j < 5; j++) {
    const float* b0 = st->x[(st->pos + 2 * j) % 10];
    const float* b1 = st->x[(st->pos + 2 * j + 1) % 10];
    const float* w = t.ana_win + 64 * j;
    taps(u, b0, w, 32);
    taps(u + 32, b1, w + 32, 32);
  }
  for (int32_t k = 0; k < 32; k++) re[k] = im[k] = 0;
  for (int32_t n = 0; n < 64; n++) {
    const float x = u[n];
    for (int32_t k = 0; k < 32; k++) {
      re[k] += x * t.ana_re[n][k];
      im[k] += x * t.ana_im[n][k];
    }
  }
}

AAC_HOT_LOOP void synthesis_slot(const sbr_cplx* row, int32_t bands, sbr_qmf_synthesis_state* st,
                                 const qmf_tables& t, int32_t* out) {
  float a[64] = {}, b[64] = {};
  for (int32_t k = 0; k < bands; k++) {
    const float xr = (float)row[k].re, xi = (float)row[k].im;
    for (int32_t j = 0; j < 64; j++) {
      a[j] += xr * t.syn_cos[k][j];
      b[j] += xi * t.syn_sin[k][j];
    }
  }
  st->pos = (st->pos + 9) % 10;
  float* v = st->v[st->pos];
  for (int32_t n = 0; n < 64; n++) v[n] = b[n] - a[n];
  for (int32_t n = 0; n < 64; n++) v[64 + n] = a[63 - n] + b[63 - n];
  // out[n] = sum_i v[256 i + n] c[128 i + n] + v[256 i + 192 + n] c[128 i + 64 + n]
  // over the newest-first line, i.e. the low half of block 2 i and the high
  // half of block 2 i + 1.
  float acc[64] = {};
  for (int32_t i = 0; i < 5; i++) {
    const float* v0 = st->v[(st->pos + 2 * i) % 10];
    const float* v1 = st->v[(st->pos + 2 * i + 1) % 10] + 64;
    const float* w = t.syn_win + 128 * i;
    taps2(acc, v0, w, v1, w + 64, 64);
  }
  for (int32_t n = 0; n < 64; n++) out[n] = round32(acc[n]);
}

}  // namespace

void sbr_qmf_analysis(const int32_t* in, sbr_qmf_analysis_state* st, sbr_cplx (*rows)[64], int32_t keep,
                      int32_t slots) {
  keep = std::clamp(keep, 0, 32);
  const qmf_tables& t = tables();
  for (int32_t s = 0; s < slots; s++) {
    st->pos = (st->pos + 9) % 10;
    float* x = st->x[st->pos];
    for (int32_t n = 0; n < 32; n++) x[31 - n] = (float)in[32 * s + n];
    float re[32], im[32];
    analysis_slot(st, t, re, im);
    sbr_cplx* row = rows[s];
    for (int32_t k = 0; k < keep; k++) row[k] = {round32(re[k]), round32(im[k])};
    for (int32_t k = keep; k < 64; k++) row[k] = {0, 0};
  }
}

void sbr_qmf_synthesis(const sbr_cplx* row, int32_t bands, sbr_qmf_synthesis_state* st, int32_t* out) {
  synthesis_slot(row, std::clamp(bands, 0, 64), st, tables(), out);
}
