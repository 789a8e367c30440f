// The synthesis filterbank: inverse MDCT through a complex FFT of a quarter
// of its size, sine and Kaiser-Bessel-derived windows, overlap-add for the
// four window sequences, for frames of 1024 and 960 samples. 32-bit fixed
// point; twiddles are Q15 pairs widened at the multiply.
#include <string.h>

#include "media/audio/aac/aac_dec_internal.h"

#ifdef AAC_X86_VECTOR
#include <immintrin.h>
#endif

namespace {

struct cpx {
  int32_t re, im;
};

constexpr int kMaxStages = 6;

// The twiddles of every stage are copied out of the full-circle table at
// set-up, (sin, cos) of 2 pi p k / n_s for k = 1 .. R-1 and p = 0 .. n_s/R - 1,
// by k then p, so that a stage reads them in sequence. 16-bit as the table.
struct fft_setup {
  int32_t size;
  const int16_t* tab;           // (sin, cos) of 2 pi k / size
  int32_t factors[kMaxStages];  // radices, first stage first; 0 ends the list
  int32_t tw_offset[kMaxStages];
  bool vector_stages;  // the stages the AVX2 forms below cover run by them
  int16_t sn[512];
  int16_t cs[512];
};

struct imdct_setup {
  int32_t size;        // M output samples
  const int16_t* tab;  // (sin, cos) of 2 pi (k + 1/8) / M
  fft_setup fft;
  int32_t scale_16_15;  // 960-sample frames
};

// Inputs are pre-scaled down by this many bits ahead of the FFT and scaled
// back after it, so loud frames cannot wrap inside the butterflies.
constexpr int kHeadroom = 2;

// Radix constants in Q31.
constexpr int32_t kSin60 = 0x6ED9EBA1;
constexpr int32_t kCos72 = 0x278DDE6E;
constexpr int32_t kCos144 = (int32_t)0x98722192;
constexpr int32_t kSin72 = 0x79BC384D;
constexpr int32_t kSin144 = 0x4B3C8C12;

// The low 32 bits of v >> n. A logical shift gives the same bits, and
// vector units have it for 64-bit lanes where they lack the arithmetic one.
inline int32_t low32_shr(int64_t v, int n) { return (int32_t)((uint64_t)v >> n); }

// v >> n saturated to 32 bits: clamped first, so the shift can be logical.
inline int32_t sat32_shr(int64_t v, int n) {
  const int64_t hi = ((int64_t)INT32_MAX << n) | (((int64_t)1 << n) - 1);
  const int64_t lo = (int64_t)((uint64_t)(int64_t)INT32_MIN << n);
  v = v > hi ? hi : v < lo ? lo : v;
  return low32_shr(v, n);
}

// A 32x32-bit product in 64 bits. Both factors kept as 32-bit words, so the
// vectoriser uses its widening multiply, not a full 64-bit one.
inline int64_t mul32(int32_t a, int32_t b) { return (int64_t)a * b; }

inline int32_t mulq31(int32_t a, int32_t c) { return low32_shr((int64_t)a * c, 31); }

// (x * c) >> 31 for a 64-bit x and a 31-bit constant, rounded down as the
// shift of the full product would be, in 64-bit words (a 32-bit target has
// no wider type): x's high half contributes hi * c * 2 exactly, its low half
// (unsigned) lo * c >> 31. The sum wraps as the low 64 bits of the product.
inline int64_t mul_shift31(int64_t x, uint32_t c) {
  const int64_t hi = x >> 32;
  const uint64_t lo = static_cast<uint64_t>(x) & 0xFFFFFFFFu;
  return static_cast<int64_t>(static_cast<uint64_t>(hi * c) * 2 + ((lo * c) >> 31));
}

inline cpx add(cpx a, cpx b) { return {aac_wrap_add(a.re, b.re), aac_wrap_add(a.im, b.im)}; }
inline cpx sub(cpx a, cpx b) { return {aac_wrap_sub(a.re, b.re), aac_wrap_sub(a.im, b.im)}; }

// The R-point DFT of a[0 .. R) in place (no twiddles).
template <int R>
inline void dft(cpx* t) {
  if constexpr (R == 2) {
    cpx a = t[0], b = t[1];
    t[0] = add(a, b);
    t[1] = sub(a, b);
  } else if constexpr (R == 3) {
    cpx a = add(t[1], t[2]);
    cpx b = sub(t[1], t[2]);
    cpx h = {aac_wrap_sub(t[0].re, a.re >> 1), aac_wrap_sub(t[0].im, a.im >> 1)};
    int32_t br = mulq31(b.re, kSin60), bi = mulq31(b.im, kSin60);
    t[0] = add(t[0], a);
    t[1] = {aac_wrap_add(h.re, bi), aac_wrap_sub(h.im, br)};
    t[2] = {aac_wrap_sub(h.re, bi), aac_wrap_add(h.im, br)};
  } else if constexpr (R == 4) {
    cpx a0 = add(t[0], t[2]), a1 = sub(t[0], t[2]);
    cpx a2 = add(t[1], t[3]), a3 = sub(t[1], t[3]);
    t[0] = add(a0, a2);
    t[2] = sub(a0, a2);
    // -i (t1 - t3) and +i (t1 - t3)
    t[1] = {aac_wrap_add(a1.re, a3.im), aac_wrap_sub(a1.im, a3.re)};
    t[3] = {aac_wrap_sub(a1.re, a3.im), aac_wrap_add(a1.im, a3.re)};
  } else {
    cpx a1 = add(t[1], t[4]), b1 = sub(t[1], t[4]);
    cpx a2 = add(t[2], t[3]), b2 = sub(t[2], t[3]);
    // Sums of wild spectra wrap, as every add of the transform does.
    auto sum3 = [](int32_t a, int32_t b, int32_t c) { return aac_wrap_add(aac_wrap_add(a, b), c); };
    cpx p1 = {sum3(t[0].re, mulq31(a1.re, kCos72), mulq31(a2.re, kCos144)),
              sum3(t[0].im, mulq31(a1.im, kCos72), mulq31(a2.im, kCos144))};
    cpx p2 = {sum3(t[0].re, mulq31(a1.re, kCos144), mulq31(a2.re, kCos72)),
              sum3(t[0].im, mulq31(a1.im, kCos144), mulq31(a2.im, kCos72))};
    cpx q1 = {aac_wrap_add(mulq31(b1.re, kSin72), mulq31(b2.re, kSin144)),
              aac_wrap_add(mulq31(b1.im, kSin72), mulq31(b2.im, kSin144))};
    cpx q2 = {aac_wrap_sub(mulq31(b1.re, kSin144), mulq31(b2.re, kSin72)),
              aac_wrap_sub(mulq31(b1.im, kSin144), mulq31(b2.im, kSin72))};
    t[0] = add(add(t[0], a1), a2);
    // X1 = p1 - i q1, X4 = p1 + i q1, X2 = p2 - i q2, X3 = p2 + i q2
    t[1] = {aac_wrap_add(p1.re, q1.im), aac_wrap_sub(p1.im, q1.re)};
    t[4] = {aac_wrap_sub(p1.re, q1.im), aac_wrap_add(p1.im, q1.re)};
    t[2] = {aac_wrap_add(p2.re, q2.im), aac_wrap_sub(p2.im, q2.re)};
    t[3] = {aac_wrap_sub(p2.re, q2.im), aac_wrap_add(p2.im, q2.re)};
  }
}

// One decimation-in-frequency stage of a self-sorting (Stockham) FFT: the
// current sub-transforms of length n_s, s of them interleaved, become R
// times as many of length n_s / R. Butterflies of one twiddle set (same p)
// run along q; in the first stages, with S = 1 to 3 of them (a constant
// there), the S neighbours sit side by side in the body of the loop along
// p, which the vectoriser then takes as its loop.
template <int R, int S>
AAC_HOT_LOOP void stage(const cpx* __restrict x, cpx* __restrict y, int32_t n_s, int32_t s_run,
                        const int16_t* __restrict sn, const int16_t* __restrict cs) {
  const int32_t s = S ? S : s_run;
  const int32_t m = n_s / R;
  auto butterfly = [&](int32_t p, int32_t q, bool rotate) {
    cpx t[R];
    for (int j = 0; j < R; j++) t[j] = x[q + s * (p + j * m)];
    dft<R>(t);
    cpx* out = y + q + s * R * p;
    out[0] = t[0];
    for (int k = 1; k < R; k++) {
      if (rotate) {
        const int32_t ws = sn[(k - 1) * m + p], wc = cs[(k - 1) * m + p];
        out[s * k] = {low32_shr(mul32(t[k].re, wc) + mul32(t[k].im, ws), 15),
                      low32_shr(mul32(t[k].im, wc) - mul32(t[k].re, ws), 15)};
      } else {
        out[s * k] = t[k];
      }
    }
  };
  for (int32_t q = 0; q < s; q++) butterfly(0, q, false);
  for (int32_t p = 1; p < m; p++)
    for (int32_t q = 0; q < s; q++) butterfly(p, q, true);
}

template <int R>
void run_stage(const cpx* x, cpx* y, int32_t n_s, int32_t s, const int16_t* sn, const int16_t* cs) {
  switch (s) {
    case 1: stage<R, 1>(x, y, n_s, s, sn, cs); break;
    case 2: stage<R, 2>(x, y, n_s, s, sn, cs); break;
    case 3: stage<R, 3>(x, y, n_s, s, sn, cs); break;
    default: stage<R, 0>(x, y, n_s, s, sn, cs); break;
  }
}

#ifdef AAC_X86_VECTOR
// Radix-2 and radix-4 stages by hand for AVX2. In the first stages the
// butterflies have one or two points per twiddle set, so the compiler's
// loops store their outputs one lane at a time; here four (re, im) pairs sit
// in a register, one per 64-bit lane, and the outputs are put in order in
// registers (a transpose of 64-bit lanes) before whole vectors are stored.
// Same adds, products and shifts as the plain stage, so the same bits.
#define AAC_AVX2 __attribute__((target("avx2")))

// Four 16-bit twiddles at w, one per 64-bit lane (sign-extended).
AAC_AVX2 inline __m256i tw4(const int16_t* w) {
  return _mm256_cvtepi16_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
}

// The twiddles at w[0] and w[1], each in two neighbouring 64-bit lanes.
AAC_AVX2 inline __m256i tw2x2(const int16_t* w) {
  int32_t pair;
  memcpy(&pair, w, sizeof(pair));
  const __m128i v = _mm_cvtsi32_si128(pair);
  return _mm256_cvtepi16_epi64(_mm_unpacklo_epi16(v, v));
}

// (re, im) * (cs - i sn) per 64-bit lane, as the plain stage's rotation:
// re' = low32((re cs + im sn) >> 15), im' = low32((im cs - re sn) >> 15).
AAC_AVX2 inline __m256i rotate4(__m256i v, __m256i cs, __m256i sn) {
  const __m256i im = _mm256_srli_epi64(v, 32);
  const __m256i re_out = _mm256_add_epi64(_mm256_mul_epi32(v, cs), _mm256_mul_epi32(im, sn));
  const __m256i im_out = _mm256_sub_epi64(_mm256_mul_epi32(im, cs), _mm256_mul_epi32(v, sn));
  return _mm256_blend_epi32(_mm256_srli_epi64(re_out, 15), _mm256_slli_epi64(im_out, 17), 0xAA);
}

AAC_AVX2 inline __m256i load4(const cpx* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
AAC_AVX2 inline void store4(cpx* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The radix-4 DFT of four registers (same lanes), in place.
AAC_AVX2 inline void dft4x(__m256i& t0, __m256i& t1, __m256i& t2, __m256i& t3) {
  const __m256i a0 = _mm256_add_epi32(t0, t2), a1 = _mm256_sub_epi32(t0, t2);
  const __m256i a2 = _mm256_add_epi32(t1, t3), a3 = _mm256_sub_epi32(t1, t3);
  t0 = _mm256_add_epi32(a0, a2);
  t2 = _mm256_sub_epi32(a0, a2);
  // -i a3 and +i a3 added to a1: a3 with re and im swapped, added in one
  // half of each pair and subtracted in the other.
  const __m256i a3s = _mm256_shuffle_epi32(a3, 0xB1);
  const __m256i plus = _mm256_add_epi32(a1, a3s), minus = _mm256_sub_epi32(a1, a3s);
  t1 = _mm256_blend_epi32(plus, minus, 0xAA);
  t3 = _mm256_blend_epi32(minus, plus, 0xAA);
}

// Radix 2, one interleaved sub-transform (the first stage of 512 and 480).
AAC_AVX2 void stage2_first(const cpx* __restrict x, cpx* __restrict y, int32_t n_s, const int16_t* __restrict sn,
                           const int16_t* __restrict cs) {
  const int32_t m = n_s / 2;
  for (int32_t p = 0; p < m; p += 4) {
    const __m256i a = load4(x + p), b = load4(x + p + m);
    const __m256i sum = _mm256_add_epi32(a, b), dif = _mm256_sub_epi32(a, b);
    __m256i rot = rotate4(dif, tw4(cs + p), tw4(sn + p));
    if (p == 0) rot = _mm256_blend_epi32(rot, dif, 0x03);  // p = 0 takes no twiddle
    const __m256i lo = _mm256_unpacklo_epi64(sum, rot), hi = _mm256_unpackhi_epi64(sum, rot);
    store4(y + 2 * p, _mm256_permute2x128_si256(lo, hi, 0x20));
    store4(y + 2 * p + 4, _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

// Radix 4, one interleaved sub-transform (the first stage of 64): four
// values of p per register, the outputs of each p put side by side.
AAC_AVX2 void stage4_first(const cpx* __restrict x, cpx* __restrict y, int32_t n_s, const int16_t* __restrict sn,
                           const int16_t* __restrict cs) {
  const int32_t m = n_s / 4;
  for (int32_t p = 0; p < m; p += 4) {
    __m256i t0 = load4(x + p), t1 = load4(x + p + m), t2 = load4(x + p + 2 * m), t3 = load4(x + p + 3 * m);
    dft4x(t0, t1, t2, t3);
    __m256i r1 = rotate4(t1, tw4(cs + p), tw4(sn + p));
    __m256i r2 = rotate4(t2, tw4(cs + m + p), tw4(sn + m + p));
    __m256i r3 = rotate4(t3, tw4(cs + 2 * m + p), tw4(sn + 2 * m + p));
    if (p == 0) {
      r1 = _mm256_blend_epi32(r1, t1, 0x03);
      r2 = _mm256_blend_epi32(r2, t2, 0x03);
      r3 = _mm256_blend_epi32(r3, t3, 0x03);
    }
    const __m256i u0 = _mm256_unpacklo_epi64(t0, r1), u1 = _mm256_unpackhi_epi64(t0, r1);
    const __m256i u2 = _mm256_unpacklo_epi64(r2, r3), u3 = _mm256_unpackhi_epi64(r2, r3);
    cpx* out = y + 4 * p;
    store4(out, _mm256_permute2x128_si256(u0, u2, 0x20));
    store4(out + 4, _mm256_permute2x128_si256(u1, u3, 0x20));
    store4(out + 8, _mm256_permute2x128_si256(u0, u2, 0x31));
    store4(out + 12, _mm256_permute2x128_si256(u1, u3, 0x31));
  }
}

// Radix 4 on two interleaved sub-transforms (the second stage of 512): a
// register holds both of them for p and p + 1; its halves go to the
// outputs of p and of p + 1.
AAC_AVX2 void stage4_pairs(const cpx* __restrict x, cpx* __restrict y, int32_t n_s, const int16_t* __restrict sn,
                           const int16_t* __restrict cs) {
  const int32_t m = n_s / 4;
  for (int32_t p = 0; p < m; p += 2) {
    const cpx* in = x + 2 * p;
    __m256i t0 = load4(in), t1 = load4(in + 2 * m), t2 = load4(in + 4 * m), t3 = load4(in + 6 * m);
    dft4x(t0, t1, t2, t3);
    __m256i r1 = rotate4(t1, tw2x2(cs + p), tw2x2(sn + p));
    __m256i r2 = rotate4(t2, tw2x2(cs + m + p), tw2x2(sn + m + p));
    __m256i r3 = rotate4(t3, tw2x2(cs + 2 * m + p), tw2x2(sn + 2 * m + p));
    if (p == 0) {
      r1 = _mm256_blend_epi32(r1, t1, 0x0F);
      r2 = _mm256_blend_epi32(r2, t2, 0x0F);
      r3 = _mm256_blend_epi32(r3, t3, 0x0F);
    }
    cpx* out = y + 8 * p;
    store4(out, _mm256_permute2x128_si256(t0, r1, 0x20));
    store4(out + 4, _mm256_permute2x128_si256(r2, r3, 0x20));
    store4(out + 8, _mm256_permute2x128_si256(t0, r1, 0x31));
    store4(out + 12, _mm256_permute2x128_si256(r2, r3, 0x31));
  }
}

// Radix 4 on s interleaved sub-transforms, s a multiple of 4 (the later
// stages): a register holds four neighbouring sub-transforms at the same
// p, so they share the twiddles and the outputs are stored as loaded.
AAC_AVX2 void stage4_wide(const cpx* __restrict x, cpx* __restrict y, int32_t n_s, int32_t s,
                          const int16_t* __restrict sn, const int16_t* __restrict cs) {
  const int32_t m = n_s / 4;
  for (int32_t p = 0; p < m; p++) {
    const __m256i c1 = _mm256_set1_epi64x(cs[p]), s1 = _mm256_set1_epi64x(sn[p]);
    const __m256i c2 = _mm256_set1_epi64x(cs[m + p]), s2 = _mm256_set1_epi64x(sn[m + p]);
    const __m256i c3 = _mm256_set1_epi64x(cs[2 * m + p]), s3 = _mm256_set1_epi64x(sn[2 * m + p]);
    const cpx* in = x + s * p;
    cpx* out = y + s * 4 * p;
    for (int32_t q = 0; q < s; q += 4) {
      __m256i t0 = load4(in + q), t1 = load4(in + q + s * m), t2 = load4(in + q + 2 * s * m),
              t3 = load4(in + q + 3 * s * m);
      dft4x(t0, t1, t2, t3);
      if (p != 0) {
        t1 = rotate4(t1, c1, s1);
        t2 = rotate4(t2, c2, s2);
        t3 = rotate4(t3, c3, s3);
      }
      store4(out + q, t0);
      store4(out + q + s, t1);
      store4(out + q + 2 * s, t2);
      store4(out + q + 3 * s, t3);
    }
  }
}

// The hand-written form of a stage, if there is one for its shape.
bool vector_stage(int32_t r, const cpx* x, cpx* y, int32_t n_s, int32_t s, const int16_t* sn, const int16_t* cs) {
  const int32_t m = n_s / r;
  if (r == 2 && s == 1 && m % 4 == 0) {
    stage2_first(x, y, n_s, sn, cs);
  } else if (r == 4 && s == 1 && m % 4 == 0) {
    stage4_first(x, y, n_s, sn, cs);
  } else if (r == 4 && s == 2 && m % 2 == 0) {
    stage4_pairs(x, y, n_s, sn, cs);
  } else if (r == 4 && s % 4 == 0) {
    stage4_wide(x, y, n_s, s, sn, cs);
  } else {
    return false;
  }
  return true;
}
#endif

// Forward FFT of x (natural order in and out); y is scratch of the same
// size. Returns where the result is (x or y).
cpx* fft_run(const fft_setup* s, cpx* x, cpx* y) {
  int32_t n_s = s->size, st = 1;
  for (int i = 0; s->factors[i]; i++) {
    const int32_t r = s->factors[i];
    const int16_t* sn = s->sn + s->tw_offset[i];
    const int16_t* cs = s->cs + s->tw_offset[i];
    bool done = false;
#ifdef AAC_X86_VECTOR
    done = s->vector_stages && vector_stage(r, x, y, n_s, st, sn, cs);
#endif
    if (!done) {
      switch (r) {
        case 2: run_stage<2>(x, y, n_s, st, sn, cs); break;
        case 3: run_stage<3>(x, y, n_s, st, sn, cs); break;
        case 4: run_stage<4>(x, y, n_s, st, sn, cs); break;
        case 5: run_stage<5>(x, y, n_s, st, sn, cs); break;
      }
    }
    n_s /= r;
    st *= r;
    cpx* t = x;
    x = y;
    y = t;
  }
  return x;
}

void fft_init(fft_setup* s, int32_t size) {
  memset(s, 0, sizeof(*s));
  s->size = size;
#ifdef AAC_X86_VECTOR
  __builtin_cpu_init();
  s->vector_stages = __builtin_cpu_supports("avx2");
#endif
  static const int32_t f512[] = {2, 4, 4, 4, 4, 0};
  static const int32_t f64[] = {4, 4, 4, 0};
  static const int32_t f480[] = {2, 3, 4, 4, 5, 0};
  static const int32_t f60[] = {3, 4, 5, 0};
  const int32_t* f = nullptr;
  switch (size) {
    case 512:
      s->tab = eaac_CfftTab_512;
      f = f512;
      break;
    case 64:
      s->tab = eaac_CfftTab_64;
      f = f64;
      break;
    case 480:
      s->tab = eaac_CfftTab_480;
      f = f480;
      break;
    case 60:
      s->tab = eaac_CfftTab_60;
      f = f60;
      break;
    default: return;
  }
  // Each stage of n_s points takes (R - 1) * n_s / R entries; over the plan
  // that sums to less than the size.
  int32_t n_s = size, used = 0;
  for (int i = 0; f[i]; i++) {
    const int32_t r = f[i], m = n_s / r, stride = size / n_s;
    s->factors[i] = r;
    s->tw_offset[i] = used;
    for (int32_t k = 1; k < r; k++)
      for (int32_t p = 0; p < m; p++) {
        s->sn[used] = s->tab[2 * (p * k * stride)];
        s->cs[used] = s->tab[2 * (p * k * stride) + 1];
        used++;
      }
    n_s = m;
  }
}

void imdct_init(imdct_setup* s, int32_t size) {
  s->size = size;
  s->scale_16_15 = (size == 1920 || size == 240);
  switch (size) {
    case 2048: s->tab = eaac_MdctTab_2048; break;
    case 256: s->tab = eaac_MdctTab_256; break;
    case 1920: s->tab = eaac_MdctTab_1920; break;
    case 240: s->tab = eaac_MdctTab_240; break;
    default: s->tab = nullptr; return;
  }
  fft_init(&s->fft, size / 4);
}

}  // namespace

struct aac_filterbank {
  int32_t frame_length;
  bool vector_fft;             // the transform's hand-written vector forms, where the CPU has them
  const int32_t* win_long[2];  // by shape: 0 sine, 1 KBD
  const int32_t* win_short[2];
  imdct_setup long_mdct;
  imdct_setup short_mdct;
  cpx z[512];
  cpx zs[512];
  int32_t post_re[512], post_im[512];  // the post-twiddled values
  int32_t y[2048];                     // one full inverse transform
  int32_t acc[2048];                   // the windowed short blocks of a frame
};

size_t aac_filterbank_size() { return sizeof(aac_filterbank); }

void aac_filterbank_setup(aac_filterbank* fb, int32_t frame_length) {
  if (frame_length != 1024 && frame_length != 960) frame_length = 1024;
  fb->frame_length = frame_length;
  if (frame_length == 1024) {
    fb->win_long[0] = ZL_winSine_1024;
    fb->win_long[1] = ZL_winKbd_1024;
    fb->win_short[0] = ZL_winSine_128;
    fb->win_short[1] = ZL_winKbd_128;
  } else {
    fb->win_long[0] = ZL_winSine_960;
    fb->win_long[1] = ZL_winKbd_960;
    fb->win_short[0] = ZL_winSine_120;
    fb->win_short[1] = ZL_winKbd_120;
  }
  imdct_init(&fb->long_mdct, 2 * frame_length);
  imdct_init(&fb->short_mdct, frame_length / 4);
  fb->vector_fft = fb->long_mdct.fft.vector_stages;
}

bool aac_filterbank_use_vector(aac_filterbank* fb, bool on) {
  fft_setup probe;
  fft_init(&probe, 64);
  fb->vector_fft = on && probe.vector_stages;
  fb->long_mdct.fft.vector_stages = fb->vector_fft;
  fb->short_mdct.fft.vector_stages = fb->vector_fft;
  return fb->vector_fft;
}

namespace {

// Pre-twiddle of the inverse MDCT, with the FFT's headroom taken.
AAC_HOT_LOOP void imdct_pre(const int32_t* __restrict x, cpx* __restrict z, const int16_t* __restrict tab, int32_t n2,
                            int32_t n4) {
  for (int32_t k = 0; k < n4; k++) {
    const int32_t a = x[2 * k], b = x[n2 - 1 - 2 * k];
    const int32_t sn = tab[2 * k], cs = tab[2 * k + 1];
    z[k].re = low32_shr(mul32(a, sn) - mul32(b, cs), 15 + kHeadroom);
    // Stored negated and conjugated: the forward FFT of the conjugate,
    // conjugated back in the post-twiddle, is the inverse FFT the
    // transform needs.
    z[k].im = low32_shr(mul32(a, cs) + mul32(b, sn), 15 + kHeadroom);
  }
}

// Post-twiddle, back to scale (and the 16/15 of 960-sample frames), into
// separate real and imaginary planes: the unfold reads the imaginary parts
// backwards, which the vectoriser does on a plane but not on pairs.
template <bool Scale16_15>
inline __attribute__((always_inline)) void post_twiddle(const cpx& fk, const int16_t* __restrict tab, int32_t k,
                                                        int32_t* re, int32_t* im) {
  const int32_t sn = tab[2 * k], cs = tab[2 * k + 1];
  // The FFT's conjugate undone: the imaginary part enters negated.
  int64_t r = -(mul32(fk.im, sn) + mul32(fk.re, cs));
  int64_t i = mul32(fk.re, sn) - mul32(fk.im, cs);
  if constexpr (Scale16_15) {
    r = mul_shift31(r, 0x11111111) << 3;
    i = mul_shift31(i, 0x11111111) << 3;
  }
  *re = sat32_shr(r, 15 - kHeadroom);
  *im = sat32_shr(i, 15 - kHeadroom);
}

template <bool Scale16_15>
AAC_HOT_LOOP void imdct_post(const cpx* __restrict f, int32_t* __restrict pr, int32_t* __restrict pi,
                             const int16_t* __restrict tab, int32_t n4) {
  for (int32_t k = 0; k < n4; k++) post_twiddle<Scale16_15>(f[k], tab, k, &pr[k], &pi[k]);
}

// The unfold of the M/4 post-twiddled values into the M output samples:
// the middle half interleaves the real parts forwards with the imaginary
// parts backwards; the outer quarters mirror it, the first one negated.
AAC_HOT_LOOP void imdct_unfold(const int32_t* __restrict pr, const int32_t* __restrict pi, int32_t* __restrict y,
                               int32_t n4) {
  int32_t* __restrict h = y + n4;
  for (int32_t j = 0; j < n4; j++) {
    h[2 * j] = pr[j];
    h[2 * j + 1] = pi[n4 - 1 - j];
  }
  for (int32_t k = 0; k < n4; k++) {
    const int32_t v = h[n4 - k - 1];
    y[k] = v == INT32_MIN ? INT32_MAX : -v;
    y[4 * n4 - k - 1] = h[n4 + k];
  }
}

#ifdef AAC_X86_VECTOR
// The pre- and post-twiddle by hand for AVX2 (the compiler's forms spend
// most of their time widening and permuting): four (re, im) pairs per
// register, products by the widening multiply of the even 32-bit lanes.
// Same products, shifts and saturation as the loops above. M/4 must be a
// multiple of 4 (it is for every frame length).
AAC_AVX2 void imdct_pre_avx2(const int32_t* __restrict x, cpx* __restrict z, const int16_t* __restrict tab, int32_t n2,
                             int32_t n4) {
  for (int32_t k = 0; k < n4; k += 4) {
    // a = x[2k + 2i] in the low halves; b = x[n2 - 1 - 2k - 2i] in the high
    // halves once the four 64-bit lanes of the backward run are reversed.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 2 * k));
    const __m256i rev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + n2 - 8 - 2 * k));
    const __m256i b = _mm256_srli_epi64(_mm256_permute4x64_epi64(rev, 0x1B), 32);
    const __m256i sn = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tab + 2 * k)));
    const __m256i cs = _mm256_srli_epi64(sn, 32);
    const __m256i re = _mm256_sub_epi64(_mm256_mul_epi32(a, sn), _mm256_mul_epi32(b, cs));
    const __m256i im = _mm256_add_epi64(_mm256_mul_epi32(a, cs), _mm256_mul_epi32(b, sn));
    store4(z + k,
           _mm256_blend_epi32(_mm256_srli_epi64(re, 15 + kHeadroom), _mm256_slli_epi64(im, 32 - 15 - kHeadroom), 0xAA));
  }
}

// v clamped to [lo, hi] in 64-bit lanes.
AAC_AVX2 inline __m256i clamp64(__m256i v, __m256i lo, __m256i hi) {
  v = _mm256_blendv_epi8(v, hi, _mm256_cmpgt_epi64(v, hi));
  return _mm256_blendv_epi8(v, lo, _mm256_cmpgt_epi64(lo, v));
}

AAC_AVX2 void imdct_post_avx2(const cpx* __restrict f, int32_t* __restrict pr, int32_t* __restrict pi,
                              const int16_t* __restrict tab, int32_t n4) {
  constexpr int n = 15 - kHeadroom;
  const __m256i hi = _mm256_set1_epi64x(((int64_t)INT32_MAX << n) | (((int64_t)1 << n) - 1));
  const __m256i lo = _mm256_set1_epi64x((int64_t)((uint64_t)(int64_t)INT32_MIN << n));
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (int32_t k = 0; k < n4; k += 4) {
    const __m256i v = load4(f + k);
    const __m256i im = _mm256_srli_epi64(v, 32);
    const __m256i sn = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tab + 2 * k)));
    const __m256i cs = _mm256_srli_epi64(sn, 32);
    __m256i r =
        _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_add_epi64(_mm256_mul_epi32(im, sn), _mm256_mul_epi32(v, cs)));
    __m256i i = _mm256_sub_epi64(_mm256_mul_epi32(v, sn), _mm256_mul_epi32(im, cs));
    r = _mm256_srli_epi64(clamp64(r, lo, hi), n);
    i = _mm256_slli_epi64(clamp64(i, lo, hi), 32 - n);
    // (r, i) pairs, then the four r and the four i each in one half.
    const __m256i planes = _mm256_permutevar8x32_epi32(_mm256_blend_epi32(r, i, 0xAA), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pr + k), _mm256_castsi256_si128(planes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pi + k), _mm256_extracti128_si256(planes, 1));
  }
}

