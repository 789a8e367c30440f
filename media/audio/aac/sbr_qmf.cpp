// QMF banks in single precision: the windows over rings of blocks, the
// analysis modulation as two folded 32 x 32 products and the synthesis
// modulation as two DCT-IVs through 32-point FFTs, in loops the compiler
// vectorises; rows and output samples are rounded to 32-bit integers.
#include "media/audio/aac/sbr_qmf.h"

#include <algorithm>
#include <cmath>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/sbr_tables.h"

namespace {

// The modulations:
//   analysis:  X[k] = 1/16 sum_{n<64} u[n] e^{i pi (k + 1/2)(2n - 1/2) / 64}, k < 32, which is
//              e^{-i pi (k + 1/2) / 128} / 16 times G[k] = sum_n u[n] e^{i pi (k + 1/2) n / 32};
//              u[64 - n] meets u[n] with the opposite cosine and the same sine, so
//              Re G[k] = sum_{n<32} a[n] cos(pi (k + 1/2) n / 32) with a[0] = u[0],
//              a[n] = u[n] - u[64 - n], and Im G[k] = sum_{n<32} b[n] s[n][k] with
//              b[n] = u[n] + u[64 - n] and, in place of the empty n = 0 term, b[0] = u[32]
//              with s[0][k] = (-1)^k: two 32 x 32 products;
//   synthesis: v[n] = sum_k Re(X[k] e^{i pi (k + 1/2)(2n - 255) / 128}), n < 128, which is
//              B[n] - A[n] for n < 64 and A[127 - n] + B[127 - n] above, with
//              A[j] = sum_k Re X[k] cos(pi/64 (k + 1/2)(j + 1/2)) (a DCT-IV of 64 points) and
//              B[j] = sum_k Im X[k] sin(...) = (-1)^j times the DCT-IV of Im X reversed.
//              Each DCT-IV runs as a 32-point complex FFT of
//              (x[2n] + i x[63 - 2n]) e^{-i pi (n + 1/4) / 64}; with y[k] the FFT's output times
//              e^{-i pi k / 64}, the DCT-IV is Re y[k] at 2k and -Im y[k] at 63 - 2k.
// The windows: the prototype c[0..639] (the table holds c/2 in Q31); the
// analysis takes x c / 2 as the standard's u.
struct qmf_tables {
  float ana_cos[32][32], ana_sin[32][32];  // [n][k]
  float ana_rot_re[32], ana_rot_im[32];
  float pre_re[32], pre_im[32], post_re[32], post_im[32];
  float tw_re[31], tw_im[31];  // FFT stage of half size h: e^{-i pi j / h} at h - 1 + j
  // The pre-rotation in FFT input order: position p takes n = reversed(p),
  // i.e. the bands 2 n and 63 - 2 n, with the rotation of n.
  int32_t pre_even[32], pre_odd[32];
  float pre_rev_re[32], pre_rev_im[32];
  float ana_win[320];  // c[2 m] / 2 by tap m = n + 64 j
  float syn_win[640];  // in the blocks' order of values (see synthesis_slot)
};

// Each half of a synthesis block holds its 64 values in the order the
// post-rotation makes them: place j < 32 is value 2 j, place 32 + j value
// 63 - 2 j.
constexpr int32_t synthesis_place_value(int32_t j) { return j < 32 ? 2 * j : 63 - 2 * (j - 32); }

const qmf_tables& tables() {
  static const qmf_tables t = [] {
    qmf_tables r{};
    for (int n = 0; n < 32; n++)
      for (int k = 0; k < 32; k++) {
        r.ana_cos[n][k] = (float)std::cos(M_PI * (k + 0.5) * n / 32);
        r.ana_sin[n][k] = n ? (float)std::sin(M_PI * (k + 0.5) * n / 32) : (k & 1 ? -1.0f : 1.0f);
      }
    for (int k = 0; k < 32; k++) {
      r.ana_rot_re[k] = (float)(std::cos(-M_PI * (k + 0.5) / 128) / 16);
      r.ana_rot_im[k] = (float)(std::sin(-M_PI * (k + 0.5) / 128) / 16);
      r.pre_re[k] = (float)std::cos(-M_PI * (k + 0.25) / 64);
      r.pre_im[k] = (float)std::sin(-M_PI * (k + 0.25) / 64);
      r.post_re[k] = (float)std::cos(-M_PI * k / 64);
      r.post_im[k] = (float)std::sin(-M_PI * k / 64);
    }
    for (int p = 0; p < 32; p++) {
      int n = 0;
      for (int bit = 0; bit < 5; bit++) n |= ((p >> bit) & 1) << (4 - bit);
      r.pre_even[p] = 2 * n, r.pre_odd[p] = 63 - 2 * n;
      r.pre_rev_re[p] = r.pre_re[n], r.pre_rev_im[p] = r.pre_im[n];
    }
    for (int h = 1; h < 32; h <<= 1)
      for (int j = 0; j < h; j++) {
        r.tw_re[h - 1 + j] = (float)std::cos(-M_PI * j / h);
        r.tw_im[h - 1 + j] = (float)std::sin(-M_PI * j / h);
      }
    for (int m = 0; m < 320; m++) r.ana_win[m] = (float)(ZL_qmfWindowHalf[2 * m] / 2147483648.0);
    for (int m = 0; m < 640; m++)
      r.syn_win[m] = (float)(ZL_qmfWindowHalf[m - m % 64 + synthesis_place_value(m % 64)] / 1073741824.0);
    return r;
  }();
  return t;
}

// acc[i] += a[i] wa[i] (+ b[i] wb[i]) over n values: the window taps (the
// analysis inlines its taps; the synthesis measured faster with its own
// call).
inline void taps(float* __restrict acc, const float* __restrict a, const float* __restrict wa, int32_t n) {
  for (int32_t i = 0; i < n; i++) acc[i] += a[i] * wa[i];
}
AAC_HOT_LOOP void taps2(float* __restrict acc, const float* __restrict a, const float* __restrict wa,
                        const float* __restrict b, const float* __restrict wb, int32_t n) {
  for (int32_t i = 0; i < n; i++) acc[i] += a[i] * wa[i] + b[i] * wb[i];
}

// G[k] for the first K bands from the folded sums a and b. Even and odd n
// in separate sums: twice the independent chains of multiply-adds for the
// vector unit.
template <int K>
inline void analysis_products(const float* __restrict a, const float* __restrict b, const qmf_tables& t,
                              float* __restrict g_re, float* __restrict g_im) {
  float o_re[K] = {}, o_im[K] = {};
  for (int32_t k = 0; k < K; k++) g_re[k] = g_im[k] = 0;
  for (int32_t n = 0; n < 32; n += 2) {
    const float a0 = a[n], b0 = b[n], a1 = a[n + 1], b1 = b[n + 1];
    for (int32_t k = 0; k < K; k++) {
      g_re[k] += a0 * t.ana_cos[n][k];
      g_im[k] += b0 * t.ana_sin[n][k];
      o_re[k] += a1 * t.ana_cos[n + 1][k];
      o_im[k] += b1 * t.ana_sin[n + 1][k];
    }
  }
  for (int32_t k = 0; k < K; k++) g_re[k] += o_re[k], g_im[k] += o_im[k];
}

AAC_HOT_LOOP void analysis_slot(sbr_qmf_analysis_state* st, const qmf_tables& t, const int32_t* __restrict in,
                                sbr_cplx* __restrict row, int32_t keep) {
  st->pos = (st->pos + 9) % 10;
  float* x = st->x[st->pos];
  for (int32_t n = 0; n < 32; n++) x[31 - n] = (float)in[n];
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
  float fa[32], fb[32];
  fa[0] = u[0];
  fb[0] = u[32];
  for (int32_t n = 1; n < 32; n++) fa[n] = u[n] - u[64 - n], fb[n] = u[n] + u[64 - n];
  // Only the kept bands are computed (the crossover is often below 16).
  float g_re[32], g_im[32];
  if (keep <= 16)
    analysis_products<16>(fa, fb, t, g_re, g_im);
  else
    analysis_products<32>(fa, fb, t, g_re, g_im);
  for (int32_t k = 0; k < keep; k++)
    row[k] = {sbr_round32(g_re[k] * t.ana_rot_re[k] - g_im[k] * t.ana_rot_im[k]),
              sbr_round32(g_re[k] * t.ana_rot_im[k] + g_im[k] * t.ana_rot_re[k])};
  for (int32_t k = keep; k < 64; k++) row[k] = {0, 0};
}

// The first three radix-2 stages on one block of 8 values, in registers
// (the twiddles of these stages are 1, -i and the odd eighths of a turn).
inline void fft8_block(float* __restrict re, float* __restrict im) {
  constexpr float h = 0.70710678f;
  float xr[8], xi[8];
  for (int32_t j = 0; j < 8; j++) xr[j] = re[j], xi[j] = im[j];
  for (int32_t j = 0; j < 8; j += 2) {
    const float br = xr[j + 1], bi = xi[j + 1];
    xr[j + 1] = xr[j] - br, xi[j + 1] = xi[j] - bi;
    xr[j] += br, xi[j] += bi;
  }
  for (int32_t j = 0; j < 8; j += 4) {
    float br = xr[j + 2], bi = xi[j + 2];
    xr[j + 2] = xr[j] - br, xi[j + 2] = xi[j] - bi;
    xr[j] += br, xi[j] += bi;
    br = xi[j + 3], bi = -xr[j + 3];  // times -i
    xr[j + 3] = xr[j + 1] - br, xi[j + 3] = xi[j + 1] - bi;
    xr[j + 1] += br, xi[j + 1] += bi;
  }
  const float wr[4] = {1, h, 0, -h}, wi[4] = {0, -h, -1, -h};
  for (int32_t j = 0; j < 4; j++) {
    const float br = xr[j + 4] * wr[j] - xi[j + 4] * wi[j], bi = xr[j + 4] * wi[j] + xi[j + 4] * wr[j];
    xr[j + 4] = xr[j] - br, xi[j + 4] = xi[j] - bi;
    xr[j] += br, xi[j] += bi;
  }
  for (int32_t j = 0; j < 8; j++) re[j] = xr[j], im[j] = xi[j];
}

// One radix-2 stage of half size H (8 or 16) over a 32-point sequence.
template <int H>
inline void fft_stage(float* __restrict re, float* __restrict im, const qmf_tables& t) {
  const float* wr = t.tw_re + H - 1;
  const float* wi = t.tw_im + H - 1;
  for (int32_t i = 0; i < 32; i += 2 * H)
    for (int32_t j = 0; j < H; j++) {
      float* ar = re + i + j;
      float* ai = im + i + j;
      const float br = ar[H] * wr[j] - ai[H] * wi[j], bi = ar[H] * wi[j] + ai[H] * wr[j];
      ar[H] = *ar - br, ai[H] = *ai - bi;
      *ar += br, *ai += bi;
    }
}

// A 32-point complex FFT (e^{-i ...}), input in bit-reversed order.
AAC_HOT_LOOP void fft32(float* __restrict re, float* __restrict im, const qmf_tables& t) {
  for (int32_t b = 0; b < 32; b += 8) fft8_block(re + b, im + b);
  fft_stage<8>(re, im, t);
  fft_stage<16>(re, im, t);
}

AAC_HOT_LOOP void synthesis_slot(const float* __restrict xr, const float* __restrict xi, sbr_qmf_synthesis_state* st,
                                 const qmf_tables& t, int32_t* out) {
  // Transform 0: the DCT-IV of Re X; transform 1: that of Im X reversed.
  float zr[2][32], zi[2][32];
  for (int32_t p = 0; p < 32; p++) {
    const int32_t e = t.pre_even[p], o = t.pre_odd[p];
    const float p_re = t.pre_rev_re[p], p_im = t.pre_rev_im[p];
    const float ar = xr[e], ai = xr[o], br = xi[o], bi = xi[e];
    zr[0][p] = ar * p_re - ai * p_im, zi[0][p] = ar * p_im + ai * p_re;
    zr[1][p] = br * p_re - bi * p_im, zi[1][p] = br * p_im + bi * p_re;
  }
  fft32(zr[0], zi[0], t);
  fft32(zr[1], zi[1], t);
  // The post-rotations give A at 2k (p0) and 63 - 2k (q0), B likewise (p1,
  // q1; the (-1)^j of the reversed transform is + at the even 2k and - at
  // the odd 63 - 2k), and v[n] = B[n] - A[n], v[64 + n] = A[63 - n] +
  // B[63 - n]; each half is stored in place order, so no value moves.
  st->pos = (st->pos + 9) % 10;
  float* v = st->v[st->pos];
  for (int32_t k = 0; k < 32; k++) {
    const float q_re = t.post_re[k], q_im = t.post_im[k];
    const float p0 = zr[0][k] * q_re - zi[0][k] * q_im, q0 = -(zr[0][k] * q_im + zi[0][k] * q_re);
    const float p1 = zr[1][k] * q_re - zi[1][k] * q_im, q1 = zr[1][k] * q_im + zi[1][k] * q_re;
    v[k] = p1 - p0;       // value 2k
    v[32 + k] = q1 - q0;  // value 63 - 2k
    v[64 + k] = q0 + q1;  // value 64 + 2k
    v[96 + k] = p0 + p1;  // value 127 - 2k
  }
  // out[n] = sum_i v[256 i + n] c[128 i + n] + v[256 i + 192 + n] c[128 i + 64 + n]
  // over the newest-first line, i.e. the low half of block 2 i and the high
  // half of block 2 i + 1, in place order (the window table is too).
  float acc[64] = {};
  for (int32_t i = 0; i < 5; i++) {
    const float* v0 = st->v[(st->pos + 2 * i) % 10];
    const float* v1 = st->v[(st->pos + 2 * i + 1) % 10] + 64;
    const float* w = t.syn_win + 128 * i;
    taps2(acc, v0, w, v1, w + 64, 64);
  }
  for (int32_t k = 0; k < 32; k++) out[2 * k] = sbr_round32(acc[k]), out[63 - 2 * k] = sbr_round32(acc[32 + k]);
}

AAC_HOT_LOOP void to_float_row(const sbr_cplx* __restrict row, int32_t bands, sbr_qmf_row* __restrict x) {
  for (int32_t k = 0; k < bands; k++) x->re[k] = (float)row[k].re, x->im[k] = (float)row[k].im;
  for (int32_t k = bands; k < 64; k++) x->re[k] = x->im[k] = 0;
}

}  // namespace

void sbr_qmf_analysis(const int32_t* in, sbr_qmf_analysis_state* st, sbr_cplx (*rows)[64], int32_t keep,
                      int32_t slots) {
  keep = std::clamp(keep, 0, 32);
  const qmf_tables& t = tables();
  for (int32_t s = 0; s < slots; s++) analysis_slot(st, t, in + 32 * s, rows[s], keep);
}

void sbr_qmf_synthesis(const sbr_cplx* row, int32_t bands, sbr_qmf_synthesis_state* st, int32_t* out) {
  sbr_qmf_row x;
  to_float_row(row, std::clamp(bands, 0, 64), &x);
  synthesis_slot(x.re, x.im, st, tables(), out);
}

void sbr_qmf_synthesis_row(const sbr_qmf_row* row, sbr_qmf_synthesis_state* st, int32_t* out) {
  synthesis_slot(row->re, row->im, st, tables(), out);
}
