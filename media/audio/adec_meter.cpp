// Level meter and spectrum analyser: integer arithmetic only, no allocation.
#include "media/audio/adec_meter.h"

namespace {

// Twiddle rotation per stage, Q12: cos and -sin of 2*pi / 2^(9-j).
const int32_t kCos[9] = {4095, 4094, 4091, 4076, 4017, 3784, 2896, 0, -4096};
const int32_t kSin[9] = {-50, -100, -200, -401, -799, -1567, -2896, -4096, 0};

int32_t g_real[ADEC_FFT_POINTS];

uint32_t magnitude(int16_t x) { return x >= 0 ? static_cast<uint32_t>(x) : static_cast<uint32_t>(-x - 1); }

int32_t square_sum(int32_t a, int32_t b) {
  // The powers are 32-bit; what does not fit shows as the largest value.
  uint32_t s =
      static_cast<uint32_t>(a) * static_cast<uint32_t>(a) + static_cast<uint32_t>(b) * static_cast<uint32_t>(b);
  int32_t v = static_cast<int32_t>(s);
  return v < 0 ? 0x7FFFFFFF : v;
}

uint32_t bin(const int32_t* p, int32_t i) { return static_cast<uint32_t>(p[i] >> 23); }

// Sum of p[i] >> 23 over [from, to], divided by the (power-of-two) count.
uint32_t band_mean(const int32_t* p, int32_t from, int32_t to, int32_t shift) {
  uint32_t sum = 0;
  for (int32_t i = from; i <= to; ++i) sum += bin(p, i);
  return sum >> shift;
}

// Two neighbouring bins: their powers (never negative) are added unsigned
// before the shift, so two saturated bins give 255 like one saturated bin.
uint32_t pair(const int32_t* p, int32_t i) {
  return (static_cast<uint32_t>(p[i]) + static_cast<uint32_t>(p[i + 1])) >> 24;
}

void bands_of(const int32_t* p, uint32_t* v) {
  v[0] = bin(p, 0);
  v[1] = bin(p, 1);
  v[2] = bin(p, 2);
  v[3] = bin(p, 3);
  v[4] = pair(p, 4);
  v[5] = pair(p, 6);
  v[6] = pair(p, 8);
  v[7] = pair(p, 10);
  v[8] = band_mean(p, 12, 15, 2);
  v[9] = band_mean(p, 16, 19, 2);
  v[10] = band_mean(p, 20, 27, 3);
  v[11] = band_mean(p, 28, 35, 3);
  v[12] = band_mean(p, 36, 43, 3);
  v[13] = band_mean(p, 44, 59, 4);
  v[14] = band_mean(p, 60, 75, 4);
  v[15] = band_mean(p, 76, 139, 6);
}

void power_spectrum(const int16_t* samples, uint32_t n, uint32_t* bands) {
  for (int32_t b = 0; b < ADEC_SPECTRUM_BANDS; ++b) bands[b] = 0;
  if (n < ADEC_FFT_POINTS) return;
  int32_t power[ADEC_FFT_POINTS];
  uint32_t v[ADEC_SPECTRUM_BANDS];
  for (uint32_t f = 0; f + ADEC_FFT_POINTS <= n; f += ADEC_FFT_POINTS) {
    adec_power_spectrum_fft(samples + f, power);
    bands_of(power, v);
    for (int32_t b = 0; b < ADEC_SPECTRUM_BANDS; ++b)
      if (v[b] > bands[b]) bands[b] = v[b];
  }
}

// Arithmetic shift and wrapping 32-bit products, as the fixed-point design has them.
int32_t mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
int32_t add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

}  // namespace

void adec_energy_volume(const int16_t* left, const int16_t* right, uint32_t n, int32_t channels, uint32_t* left_level,
                        uint32_t* right_level) {
  if (n == 0 || !left || !left_level) return;
  uint32_t step = n <= 10 ? 1 : n / 10;
  uint32_t points = 0, sum_l = 0, sum_r = 0;
  bool stereo = channels == 2 && right && right_level;
  for (uint32_t i = 0; i < n; i += step) {
    sum_l += magnitude(left[i]);
    if (stereo) sum_r += magnitude(right[i]);
    ++points;
  }
  *left_level = sum_l / points;
  if (stereo) *right_level = sum_r / points;
}

void adec_power_spectrum_left(const int16_t* samples, uint32_t n, uint32_t* bands) {
  power_spectrum(samples, n, bands);
}

void adec_power_spectrum_right(const int16_t* samples, uint32_t n, uint32_t* bands) {
  power_spectrum(samples, n, bands);
}

void adec_power_spectrum_fft(const int16_t* samples, int32_t* out) {
  int32_t* re = g_real;
  int32_t* im = out;
  for (int32_t i = 0; i < ADEC_FFT_POINTS; ++i) {
    re[i] = samples[i] >> 2;
    im[i] = 0;
  }
  for (int32_t j = 0; j < 8; ++j) {
    int32_t span = ADEC_FFT_POINTS >> j;
    int32_t half = span / 2;
    int32_t c = 4095, s = 0;
    for (int32_t k = 0; k < half; ++k) {
      for (int32_t i = k; i < ADEC_FFT_POINTS; i += span) {
        int32_t a = re[i], b = re[i + half], cc = im[i], d = im[i + half];
        re[i] = add(a, b);
        im[i] = add(cc, d);
        int32_t dr = sub(a, b) >> 4;
        int32_t di = sub(cc, d) >> 4;
        re[i + half] = sub(mul(c, dr), mul(s, di)) >> 8;
        im[i + half] = add(mul(c, di), mul(s, dr)) >> 8;
      }
      int32_t c2 = sub(mul(c, kCos[j]), mul(s, kSin[j])) >> 12;
      int32_t s2 = add(mul(c, kSin[j]), mul(s, kCos[j])) >> 12;
      c = c2;
      s = s2;
    }
  }
  // The last stage folded into the powers of each pair of neighbouring bins.
  for (int32_t m = 0; m < ADEC_FFT_POINTS / 2; ++m) {
    int32_t a = re[2 * m], b = re[2 * m + 1], cc = im[2 * m], d = im[2 * m + 1];
    int32_t sr = add(a, b) >> 5, si = add(cc, d) >> 5;
    int32_t dr = sub(a, b) >> 5, di = sub(cc, d) >> 5;
    out[2 * m] = square_sum(sr, si);
    out[2 * m + 1] = square_sum(dr, di);
  }
  // Bit-reversed to natural order.
  for (int32_t i = 0; i < ADEC_FFT_POINTS; ++i) {
    int32_t r = 0;
    for (int32_t b = 0; b < 9; ++b) r |= ((i >> b) & 1) << (8 - b);
    if (i < r) {
      int32_t t = out[i];
      out[i] = out[r];
      out[r] = t;
    }
  }
}