AAC_AVX2 inline __m256i reverse8(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// (x * w) >> 31, low 32 bits, in each of eight 32-bit lanes.
AAC_AVX2 inline __m256i wmul8(__m256i x, __m256i w) {
  const __m256i even = _mm256_mul_epi32(x, w);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(w, 32));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 31), _mm256_slli_epi64(odd, 1), 0xAA);
}

// a + b saturated in eight 32-bit lanes.
AAC_AVX2 inline __m256i sat_add8(__m256i a, __m256i b) {
  const __m256i r = _mm256_add_epi32(a, b);
  const __m256i over = _mm256_and_si256(_mm256_xor_si256(a, r), _mm256_xor_si256(b, r));
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(INT32_MAX));
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(r), _mm256_castsi256_ps(limit),
                                              _mm256_castsi256_ps(over)));
}

// -v, with INT32_MIN going to INT32_MAX (the one value whose negation has
// the same sign).
AAC_AVX2 inline __m256i neg_sat8(__m256i v) {
  const __m256i n = _mm256_sub_epi32(_mm256_setzero_si256(), v);
  return _mm256_xor_si256(n, _mm256_srai_epi32(_mm256_and_si256(n, v), 31));
}
#endif

}  // namespace

// The first half of the inverse MDCT: the pre-twiddle and the FFT. Returns
// the FFT's output (M/4 values, in fb->z or fb->zs).
static const cpx* imdct_fft(aac_filterbank* fb, const imdct_setup* s, const int32_t* x) {
  const int32_t n = s->size, n2 = n / 2, n4 = n / 4;
#ifdef AAC_X86_VECTOR
  if (fb->vector_fft) {
    imdct_pre_avx2(x, fb->z, s->tab, n2, n4);
    return fft_run(&s->fft, fb->z, fb->zs);
  }
#endif
  imdct_pre(x, fb->z, s->tab, n2, n4);
  return fft_run(&s->fft, fb->z, fb->zs);
}

