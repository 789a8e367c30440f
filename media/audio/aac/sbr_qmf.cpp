// QMF banks: the analysis in direct form with 64-bit accumulation, the
// synthesis modulation as an FFT; every intermediate value saturated to 32
// bits.
#include "media/audio/aac/sbr_qmf.h"

#include <cmath>
#include <cstring>

#include "media/audio/aac/sbr_tables.h"

namespace {

inline int32_t sat32(int64_t v) {
  return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

}  // namespace

namespace {

struct cplx {
  double re, im;
};

// Both modulations run as FFTs in double precision (exact to well below
// the 32-bit rounding of their results, and some 20 times fewer operations
// than the direct sums); the windows stay in 64-bit integers.
//   analysis:  X[k] = 1/16 e^{-i pi (k + 1/2) / 128} sum_n (u[n] e^{i pi n / 64}) e^{i 2 pi k n / 64}
//   synthesis: v[n] = Re(e^{i pi n / 128} sum_k (X[k] e^{-i pi (k + 1/2) 255 / 128}) e^{i 2 pi k n / 128})
// are the direct sums of u[n] e^{i pi (k + 1/2)(2n - 1/2) / 64} / 16 and of
// X[k] e^{i pi (k + 1/2)(2n - 255) / 128}, reordered.
struct qmf_tables {
  cplx ana_pre[64], ana_post[32];
  cplx syn_pre[64], syn_post[128];
  cplx twiddle[64];  // e^{i 2 pi j / 128}
  uint8_t reversed64[64], reversed128[128];
};

uint8_t reverse_bits(int v, int bits) {
  int r = 0;
  for (int b = 0; b < bits; b++) r |= ((v >> b) & 1) << (bits - 1 - b);
  return (uint8_t)r;
}

const qmf_tables& tables() {
  static const qmf_tables t = [] {
    qmf_tables r{};
    for (int k = 0; k < 64; k++) {
      double a = -M_PI * (k + 0.5) * 255.0 / 128.0;
      r.syn_pre[k] = {std::cos(a), std::sin(a)};
      double b = 2 * M_PI * k / 128.0;
      r.twiddle[k] = {std::cos(b), std::sin(b)};
      double c = M_PI * k / 64.0;
      r.ana_pre[k] = {std::cos(c), std::sin(c)};
      r.reversed64[k] = reverse_bits(k, 6);
    }
    for (int k = 0; k < 32; k++) {
      double a = -M_PI * (k + 0.5) / 128.0;
      r.ana_post[k] = {std::cos(a) / 16, std::sin(a) / 16};
    }
    for (int n = 0; n < 128; n++) {
      double a = M_PI * n / 128.0;
      r.syn_post[n] = {std::cos(a), std::sin(a)};
      r.reversed128[n] = reverse_bits(n, 7);
    }
    return r;
  }();
  return t;
}

// In-place radix-2 transform with e^{+i ...}, input in bit-reversed order.
void fft(cplx* z, int32_t n, const qmf_tables& t) {
  for (int32_t len = 2; len <= n; len <<= 1) {
    const int32_t step = 128 / len;
    for (int32_t i = 0; i < n; i += len) {
      for (int32_t j = 0; j < len / 2; j++) {
        const cplx w = t.twiddle[j * step];
        cplx& a = z[i + j];
        cplx& b = z[i + j + len / 2];
        const cplx p{b.re * w.re - b.im * w.im, b.re * w.im + b.im * w.re};
        b = {a.re - p.re, a.im - p.im};
        a = {a.re + p.re, a.im + p.im};
      }
    }
  }
}

inline int32_t round32(double v) {
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return (int32_t)(v < 0 ? v - 0.5 : v + 0.5);
}

}  // namespace

void sbr_qmf_analysis(const int32_t* in, int32_t* x, sbr_cplx (*rows)[64], int32_t keep, int32_t slots) {
  if (keep > 32) keep = 32;
  if (keep < 0) keep = 0;
  const qmf_tables& t = tables();
  for (int32_t s = 0; s < slots; s++) {
    std::memmove(x + 32, x, (SBR_QMF_ANALYSIS_DELAY - 32) * sizeof *x);
    for (int32_t n = 0; n < 32; n++) x[31 - n] = in[32 * s + n];
    // u[n] = sum of x[n + 64 j] c[2 (n + 64 j)], halved.
    cplx z[64];
    for (int32_t n = 0; n < 64; n++) {
      int64_t acc = 0;
      for (int32_t j = 0; j < 5; j++) acc += (int64_t)x[n + 64 * j] * ZL_qmfWindowHalf[2 * (n + 64 * j)];
      const double u = sat32(acc >> 31);
      z[t.reversed64[n]] = {u * t.ana_pre[n].re, u * t.ana_pre[n].im};
    }
    fft(z, 64, t);
    sbr_cplx* row = rows[s];
    for (int32_t k = 0; k < keep; k++) {
      const cplx w = t.ana_post[k];
      row[k].re = round32(z[k].re * w.re - z[k].im * w.im);
      row[k].im = round32(z[k].re * w.im + z[k].im * w.re);
    }
    for (int32_t k = keep; k < 64; k++) row[k].re = row[k].im = 0;
  }
}

void sbr_qmf_synthesis(const sbr_cplx* row, int32_t bands, int32_t* v, int32_t* out) {
  if (bands > 64) bands = 64;
  if (bands < 0) bands = 0;
  const qmf_tables& t = tables();
  std::memmove(v + 128, v, (SBR_QMF_SYNTHESIS_DELAY - 128) * sizeof *v);
  cplx z[128] = {};
  for (int32_t k = 0; k < bands; k++) {
    const double re = row[k].re, im = row[k].im;
    z[t.reversed128[k]] = {re * t.syn_pre[k].re - im * t.syn_pre[k].im, re * t.syn_pre[k].im + im * t.syn_pre[k].re};
  }
  fft(z, 128, t);
  for (int32_t n = 0; n < 128; n++) v[n] = round32(z[n].re * t.syn_post[n].re - z[n].im * t.syn_post[n].im);
  for (int32_t n = 0; n < 64; n++) {
    int64_t acc = 0;
    for (int32_t i = 0; i < 5; i++) {
      acc += ((int64_t)v[256 * i + n] * ZL_qmfWindowHalf[128 * i + n]) >> 8;
      acc += ((int64_t)v[256 * i + 192 + n] * ZL_qmfWindowHalf[128 * i + 64 + n]) >> 8;
    }
    out[n] = sat32(acc >> 22);
  }
}
