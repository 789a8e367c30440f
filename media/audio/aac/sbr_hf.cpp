// HF generation and adjustment. The signal paths (inverse filter, gain,
// noise and sinusoid) run on the integer subband samples; the per-band
// coefficients (prediction coefficients, gains, limiter and boost) are
// quotients of 64-bit energy sums and are worked out in double precision,
// a few hundred per frame, then rounded to the fixed formats below.
#include "media/audio/aac/sbr_hf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/audio/aac/sbr_tables.h"

namespace {

// Our subband samples are the standard's (of a 16-bit signal) times 256:
// the core's 14 fractional bits less the QMF's 1/64. Energies scale by 2^16.
constexpr double kEnergyScale = 65536.0;
constexpr double kMaxGain = 1e10;       // energy, +100 dB
constexpr double kMaxBoost = 2.51188643;  // energy, +4 dB: 0x2830AFD3 in Q28
// Limiter gains by bs_limiter_gains, energy (Q30 in the fixed tables:
// 0x20138CA7, 0x40000000, 0x7FB27DCE); 3 = no limit.
constexpr double kLimiterGain[3] = {0x20138CA7 / 1073741824.0, 1.0, 0x7FB27DCE / 1073741824.0};
constexpr int32_t kGainOne = 1 << 24;  // gains in Q24
constexpr int32_t kAmpMax = 0x3FFFFFFF;

inline int32_t sat32(int64_t v) { return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

inline int32_t amp(double v, double one) {
  double a = std::sqrt(v) * one + 0.5;
  return a >= kAmpMax ? kAmpMax : (int32_t)a;
}

// Chirp factor of each noise band from the previous and current
// inverse-filtering modes, smoothed against the previous frame's.
void chirp_factors(const sbr_freq_tables* t, sbr_channel* c) {
  for (int32_t i = 0; i < t->N_Q && i < 5; i++) {
    int64_t nb = newBWTab[c->prev_invf[i] & 3][c->invf[i] & 3];
    int64_t prev = c->chirp[i];
    int64_t bw = nb < prev ? (nb * 0x6000 + prev * 0x2000) >> 15 : (nb * 0x7400 + prev * 0x0C00) >> 15;
    if (bw < 0x2000000) bw = 0;
    if (bw > 0x7F800000) bw = 0x7F800000;
    c->chirp[i] = (int32_t)bw;
  }
}

struct cplx_d {
  double re, im;
};

inline cplx_d mul(cplx_d a, cplx_d b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline cplx_d mul_conj(cplx_d a, cplx_d b) { return {a.re * b.re + a.im * b.im, a.im * b.re - a.re * b.im}; }

// Second-order prediction coefficients of one low band by the covariance
// method over the 40 rows (38 products per sum), as Q29 values; zero when
// the prediction is unstable or the band is silent.
void predict(sbr_cplx (*rows)[64], int32_t band, int32_t a0[2], int32_t a1[2]) {
  auto x = [&](int32_t r) { return cplx_d{(double)rows[r][band].re, (double)rows[r][band].im}; };
  // Lag-1, lag-2 and energy sums; the variants one row apart come from one
  // running sum by removing its end terms.
  cplx_d lag1{0, 0}, lag2{0, 0};
  double energy = 0;
  for (int32_t r = 1; r < SBR_ROWS - 1; r++) {
    cplx_d p = mul_conj(x(r), x(r - 1));
    lag1.re += p.re, lag1.im += p.im;
    energy += x(r).re * x(r).re + x(r).im * x(r).im;
  }
  for (int32_t r = 2; r < SBR_ROWS; r++) {
    cplx_d p = mul_conj(x(r), x(r - 2));
    lag2.re += p.re, lag2.im += p.im;
  }
  const cplx_d last = mul_conj(x(SBR_ROWS - 1), x(SBR_ROWS - 2)), first = mul_conj(x(1), x(0));
  const cplx_d phi01{lag1.re - first.re + last.re, lag1.im - first.im + last.im};  // rows 2..39
  const cplx_d phi12 = lag1;                                                       // rows 1..38
  const cplx_d phi02 = lag2;
  const double phi11 = energy;
  const double e0 = x(0).re * x(0).re + x(0).im * x(0).im;
  const double e38 = x(SBR_ROWS - 2).re * x(SBR_ROWS - 2).re + x(SBR_ROWS - 2).im * x(SBR_ROWS - 2).im;
  const double phi22 = energy - e38 + e0;  // rows 0..37

  cplx_d al0{0, 0}, al1{0, 0};
  const double d = phi22 * phi11 - (phi12.re * phi12.re + phi12.im * phi12.im) / (1.0 + 1e-6);
  if (d > 0) {
    cplx_d n = mul(phi01, phi12);
    al1 = {(n.re - phi02.re * phi11) / d, (n.im - phi02.im * phi11) / d};
    if (std::fabs(al1.re) >= 4 || std::fabs(al1.im) >= 4) al1 = {0, 0};
  }
  if (phi11 > 0) {
    cplx_d c = mul_conj(al1, phi12);
    al0 = {-(phi01.re + c.re) / phi11, -(phi01.im + c.im) / phi11};
    if (std::fabs(al0.re) >= 4 || std::fabs(al0.im) >= 4) al0 = al1 = {0, 0};
  }
  if (al0.re * al0.re + al0.im * al0.im >= 16 || al1.re * al1.re + al1.im * al1.im >= 16) al0 = al1 = {0, 0};
  const double q29 = 536870912.0;
  a0[0] = (int32_t)std::lround(al0.re * q29), a0[1] = (int32_t)std::lround(al0.im * q29);
  a1[0] = (int32_t)std::lround(al1.re * q29), a1[1] = (int32_t)std::lround(al1.im * q29);
}

inline int32_t env_band_of(const uint8_t* f, int32_t n, int32_t k) {
  int32_t j = 0;
  while (j + 1 < n && f[j + 1] <= k) j++;
  return j;
}

}  // namespace

void sbr_hf_generate(sbr_cplx (*rows)[64], const sbr_grid* g, const sbr_freq_tables* t, sbr_channel* c) {
  chirp_factors(t, c);
  const int32_t first = g->tE[0] + SBR_GRID_ROW0;
  const int32_t end = std::min<int32_t>(g->tE[g->L_E] + SBR_GRID_ROW0, SBR_ROWS);
  int32_t k = t->k_x, nb = 0;
  for (int32_t p = 0; p < t->num_patches; p++) {
    for (int32_t i = 0; i < t->patch_bands[p] && k < 64; i++, k++) {
      const int32_t src = t->patch_start[p] + i;
      while (nb + 1 < t->N_Q && t->f_noise[nb + 1] <= k) nb++;
      const int64_t bw = c->chirp[nb];
      if (bw == 0) {
        for (int32_t r = first; r < end; r++) rows[r][k] = rows[r][src];
        continue;
      }
      int32_t a0[2], a1[2];
      predict(rows, src, a0, a1);
      // bw * alpha0 and bw^2 * alpha1, Q29.
      const int64_t bw2 = (bw * bw) >> 31;
      const int64_t b0re = (a0[0] * bw) >> 31, b0im = (a0[1] * bw) >> 31;
      const int64_t b1re = (a1[0] * bw2) >> 31, b1im = (a1[1] * bw2) >> 31;
      for (int32_t r = first; r < end; r++) {
        const sbr_cplx x0 = rows[r][src], x1 = rows[r - 1][src], x2 = rows[r - 2][src];
        // Each product fits 62 bits; shifted one by one, their sum cannot overflow.
        int64_t re = (int64_t)x0.re + ((b0re * x1.re) >> 29) - ((b0im * x1.im) >> 29) + ((b1re * x2.re) >> 29) -
                     ((b1im * x2.im) >> 29);
        int64_t im = (int64_t)x0.im + ((b0re * x1.im) >> 29) + ((b0im * x1.re) >> 29) + ((b1re * x2.im) >> 29) +
                     ((b1im * x2.re) >> 29);
        rows[r][k] = {sat32(re), sat32(im)};
      }
    }
  }
}

void sbr_hf_adjust(sbr_cplx (*rows)[64], const sbr_header* h, const sbr_grid* g, const sbr_freq_tables* t,
                   sbr_channel* c, const sbr_element_data* e, int32_t ech) {
  const int32_t kx = t->k_x, M = std::min<int32_t>(t->M, SBR_MAX_BANDS);
  const int32_t L_E = g->L_E;
  int32_t l_A = -1;
  if ((g->frame_class == 1 || g->frame_class == 3) && g->pointer > 0) l_A = L_E + 1 - g->pointer;
  if (g->frame_class == 2 && g->pointer > 1) l_A = g->pointer - 1;
  const int32_t h_SL = h->bs_smoothing_mode ? 0 : 4;

  // Sinusoids of the previous frame decide which envelopes before the
  // transient carry them.
  uint8_t prev_harmonic[64];
  std::memcpy(prev_harmonic, c->harmonic, sizeof prev_harmonic);

  for (int32_t l = 0; l < L_E; l++) {
    const int32_t r0 = g->tE[l] + SBR_GRID_ROW0;
    const int32_t r1 = std::min<int32_t>(g->tE[l + 1] + SBR_GRID_ROW0, SBR_ROWS);
    if (r1 <= r0) continue;
    const bool transient = l == l_A || l == c->prev_transient;
    const uint8_t* f = g->r[l] ? t->f_high : t->f_low;
    const int32_t nf = g->r[l] ? t->N_high : t->N_low;
    const int32_t lq = g->L_Q == 2 && g->tE[l] >= g->tQ[1] ? 1 : 0;

    // Sinusoid per QMF band, and per envelope band whether one lies in it.
    uint8_t sine[SBR_MAX_BANDS] = {};
    for (int32_t i = 0; i < t->N_high; i++) {
      if (!c->add_harmonic_flag || !c->add_harmonic[i]) continue;
      const int32_t mid = (t->f_high[i] + t->f_high[i + 1]) / 2;
      if (mid - kx < 0 || mid - kx >= M) continue;
      if (l >= l_A || prev_harmonic[mid]) sine[mid - kx] = 1;
    }
    uint8_t sine_band[SBR_MAX_BANDS] = {};
    for (int32_t m = 0; m < M; m++)
      if (sine[m]) sine_band[env_band_of(f, nf, kx + m)] = 1;
    if (l == L_E - 1)
      for (int32_t m = 0; m < M; m++) c->harmonic[kx + m] = sine[m];

    // Estimated energy of the generated band, per QMF band or averaged over
    // each envelope band; samples shifted right by 5 before squaring.
    double e_curr[SBR_MAX_BANDS];
    const int32_t nrows = r1 - r0;
    auto band_energy = [&](int32_t k) {
      int64_t s = 0;
      for (int32_t r = r0; r < r1; r++) {
        int64_t re = rows[r][k].re >> 5, im = rows[r][k].im >> 5;
        s += re * re + im * im;
      }
      return (double)s * 1024.0;
    };
    if (h->bs_interpol_freq) {
      for (int32_t m = 0; m < M; m++) e_curr[m] = band_energy(kx + m) / nrows;
    } else {
      for (int32_t j = 0; j < nf; j++) {
        double s = 0;
        for (int32_t k = f[j]; k < f[j + 1]; k++) s += band_energy(k);
        const int32_t w = f[j + 1] - f[j];
        for (int32_t k = f[j]; k < f[j + 1]; k++)
          if (k - kx >= 0 && k - kx < M) e_curr[k - kx] = w > 0 ? s / ((double)nrows * w) : 0;
      }
    }

    // Gains, noise and sinusoid levels per limiter band, energies.
    double gain[SBR_MAX_BANDS], noise[SBR_MAX_BANDS], sinus[SBR_MAX_BANDS];
    const double env_unit = std::ldexp(kEnergyScale, e->env_exp[ech][l] - 29);
    int32_t nb = 0;
    for (int32_t lim = 0; lim < t->N_limiter; lim++) {
      const int32_t m0 = t->f_limiter[lim], m1 = std::min<int32_t>(t->f_limiter[lim + 1], M);
      double sum_orig = 0, sum_curr = 0;
      double e_orig[SBR_MAX_BANDS];
      for (int32_t m = m0; m < m1; m++) {
        e_orig[m] = e->env_mant[ech][l][env_band_of(f, nf, kx + m)] * env_unit;
        sum_orig += e_orig[m];
        sum_curr += e_curr[m];
      }
      double g_max;
      if (h->bs_limiter_gains >= 3 || (sum_curr == 0 && sum_orig != 0)) {
        g_max = kMaxGain;
      } else if (sum_orig == 0) {
        g_max = sum_curr == 0 ? kLimiterGain[h->bs_limiter_gains] : 0;
      } else {
        g_max = std::min(kMaxGain, kLimiterGain[h->bs_limiter_gains] * sum_orig / sum_curr);
      }
      double sum_gain = 0, sum_sine = 0, sum_noise = 0;
      for (int32_t m = m0; m < m1; m++) {
        while (nb + 1 < t->N_Q && t->f_noise[nb + 1] <= kx + m) nb++;
        const double q = e->noise[ech][lq][nb] / 16777216.0;
        const double eo = e_orig[m];
        noise[m] = eo * q / (1 + q);
        sinus[m] = sine[m] ? eo / (1 + q) : 0;
        const bool in_sine_band = sine_band[env_band_of(f, nf, kx + m)];
        double num = in_sine_band ? eo * q / (1 + q) : (transient ? eo : eo / (1 + q));
        double gm = e_curr[m] > 0 ? num / e_curr[m] : num;
        if (gm > g_max) {
          noise[m] = gm > 0 ? noise[m] * g_max / gm : 0;
          gm = g_max;
        }
        gain[m] = gm;
        sum_gain += gm * e_curr[m];
        sum_sine += sinus[m];
        if (!sine[m] && !transient) sum_noise += noise[m];
      }
      const double den = sum_gain + sum_sine + sum_noise;
      double boost = sum_orig == 0 ? (den <= 0 ? 1.0 : 0.0) : (den <= 0 ? kMaxBoost : sum_orig / den);
      boost = std::min(boost, kMaxBoost);
      for (int32_t m = m0; m < m1; m++) {
        gain[m] *= boost;
        noise[m] *= boost;
        sinus[m] *= boost;
      }
    }

    // Amplitudes: gains in Q24, noise and sinusoid levels in sample units.
    int32_t g_amp[SBR_MAX_BANDS], q_amp[SBR_MAX_BANDS], s_amp[SBR_MAX_BANDS];
    for (int32_t m = 0; m < M; m++) {
      g_amp[m] = amp(gain[m], kGainOne);
      q_amp[m] = amp(noise[m], 1.0);
      s_amp[m] = amp(sinus[m], 1.0);
    }
    if (l == 0 && c->reset) {
      for (int32_t j = 0; j < 5; j++) {
        std::memcpy(c->gain_hist[j], g_amp, sizeof g_amp);
        std::memcpy(c->noise_hist[j], q_amp, sizeof q_amp);
      }
      c->noise_index = 0;
    }

    for (int32_t r = r0; r < r1; r++) {
      c->hist_pos = (c->hist_pos + 1) % 5;
      std::memcpy(c->gain_hist[c->hist_pos], g_amp, sizeof g_amp);
      std::memcpy(c->noise_hist[c->hist_pos], q_amp, sizeof q_amp);
      int32_t g_row[SBR_MAX_BANDS], q_row[SBR_MAX_BANDS];
      if (h_SL && !transient) {
        for (int32_t m = 0; m < M; m++) {
          int64_t gs = 0, qs = 0;
          for (int32_t j = 0; j < 5; j++) {
            const int32_t at = (c->hist_pos + 5 - j) % 5;
            gs += (int64_t)c->gain_hist[at][m] * ZL_smoothTab[j];
            qs += (int64_t)c->noise_hist[at][m] * ZL_smoothTab[j];
          }
          g_row[m] = (int32_t)(gs >> 15);
          q_row[m] = (int32_t)(qs >> 15);
        }
      } else {
        std::memcpy(g_row, g_amp, sizeof g_row);
        std::memcpy(q_row, q_amp, sizeof q_row);
      }
      const int32_t phase = c->sine_index;
      for (int32_t m = 0; m < M; m++) {
        const int32_t k = kx + m;
        sbr_cplx& y = rows[r][k];
        int64_t re = ((int64_t)y.re * g_row[m]) >> 24;
        int64_t im = ((int64_t)y.im * g_row[m]) >> 24;
        c->noise_index = (c->noise_index + 1) & 511;
        if (s_amp[m]) {
          const int64_t s = s_amp[m];
          const int64_t odd = (k & 1) ? -1 : 1;
          switch (phase) {
            case 0: re += s; break;
            case 1: im += s * odd; break;
            case 2: re -= s; break;
            default: im -= s * odd; break;
          }
        } else if (!transient && q_row[m]) {
          const uint32_t v = ZL_noiseTab[c->noise_index];
          re += ((int64_t)q_row[m] * (int16_t)(v >> 16)) >> 15;
          im += ((int64_t)q_row[m] * (int16_t)(v & 0xFFFF)) >> 15;
        }
        y = {sat32(re), sat32(im)};
      }
      c->sine_index = (phase + 1) & 3;
    }
  }

  for (int32_t k = 0; k < 64; k++)
    if (k < kx || k >= kx + M) c->harmonic[k] = 0;
  c->prev_transient = (int8_t)(l_A == L_E ? 0 : -1);
}