// Inverse MDCT of M/2 coefficients into M samples: the sum of the standard
// without its 2/M factor.
static void imdct(aac_filterbank* fb, const imdct_setup* s, const int32_t* x, int32_t* y) {
  const int32_t n4 = s->size / 4;
  const cpx* f = imdct_fft(fb, s, x);
#ifdef AAC_X86_VECTOR
  if (fb->vector_fft && !s->scale_16_15) {
    imdct_post_avx2(f, fb->post_re, fb->post_im, s->tab, n4);
    imdct_unfold(fb->post_re, fb->post_im, y, n4);
    return;
  }
#endif
  if (s->scale_16_15)
    imdct_post<true>(f, fb->post_re, fb->post_im, s->tab, n4);
  else
    imdct_post<false>(f, fb->post_re, fb->post_im, s->tab, n4);
  imdct_unfold(fb->post_re, fb->post_im, y, n4);
}

namespace {

inline int32_t wmul(int32_t x, int32_t w) { return low32_shr((int64_t)x * w, 31); }

// a + b saturated, in 32-bit lanes.
inline int32_t sat_add(int32_t a, int32_t b) {
  const int32_t r = aac_wrap_add(a, b);
  return ((a ^ r) & (b ^ r)) < 0 ? (a >> 31) ^ INT32_MAX : r;
}

// out = ov + y * w (w rising).
AAC_HOT_LOOP void overlap_rising(int32_t* __restrict out, const int32_t* __restrict ov, const int32_t* __restrict y,
                                 const int32_t* __restrict w, int32_t n) {
  for (int32_t i = 0; i < n; i++) out[i] = sat_add(ov[i], wmul(y[i], w[i]));
}

// out = ov + y.
AAC_HOT_LOOP void overlap_plain(int32_t* __restrict out, const int32_t* __restrict ov, const int32_t* __restrict y,
                                int32_t n) {
  for (int32_t i = 0; i < n; i++) out[i] = sat_add(ov[i], y[i]);
}

// out = y * w falling, w given rising (w[n - 1 - i]).
AAC_HOT_LOOP void window_falling(int32_t* __restrict out, const int32_t* __restrict y, const int32_t* __restrict w,
                                 int32_t n) {
  for (int32_t i = 0; i < n; i++) out[i] = wmul(y[i], w[n - 1 - i]);
}

// One windowed short block added into the frame's accumulator.
AAC_HOT_LOOP void short_block(int32_t* __restrict dst, const int32_t* __restrict y, const int32_t* __restrict wr,
                              const int32_t* __restrict wc, int32_t S) {
  for (int32_t i = 0; i < S; i++) dst[i] = aac_wrap_add(dst[i], wmul(y[i], wr[i]));
  for (int32_t i = 0; i < S; i++) dst[S + i] = aac_wrap_add(dst[S + i], wmul(y[S + i], wc[S - 1 - i]));
}

// An only-long frame from the FFT's output straight to the frame's samples
// and the next overlap, in one pass: the post-twiddle, the unfold, the
// windowing and the overlap-add of the standalone loops, with no full
// transform stored between them (one pass over memory instead of four).
// FFT outputs j and n4-1-j give the unfolded samples h[2j] and
// h[2j+1] of the transform's middle half, which land on out[n4 + 2j ..]
// and, negated, on out[n4-1-2j ..]; the same pair gives the two samples of
// the second half that land on the overlap at those positions. Each step
// reads the old overlap at the four positions before it writes them, and no
// other step touches them. Same products, shifts and saturation as the
// separate loops.
template <bool Scale16_15>
AAC_HOT_LOOP void long_only_tail(const cpx* __restrict f, const int16_t* __restrict tab, const int32_t* __restrict wp,
                                 const int32_t* __restrict wc, int32_t* __restrict out, int32_t* __restrict ov,
                                 int32_t n4) {
  auto post = [&](int32_t k, int32_t* re, int32_t* im) { post_twiddle<Scale16_15>(f[k], tab, k, re, im); };
  auto neg = [](int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; };
  for (int32_t j = 0; j < n4 / 2; j++) {
    int32_t a, b, c, d;  // a, c: re and im of output j; d, b: of output n4-1-j
    post(j, &a, &c);
    post(n4 - 1 - j, &d, &b);
    const int32_t hi = n4 + 2 * j, lo = n4 - 1 - 2 * j;
    const int32_t o0 = ov[hi], o1 = ov[hi + 1], o2 = ov[lo], o3 = ov[lo - 1];
    out[hi] = sat_add(o0, wmul(a, wp[hi]));
    out[hi + 1] = sat_add(o1, wmul(b, wp[hi + 1]));
    out[lo] = sat_add(o2, wmul(neg(a), wp[lo]));
    out[lo - 1] = sat_add(o3, wmul(neg(b), wp[lo - 1]));
    ov[hi] = wmul(c, wc[lo]);
    ov[hi + 1] = wmul(d, wc[lo - 1]);
    ov[lo] = wmul(c, wc[hi]);
    ov[lo - 1] = wmul(d, wc[hi + 1]);
  }
}

#ifdef AAC_X86_VECTOR
// The post-twiddle of FFT outputs k .. k+3: (re, im) in 64-bit lanes,
// clamped for the shift that follows.
AAC_AVX2 inline void post_clamped(const cpx* f, const int16_t* tab, int32_t k, __m256i lo, __m256i hi, __m256i* r,
                                  __m256i* i) {
  const __m256i v = load4(f + k);
  const __m256i im = _mm256_srli_epi64(v, 32);
  const __m256i sn = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tab + 2 * k)));
  const __m256i cs = _mm256_srli_epi64(sn, 32);
  *r = clamp64(_mm256_sub_epi64(_mm256_setzero_si256(),
                                _mm256_add_epi64(_mm256_mul_epi32(im, sn), _mm256_mul_epi32(v, cs))),
               lo, hi);
  *i = clamp64(_mm256_sub_epi64(_mm256_mul_epi32(v, sn), _mm256_mul_epi32(im, cs)), lo, hi);
}

