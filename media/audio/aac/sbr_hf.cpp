// HF generation and adjustment. The inverse filter and the gain, noise and
// sinusoid paths run in single precision on the integer subband samples
// (rounded once per sample); the per-band coefficients (prediction
// coefficients, gains, limiter and boost) are quotients of 64-bit energy
// sums and are worked out in double precision, a few hundred per frame.
#include "media/audio/aac/sbr_hf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/sbr_tables.h"

namespace {

// Our subband samples are the standard's (of a 16-bit signal) times 256:
// the core's 14 fractional bits less the QMF's 1/64. Energies scale by 2^16.
constexpr double kEnergyScale = 65536.0;
constexpr double kMaxGain = 1e10;         // energy, +100 dB
constexpr double kMaxBoost = 2.51188643;  // energy, +4 dB: 0x2830AFD3 in Q28
// Limiter gains by bs_limiter_gains, energy (Q30 in the fixed tables:
// 0x20138CA7, 0x40000000, 0x7FB27DCE); 3 = no limit.
constexpr double kLimiterGain[3] = {0x20138CA7 / 1073741824.0, 1.0, 0x7FB27DCE / 1073741824.0};
// Amplitude limits (the largest values the fixed formats held): gains up
// to 2^30 / 2^24, noise and sinusoid levels up to 2^30 in sample units.
constexpr double kGainAmpMax = 1073741823.0 / 16777216.0;
constexpr double kLevelAmpMax = 1073741823.0;

inline float amp(double v, double max) { return (float)std::min(std::sqrt(v), max); }

// The noise table as floats (Q15 halves of each entry), followed by its
// first 64 entries again so that a row's run of entries is contiguous.
struct noise_table {
  float re[512 + 64], im[512 + 64];
};

const noise_table& noise_values() {
  static const noise_table t = [] {
    noise_table r{};
    for (int32_t i = 0; i < 512 + 64; i++) {
      const uint32_t v = ZL_noiseTab[i & 511];
      r.re[i] = (float)(int16_t)(v >> 16) / 32768.0f;
      r.im[i] = (float)(int16_t)(v & 0xFFFF) / 32768.0f;
    }
    return r;
  }();
  return t;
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

// Covariance sums of the low bands over the 40 rows, all bands at once
// (row by row, so the loops vectorise): lag-1 and energy over rows 1..38,
// lag-2 over rows 2..39.
struct low_band_sums {
  double lag1_re[64], lag1_im[64], lag2_re[64], lag2_im[64], energy[64];
};

AAC_HOT_LOOP void covariance_sums(const sbr_cplx (*rows)[64], int32_t bands, low_band_sums* __restrict s) {
  for (int32_t b = 0; b < bands; b++) s->lag1_re[b] = s->lag1_im[b] = s->lag2_re[b] = s->lag2_im[b] = s->energy[b] = 0;
  for (int32_t r = 1; r < SBR_ROWS - 1; r++) {
    const sbr_cplx* x0 = rows[r];
    const sbr_cplx* x1 = rows[r - 1];
    for (int32_t b = 0; b < bands; b++) {
      const double re = x0[b].re, im = x0[b].im, pre = x1[b].re, pim = x1[b].im;
      s->lag1_re[b] += re * pre + im * pim;
      s->lag1_im[b] += im * pre - re * pim;
      s->energy[b] += re * re + im * im;
    }
  }
  for (int32_t r = 2; r < SBR_ROWS; r++) {
    const sbr_cplx* x0 = rows[r];
    const sbr_cplx* x2 = rows[r - 2];
    for (int32_t b = 0; b < bands; b++) {
      const double re = x0[b].re, im = x0[b].im, pre = x2[b].re, pim = x2[b].im;
      s->lag2_re[b] += re * pre + im * pim;
      s->lag2_im[b] += im * pre - re * pim;
    }
  }
}

// Second-order prediction coefficients of one low band by the covariance
// method (38 products per sum), as Q29 values; zero when the prediction is
// unstable or the band is silent. The sums one row apart come from the
// running sums by removing their end terms.
void predict(const sbr_cplx (*rows)[64], const low_band_sums& s, int32_t band, int32_t a0[2], int32_t a1[2]) {
  auto x = [&](int32_t r) { return cplx_d{(double)rows[r][band].re, (double)rows[r][band].im}; };
  const cplx_d lag1{s.lag1_re[band], s.lag1_im[band]};
  const double energy = s.energy[band];
  const cplx_d last = mul_conj(x(SBR_ROWS - 1), x(SBR_ROWS - 2)), first = mul_conj(x(1), x(0));
  const cplx_d phi01{lag1.re - first.re + last.re, lag1.im - first.im + last.im};  // rows 2..39
  const cplx_d phi12 = lag1;                                                       // rows 1..38
  const cplx_d phi02{s.lag2_re[band], s.lag2_im[band]};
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

// One row of a patch: y[i] = x0 + b0 x1 + b1 x2 of source band i, with the
// per-band complex coefficients bw alpha0 and bw^2 alpha1, in single
// precision, rounded once. The sources lie below the crossover and the
// patch above it, so the row's reads and writes never overlap.
inline void inverse_filter_row(const sbr_cplx* __restrict x0, const sbr_cplx* __restrict x1,
                               const sbr_cplx* __restrict x2, sbr_cplx* __restrict y, int32_t n,
                               const float* __restrict b0re, const float* __restrict b0im, const float* __restrict b1re,
                               const float* __restrict b1im) {
  for (int32_t i = 0; i < n; i++) {
    const float re = (float)x0[i].re + b0re[i] * (float)x1[i].re - b0im[i] * (float)x1[i].im +
                     b1re[i] * (float)x2[i].re - b1im[i] * (float)x2[i].im;
    const float im = (float)x0[i].im + b0re[i] * (float)x1[i].im + b0im[i] * (float)x1[i].re +
                     b1re[i] * (float)x2[i].im + b1im[i] * (float)x2[i].re;
    y[i] = {sbr_round32(re), sbr_round32(im)};
  }
}

// One patch over rows [r0, r1): bands src.. into bands dst.. of each row.
AAC_HOT_LOOP void inverse_filter(sbr_cplx (*rows)[64], int32_t r0, int32_t r1, int32_t dst, int32_t src, int32_t n,
                                 const float* b0re, const float* b0im, const float* b1re, const float* b1im) {
  for (int32_t r = r0; r < r1; r++)
    inverse_filter_row(rows[r] + src, rows[r - 1] + src, rows[r - 2] + src, rows[r] + dst, n, b0re, b0im, b1re, b1im);
}

// Energy of each band over rows [r0, r1), samples shifted right by 5
// before squaring.
AAC_HOT_LOOP void band_energies(const sbr_cplx (*rows)[64], int32_t r0, int32_t r1, int32_t k0, int32_t n,
                                int64_t* __restrict out) {
  for (int32_t m = 0; m < n; m++) out[m] = 0;
  for (int32_t r = r0; r < r1; r++) {
    const sbr_cplx* x = rows[r] + k0;
    for (int32_t m = 0; m < n; m++) {
      const int64_t re = x[m].re >> 5, im = x[m].im >> 5;
      out[m] += re * re + im * im;
    }
  }
}

// Gains and noise levels smoothed over the last five rows (newest first).
AAC_HOT_LOOP void smooth(const float* const* gh, const float* const* qh, int32_t n, float* __restrict g,
                         float* __restrict q) {
  float w[5];
  for (int32_t j = 0; j < 5; j++) w[j] = (float)ZL_smoothTab[j] / 32768.0f;
  for (int32_t m = 0; m < n; m++) {
    float gs = 0, qs = 0;
    for (int32_t j = 0; j < 5; j++) {
      gs += gh[j][m] * w[j];
      qs += qh[j][m] * w[j];
    }
    g[m] = gs;
    q[m] = qs;
  }
}

// One row of the high band: gain, then noise from the table (band m takes
// entry noise_index + m + 1) or the sinusoid, rounded once.
AAC_HOT_LOOP void apply_gains(sbr_cplx* __restrict y, int32_t n, const float* __restrict g, const float* __restrict q,
                              const float* __restrict s_re, const float* __restrict s_im,
                              const float* __restrict noise_re, const float* __restrict noise_im) {
  for (int32_t m = 0; m < n; m++) {
    const float re = (float)y[m].re * g[m] + q[m] * noise_re[m] + s_re[m];
    const float im = (float)y[m].im * g[m] + q[m] * noise_im[m] + s_im[m];
    y[m] = {sbr_round32(re), sbr_round32(im)};
  }
}

}  // namespace

void sbr_hf_generate(sbr_cplx (*rows)[64], const sbr_grid* g, const sbr_freq_tables* t, sbr_channel* c) {
  chirp_factors(t, c);
  const int32_t first = g->tE[0] + SBR_GRID_ROW0;
  const int32_t end = std::min<int32_t>(g->tE[g->L_E] + SBR_GRID_ROW0, SBR_ROWS);
  // The patches' source bands lie below k_x; their sums are taken once.
  int32_t sources = 0;
  for (int32_t p = 0; p < t->num_patches; p++) sources = std::max(sources, t->patch_start[p] + t->patch_bands[p]);
  sources = std::min(sources, 64);
  low_band_sums sums;
  covariance_sums(rows, sources, &sums);
  int32_t a0[64][2], a1[64][2];
  bool predicted[64] = {};

  int32_t k = t->k_x, nb = 0;
  for (int32_t p = 0; p < t->num_patches && k < 64; p++) {
    const int32_t n = std::min<int32_t>(t->patch_bands[p], 64 - k);
    const int32_t src0 = t->patch_start[p];
    float b0re[64], b0im[64], b1re[64], b1im[64];
    for (int32_t i = 0; i < n; i++) {
      const int32_t src = src0 + i;
      while (nb + 1 < t->N_Q && t->f_noise[nb + 1] <= k + i) nb++;
      const int64_t bw = c->chirp[nb];
      if (bw == 0) {
        // Plain copy: zero coefficients leave x0 as it is.
        b0re[i] = b0im[i] = b1re[i] = b1im[i] = 0;
        continue;
      }
      if (!predicted[src]) {
        predict(rows, sums, src, a0[src], a1[src]);
        predicted[src] = true;
      }
      // bw * alpha0 and bw^2 * alpha1 from the Q29 coefficients and the Q31 chirp.
      const double scale = 1.0 / 1152921504606846976.0;  // 2^-60
      const double bw2 = (double)((bw * bw) >> 31);
      b0re[i] = (float)((double)a0[src][0] * (double)bw * scale),
      b0im[i] = (float)((double)a0[src][1] * (double)bw * scale);
      b1re[i] = (float)((double)a1[src][0] * bw2 * scale), b1im[i] = (float)((double)a1[src][1] * bw2 * scale);
    }
    inverse_filter(rows, first, end, k, src0, n, b0re, b0im, b1re, b1im);
    k += n;
  }
}

AAC_HOT_LOOP void sbr_hf_adjust(sbr_cplx (*rows)[64], const sbr_header* h, const sbr_grid* g, const sbr_freq_tables* t,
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

    // The envelope band of each QMF band of the high band.
    uint8_t band_of[SBR_MAX_BANDS];
    for (int32_t m = 0, j = 0; m < M; m++) {
      while (j + 1 < nf && f[j + 1] <= kx + m) j++;
      band_of[m] = (uint8_t)j;
    }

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
      if (sine[m]) sine_band[band_of[m]] = 1;
    if (l == L_E - 1)
      for (int32_t m = 0; m < M; m++) c->harmonic[kx + m] = sine[m];

    // Estimated energy of the generated band, per QMF band or averaged over
    // each envelope band; samples shifted right by 5 before squaring.
    double e_curr[SBR_MAX_BANDS];
    const int32_t nrows = r1 - r0;
    int64_t sq[64];
    band_energies(rows, r0, r1, kx, M, sq);
    auto band_energy = [&](int32_t k) { return k >= kx && k < kx + M ? (double)sq[k - kx] * 1024.0 : 0.0; };
    if (h->bs_interpol_freq) {
      const double per_row = 1.0 / nrows;
      for (int32_t m = 0; m < M; m++) e_curr[m] = band_energy(kx + m) * per_row;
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
    // Per noise band: the noise share q / (1 + q) and the signal share 1 / (1 + q).
    double q_share[5], s_share[5];
    for (int32_t i = 0; i < 5; i++) {
      const double q = e->noise[ech][lq][i] / 16777216.0;
      s_share[i] = 1 / (1 + q);
      q_share[i] = q * s_share[i];
    }
    int32_t nb = 0;
    for (int32_t lim = 0; lim < t->N_limiter; lim++) {
      const int32_t m0 = t->f_limiter[lim], m1 = std::min<int32_t>(t->f_limiter[lim + 1], M);
      double sum_orig = 0, sum_curr = 0;
      double e_orig[SBR_MAX_BANDS];
      for (int32_t m = m0; m < m1; m++) {
        e_orig[m] = e->env_mant[ech][l][band_of[m]] * env_unit;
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
        const double eo = e_orig[m];
        noise[m] = eo * q_share[nb];
        sinus[m] = sine[m] ? eo * s_share[nb] : 0;
        const bool in_sine_band = sine_band[band_of[m]];
        double num = in_sine_band ? noise[m] : (transient ? eo : eo * s_share[nb]);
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

    // Amplitudes: gains, noise and sinusoid levels in sample units.
    float g_amp[SBR_MAX_BANDS], q_amp[SBR_MAX_BANDS], s_amp[SBR_MAX_BANDS];
    for (int32_t m = 0; m < M; m++) {
      g_amp[m] = amp(gain[m], kGainAmpMax);
      q_amp[m] = amp(noise[m], kLevelAmpMax);
      s_amp[m] = amp(sinus[m], kLevelAmpMax);
    }
    if (l == 0 && c->reset) {
      for (int32_t j = 0; j < 5; j++) {
        std::memcpy(c->gain_hist[j], g_amp, sizeof g_amp);
        std::memcpy(c->noise_hist[j], q_amp, sizeof q_amp);
      }
      c->noise_index = 0;
    }

    // Noise only where no sinusoid is, and not in a transient envelope.
    float q_keep[SBR_MAX_BANDS];
    for (int32_t m = 0; m < M; m++) q_keep[m] = s_amp[m] == 0 && !transient ? 1.0f : 0.0f;
    const noise_table& nt = noise_values();
    for (int32_t r = r0; r < r1; r++) {
      c->hist_pos = (c->hist_pos + 1) % 5;
      std::memcpy(c->gain_hist[c->hist_pos], g_amp, sizeof g_amp);
      std::memcpy(c->noise_hist[c->hist_pos], q_amp, sizeof q_amp);
      float g_row[SBR_MAX_BANDS], q_row[SBR_MAX_BANDS];
      if (h_SL && !transient) {
        const float* gh[5];
        const float* qh[5];
        for (int32_t j = 0; j < 5; j++) {
          gh[j] = c->gain_hist[(c->hist_pos + 5 - j) % 5];
          qh[j] = c->noise_hist[(c->hist_pos + 5 - j) % 5];
        }
        smooth(gh, qh, M, g_row, q_row);
      } else {
        std::memcpy(g_row, g_amp, sizeof g_row);
        std::memcpy(q_row, q_amp, sizeof q_row);
      }
      // The sinusoid's phase turns by a quarter per row; odd bands see the
      // imaginary part mirrored.
      const int32_t phase = c->sine_index;
      float s_re[SBR_MAX_BANDS], s_im[SBR_MAX_BANDS];
      for (int32_t m = 0; m < M; m++) {
        const float odd = ((kx + m) & 1) ? -1.0f : 1.0f;
        s_re[m] = phase == 0 ? s_amp[m] : phase == 2 ? -s_amp[m] : 0.0f;
        s_im[m] = phase == 1 ? s_amp[m] * odd : phase == 3 ? -s_amp[m] * odd : 0.0f;
        q_row[m] *= q_keep[m];
      }
      const int32_t first = c->noise_index + 1;  // 1..512: the run of M entries stays inside the table
      apply_gains(rows[r] + kx, M, g_row, q_row, s_re, s_im, nt.re + first, nt.im + first);
      c->noise_index = (c->noise_index + M) & 511;
      c->sine_index = (phase + 1) & 3;
    }
  }

  for (int32_t k = 0; k < 64; k++)
    if (k < kx || k >= kx + M) c->harmonic[k] = 0;
  c->prev_transient = (int8_t)(l_A == L_E ? 0 : -1);
}