// The same pass by hand for AVX2 (1024-sample frames): four values of j per
// step, so eight unfolded samples in a register, stored forwards and
// (reversed) backwards.
AAC_AVX2 void long_only_tail_avx2(const cpx* __restrict f, const int16_t* __restrict tab, const int32_t* __restrict wp,
                                  const int32_t* __restrict wc, int32_t* __restrict out, int32_t* __restrict ov,
                                  int32_t n4) {
  constexpr int n = 15 - kHeadroom;
  const __m256i hi_lim = _mm256_set1_epi64x(((int64_t)INT32_MAX << n) | (((int64_t)1 << n) - 1));
  const __m256i lo_lim = _mm256_set1_epi64x((int64_t)((uint64_t)(int64_t)INT32_MIN << n));
  for (int32_t j = 0; j < n4 / 2; j += 4) {
    __m256i rf, i_f, rg, ig;
    post_clamped(f, tab, j, lo_lim, hi_lim, &rf, &i_f);
    post_clamped(f, tab, n4 - 4 - j, lo_lim, hi_lim, &rg, &ig);
    // Lane l of the mirrored block is output n4-1-(j+3-l): reversed, then
    // lane l is j + l as in the forward block.
    const __m256i b = _mm256_permute4x64_epi64(_mm256_slli_epi64(ig, 32 - n), 0x1B);
    const __m256i d = _mm256_permute4x64_epi64(_mm256_slli_epi64(rg, 32 - n), 0x1B);
    const __m256i h = _mm256_blend_epi32(_mm256_srli_epi64(rf, n), b, 0xAA);    // a b a b ...
    const __m256i cd = _mm256_blend_epi32(_mm256_srli_epi64(i_f, n), d, 0xAA);  // c d c d ...
    const int32_t hi = n4 + 2 * j, lb = n4 - 8 - 2 * j;
    const __m256i ovf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ov + hi));
    const __m256i ovb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ov + lb));
    const __m256i wpf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + hi));
    const __m256i wpb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + lb));
    const __m256i wcf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wc + hi));
    const __m256i wcb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wc + lb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + hi), sat_add8(ovf, wmul8(h, wpf)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + lb), sat_add8(ovb, wmul8(reverse8(neg_sat8(h)), wpb)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ov + hi), wmul8(cd, reverse8(wcb)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ov + lb), reverse8(wmul8(cd, wcf)));
  }
}
#endif

// An only-long frame: transform, windows and overlap in one pass after the FFT.
void long_only(aac_filterbank* fb, aac_channel* c, const int32_t* wp, const int32_t* wc) {
  const imdct_setup* s = &fb->long_mdct;
  const int32_t n4 = s->size / 4;
  const cpx* f = imdct_fft(fb, s, c->buf);
#ifdef AAC_X86_VECTOR
  if (fb->vector_fft && !s->scale_16_15) {
    long_only_tail_avx2(f, s->tab, wp, wc, c->buf, c->overlap, n4);
    return;
  }
#endif
  if (s->scale_16_15)
    long_only_tail<true>(f, s->tab, wp, wc, c->buf, c->overlap, n4);
  else
    long_only_tail<false>(f, s->tab, wp, wc, c->buf, c->overlap, n4);
}

}  // namespace

void aac_filterbank_run(aac_filterbank* fb, aac_channel* c) {
  const int32_t N = fb->frame_length;
  const int32_t S = N / 8;
  const int32_t edge = (N - S) / 2;  // 448 for 1024-sample frames
  const int32_t seq = c->ics.window_sequence;
  const int32_t shape = c->ics.window_shape & 1;
  const int32_t prev = c->prev_shape & 1;
  int32_t* buf = c->buf;
  int32_t* ov = c->overlap;
  int32_t* y = fb->y;

  if (seq == AAC_EIGHT_SHORT) {
    int32_t* acc = fb->acc;
    memset(acc, 0, sizeof(int32_t) * 2 * N);
    const int32_t* wc = fb->win_short[shape];
    for (int32_t w = 0; w < 8; w++) {
      imdct(fb, &fb->short_mdct, buf + w * S, y);
      short_block(acc + edge + w * S, y, w == 0 ? fb->win_short[prev] : wc, wc, S);
    }
    overlap_plain(buf, ov, acc, N);
    memcpy(ov, acc + N, sizeof(int32_t) * N);
  } else if (seq == AAC_ONLY_LONG) {
    long_only(fb, c, fb->win_long[prev], fb->win_long[shape]);
  } else {
    imdct(fb, &fb->long_mdct, buf, y);
    if (seq == AAC_LONG_STOP) {
      memcpy(buf, ov, sizeof(int32_t) * edge);
      overlap_rising(buf + edge, ov + edge, y + edge, fb->win_short[prev], S);
      overlap_plain(buf + edge + S, ov + edge + S, y + edge + S, N - edge - S);
    } else {
      overlap_rising(buf, ov, y, fb->win_long[prev], N);
    }
    if (seq == AAC_LONG_START) {
      memcpy(ov, y + N, sizeof(int32_t) * edge);
      window_falling(ov + edge, y + N + edge, fb->win_short[shape], S);
      memset(ov + edge + S, 0, sizeof(int32_t) * (N - edge - S));
    } else {
      window_falling(ov, y + N, fb->win_long[shape], N);
    }
  }
  c->prev_shape = shape;
}

// Forward MDCT of 2N windowed samples (N = 1024) into N coefficients in the
// decoder's spectral scale: the input carries 14 fractional bits over PCM,
// the output is the standard's MDCT times 2^4. The four quarters fold into
// one DCT-IV, computed through an N/2-point complex FFT.
void aac_mdct_forward(aac_filterbank* fb, const int32_t* z, int32_t* out) {
  constexpr int32_t N = 1024, H = N / 2;
  constexpr int kShift = 10;  // headroom ahead of the FFT; given back as 2^(10 - 9)
  const int16_t* tab = eaac_MdctTab_2048;
  auto fold = [&](int32_t i) -> int32_t {
    if (i < H) return -(z[3 * H - 1 - i] >> kShift) - (z[3 * H + i] >> kShift);
    int32_t j = i - H;
    return (z[j] >> kShift) - (z[N - 1 - j] >> kShift);
  };
  cpx* t = fb->z;
  for (int32_t n = 0; n < H; n++) {
    int64_t re = fold(2 * n), im = fold(N - 1 - 2 * n);
    int64_t sn = tab[2 * n], cs = tab[2 * n + 1];
    t[n].re = (int32_t)((re * cs + im * sn) >> 15);
    t[n].im = (int32_t)((im * cs - re * sn) >> 15);
  }
  fft_setup fft;
  fft_init(&fft, H);
  fft.vector_stages = fb->vector_fft;
  const cpx* w = fft_run(&fft, t, fb->zs);
  for (int32_t k = 0; k < H; k++) {
    int64_t sn = tab[2 * k], cs = tab[2 * k + 1];
    int64_t re = ((int64_t)w[k].re * cs + (int64_t)w[k].im * sn) >> 15;
    int64_t im = ((int64_t)w[k].im * cs - (int64_t)w[k].re * sn) >> 15;
    out[2 * k] = aac_sat32(re * 2);
    out[N - 1 - 2 * k] = aac_sat32(-im * 2);
  }
}

// Long-term prediction of one channel: the history shifted by the lag and
// scaled by the coefficient, windowed as the current frame, transformed and
// added to the bands that use it.
void aac_ltp_predict(aac_filterbank* fb, aac_channel* c) {
  const int32_t N = 1024, S = 128, edge = 448;
  if (fb->frame_length != N) return;
  const aac_ics_info* ics = &c->ics;
  if (!ics->ltp_present || ics->window_sequence == AAC_EIGHT_SHORT) return;
  const int32_t seq = ics->window_sequence;
  const int32_t lag = ics->ltp_lag;
  const int32_t coef = ZL_ltpCoef[ics->ltp_coef & 7];
  const int32_t* wl_prev = fb->win_long[c->prev_shape & 1];
  const int32_t* wl_cur = fb->win_long[ics->window_shape & 1];
  const int32_t* ws_prev = fb->win_short[c->prev_shape & 1];
  const int32_t* ws_cur = fb->win_short[ics->window_shape & 1];
  int32_t* z = fb->acc;
  for (int32_t i = 0; i < 2 * N; i++) {
    int32_t k = 2 * N - lag + i;           // lag <= 2N, so 0 <= k < 4N
    int32_t x = c->ltp_history[k] * coef;  // 14 fractional bits
    int32_t w;
    if (i < N) {
      if (seq == AAC_LONG_STOP)
        w = i < edge ? 0 : i < edge + S ? ws_prev[i - edge] : INT32_MAX;
      else
        w = wl_prev[i];
    } else {
      int32_t j = i - N;
      if (seq == AAC_LONG_START)
        w = j < edge ? INT32_MAX : j < edge + S ? ws_cur[S - 1 - (j - edge)] : 0;
      else
        w = wl_cur[N - 1 - j];
    }
    z[i] = wmul(x, w);
  }
  int32_t* pred = fb->y;
  aac_mdct_forward(fb, z, pred);
  const int32_t bands = ics->max_sfb < 40 ? ics->max_sfb : 40;
  for (int32_t sfb = 0; sfb < bands; sfb++) {
    if (!ics->ltp_used[sfb]) continue;
    for (int32_t k = ics->swb[sfb]; k < ics->swb[sfb + 1] && k < N; k++)
      c->buf[k] = aac_sat32((int64_t)c->buf[k] + pred[k]);
  }
}

// After the filterbank: the history moves on by a frame and takes this
// frame's output and its new overlap as 16-bit samples.
void aac_ltp_update(aac_filterbank* fb, aac_channel* c) {
  const int32_t N = fb->frame_length;
  int16_t* h = c->ltp_history;
  memmove(h, h + N, sizeof(int16_t) * N);
  auto pcm = [](int32_t v) -> int16_t {
    int64_t r = ((int64_t)v + (1 << 13)) >> 14;
    return (int16_t)(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
  };
  for (int32_t i = 0; i < N; i++) h[N + i] = pcm(c->buf[i]);
  for (int32_t i = 0; i < N; i++) h[2 * N + i] = pcm(c->overlap[i]);
}
