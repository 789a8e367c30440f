// Parametric stereo: ps_data parse, parameter decoding, envelope mixing
// coefficients and the per-slot hybrid analysis, decorrelation, mixing and
// hybrid synthesis.
#include "media/audio/aac/ps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/ps_tables.h"

namespace {

constexpr int32_t kParBands[3] = {10, 20, 34};
constexpr int32_t kFixedEnvelopes[4] = {0, 1, 2, 4};

int32_t tree_decode(aac_bits* b, const uint16_t* tree) {
  int32_t node = 0;
  for (;;) {
    const uint16_t n = tree[node];
    const int32_t child = aac_bits_read(b, 1) ? (n & 0xFF) : (n >> 8);
    if (child & 0x80) return child - 0xC0;
    node = child;
  }
}

}  // namespace

int32_t ps_parse(ps_params* p, aac_bits* b, int32_t bits) {
  const int32_t start = b->pos;
  if (aac_bits_read(b, 1)) {  // enable_ps_header
    const int32_t enable_iid = (int32_t)aac_bits_read(b, 1);
    const int32_t iid_mode = enable_iid ? (int32_t)aac_bits_read(b, 3) : p->iid_mode + 3 * p->fine_iid;
    const int32_t enable_icc = (int32_t)aac_bits_read(b, 1);
    const int32_t icc_mode = enable_icc ? (int32_t)aac_bits_read(b, 3) : p->icc_mode;
    const int32_t enable_ext = (int32_t)aac_bits_read(b, 1);
    if (iid_mode > 5 || icc_mode > 5) {
      // Reserved modes: nothing of this element is usable; the frame
      // repeats the previous parameters under the previous header.
      p->data_available = 0;
      const int32_t used = b->pos - start;
      if (bits > used) aac_bits_skip(b, bits - used);
      return std::max(bits, used);
    }
    p->enable_iid = enable_iid;
    p->enable_icc = enable_icc;
    p->enable_ext = enable_ext;
    p->fine_iid = iid_mode > 2;
    p->iid_mode = iid_mode % 3;
    p->icc_mode = icc_mode % 3;  // the second mixing procedure is not used
  }
  p->frame_class = (int32_t)aac_bits_read(b, 1);
  const int32_t idx = (int32_t)aac_bits_read(b, 2);
  p->num_env = p->frame_class ? idx + 1 : kFixedEnvelopes[idx];
  if (p->frame_class)
    for (int32_t e = 1; e <= p->num_env; e++) p->border[e] = (int32_t)aac_bits_read(b, 5) + 1;
  if (p->enable_iid) {
    const int32_t n = kParBands[p->iid_mode];
    for (int32_t e = 0; e < p->num_env; e++) {
      p->iid_dt[e] = (uint8_t)aac_bits_read(b, 1);
      const uint16_t* tree = p->fine_iid ? (p->iid_dt[e] ? aBookPsIidFineTimeDecode : aBookPsIidFineFreqDecode)
                                         : (p->iid_dt[e] ? aBookPsIidTimeDecode : aBookPsIidFreqDecode);
      for (int32_t k = 0; k < n; k++) p->iid[e][k] = (int8_t)tree_decode(b, tree);
    }
  }
  if (p->enable_icc) {
    const int32_t n = kParBands[p->icc_mode];
    for (int32_t e = 0; e < p->num_env; e++) {
      p->icc_dt[e] = (uint8_t)aac_bits_read(b, 1);
      const uint16_t* tree = p->icc_dt[e] ? aBookPsIccTimeDecode : aBookPsIccFreqDecode;
      for (int32_t k = 0; k < n; k++) p->icc[e][k] = (int8_t)tree_decode(b, tree);
    }
  }
  if (p->enable_ext) {
    int32_t cnt = (int32_t)aac_bits_read(b, 4);
    if (cnt == 15) cnt += (int32_t)aac_bits_read(b, 8);
    aac_bits_skip(b, 8 * cnt);  // the phase extension is not used
  }
  p->data_available = 1;
  return b->pos - start;
}

namespace {

// A 20-band row at another resolution (for time differences across a mode
// change).
void from20(const int8_t* row20, int32_t n, int8_t* out) {
  for (int32_t k = 0; k < n; k++) {
    if (n == 10) {
      out[k] = row20[2 * k];
    } else if (n == 20) {
      out[k] = row20[k];
    } else {
      const int8_t* m = &ZL_psMap20To34[9 * k];
      int32_t sum = 0;
      for (int32_t j = 0; j < 4; j++) sum += m[2 * j + 1] * row20[m[2 * j]];
      out[k] = (int8_t)(sum / m[8]);
    }
  }
}

void to20(const int8_t* row, int32_t n, int8_t* out) {
  for (int32_t k = 0; k < PS_BINS; k++) {
    if (n == 10) {
      out[k] = row[k / 2];
    } else if (n == 20) {
      out[k] = row[k];
    } else {
      const int8_t* m = &ZL_psMap34To20[9 * k];
      int32_t sum = 0;
      for (int32_t j = 0; j < 4; j++) sum += m[2 * j + 1] * row[m[2 * j]];
      out[k] = (int8_t)(sum / m[8]);
    }
  }
}

// Absolute values of one parameter over the frame's envelopes.
void decode_rows(int32_t enabled, int32_t n, int32_t num_env, const uint8_t* dt, const int8_t (*delta)[34], int32_t lo,
                 int32_t hi, int8_t* prev, int32_t* prev_n, int8_t* prev20, int8_t (*rows)[PS_BINS]) {
  int8_t ref[34] = {};
  if (enabled) {
    if (*prev_n == n)
      std::memcpy(ref, prev, sizeof ref);
    else
      from20(prev20, n, ref);
  }
  int8_t cur[34] = {};
  for (int32_t e = 0; e < num_env; e++) {
    if (enabled) {
      for (int32_t k = 0; k < n; k++) {
        int32_t v = dt[e] ? ref[k] + delta[e][k] : (k ? cur[k - 1] : 0) + delta[e][k];
        cur[k] = (int8_t)std::clamp(v, lo, hi);
      }
      std::memcpy(ref, cur, sizeof ref);
      to20(cur, n, rows[e]);
    } else {
      std::memset(rows[e], 0, PS_BINS);
    }
  }
  if (num_env > 0) {
    std::memcpy(prev, cur, 34);
    *prev_n = enabled ? n : 0;
    std::memcpy(prev20, rows[num_env - 1], PS_BINS);
  }
}

}  // namespace

void ps_decode_params(ps_params* p, int32_t slots) {
  if (!p->data_available || p->num_env == 0) {
    // Nothing new: the previous frame's last parameters over the whole frame.
    p->env_count = 1;
    p->env_border[0] = 0;
    p->env_border[1] = slots;
    for (int32_t k = 0; k < PS_BINS; k++) {
      p->env_iid[0][k] = p->enable_iid ? p->prev_iid20[k] : 0;
      p->env_icc[0][k] = p->enable_icc ? p->prev_icc20[k] : 0;
    }
    p->data_available = 0;
    return;
  }
  const int32_t ne = p->num_env;
  const int32_t fine = p->fine_iid ? 15 : 7;
  decode_rows(p->enable_iid, kParBands[p->iid_mode], ne, p->iid_dt, p->iid, -fine, fine, p->prev_iid, &p->prev_iid_n,
              p->prev_iid20, p->env_iid);
  decode_rows(p->enable_icc, kParBands[p->icc_mode], ne, p->icc_dt, p->icc, 0, 7, p->prev_icc, &p->prev_icc_n,
              p->prev_icc20, p->env_icc);
  p->env_count = ne;
  p->env_border[0] = 0;
  if (p->frame_class == 0) {
    for (int32_t e = 1; e <= ne; e++) p->env_border[e] = e * slots / ne;
  } else {
    for (int32_t e = 1; e <= ne; e++) p->env_border[e] = std::min(p->border[e], slots);
    if (p->env_border[ne] < slots) {
      std::memcpy(p->env_iid[ne], p->env_iid[ne - 1], PS_BINS);
      std::memcpy(p->env_icc[ne], p->env_icc[ne - 1], PS_BINS);
      p->env_count = ne + 1;
      p->env_border[ne + 1] = slots;
    }
    // Inner borders rise strictly and leave at least one slot for each
    // later envelope.
    const int32_t n = p->env_count;
    for (int32_t e = 1; e < n; e++) {
      p->env_border[e] = std::min(p->env_border[e], slots - (n - e));
      if (p->env_border[e] <= p->env_border[e - 1]) p->env_border[e] = p->env_border[e - 1] + 1;
    }
    p->env_border[n] = slots;
  }
  p->data_available = 0;
}

namespace {

inline int32_t sat32(int64_t v) { return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

// sin and cos (Q15) of an angle in steps of pi/1024.
int32_t sin_steps(int32_t i) {
  i &= 2047;
  const int32_t sign = i >= 1024 ? -1 : 1;
  i &= 1023;
  return sign * trigData[i <= 512 ? i : 1024 - i];
}
int32_t cos_steps(int32_t i) { return sin_steps(i + 512); }

// QMF band borders of the groups above the hybrid part (groups 10..21).
constexpr int32_t kGroupBorders[13] = {3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 64};
// Parameter bin of each hybrid band and of QMF bands 3..22.
constexpr int8_t kAllpassBin[30] = {0,  1,  2,  3,  1,  0,  5,  4,  6,  7,  8,  9,  10, 11, 12,
                                    13, 14, 14, 15, 15, 15, 16, 16, 16, 16, 17, 17, 17, 17, 17};
// Bins 14..19 sum the power of QMF bands [kPowerBorders[i], kPowerBorders[i+1]).
constexpr int32_t kPowerBorders[7] = {9, 11, 14, 18, 23, 35, 64};

}  // namespace

void ps_init(ps_state* s) {
  std::memset(s, 0, sizeof *s);
  for (auto& h : s->h_last) {
    h[0] = h[1] = 1 << 30;
    h[2] = h[3] = 0;
  }
}

void ps_envelope(ps_state* s, const ps_params* p, int32_t e, int32_t usb) {
  usb = std::clamp(usb, 3, 64);
  if (e == 0) {
    if (usb > s->usb && s->usb != 0) {
      // Bands that come into use start from silence, not from what they
      // held when they were last used.
      for (int32_t k = std::max(s->usb, 3); k < usb; k++) {
        const int32_t j = k + 7;
        for (int32_t r = 0; r < 14; r++) s->ring_re[r][j] = s->ring_im[r][j] = 0;
        if (j < PS_ALLPASS_BANDS)
          for (int32_t m = 0; m < 3; m++)
            for (int32_t d = 0; d < 5; d++) s->link_re[m][d][j] = s->link_im[m][d][j] = 0;
      }
    }
    s->usb = usb;
  }
  const int32_t len = std::max(1, p->env_border[e + 1] - p->env_border[e]);
  const int16_t* table = p->fine_iid ? scaleFactorsFine : scaleFactors;
  const int32_t centre = p->fine_iid ? 15 : 7;
  for (int32_t g = 0; g < PS_GROUPS; g++) {
    const int32_t b = aGroupToBin[g];
    const int32_t i = std::clamp<int32_t>(p->env_iid[e][b], -centre, centre);
    const int32_t c1 = table[centre + i], c2 = table[centre - i];                   // halved, Q15
    const int32_t alpha = alphas[std::clamp<int32_t>(p->env_icc[e][b], 0, 7)] / 2;  // Q13 radians
    // beta = alpha (c1 - c2) / sqrt(2), with c1 and c2 at full size.
    const int32_t beta = (int32_t)(((int64_t)alpha * 2 * (c1 - c2) * 23170) >> 30);
    const int64_t to_steps = 85445659;  // 1/pi, Q28; 1024 steps per pi from Q13 radians
    const int32_t t1 = (int32_t)(((alpha + beta) * to_steps * 1024 / 8192 + (1 << 27)) >> 28);
    const int32_t t2 = (int32_t)(((beta - alpha) * to_steps * 1024 / 8192 + (1 << 27)) >> 28);
    const int32_t h[4] = {2 * c2 * cos_steps(t1), 2 * c1 * cos_steps(t2), 2 * c2 * sin_steps(t1),
                          2 * c1 * sin_steps(t2)};  // Q30
    for (int32_t j = 0; j < 4; j++) {
      s->h_cur[g][j] = s->h_last[g][j];
      s->h_inc[g][j] = (int32_t)(((int64_t)h[j] - s->h_last[g][j]) / len);
      s->h_last[g][j] = h[j];
    }
  }
}

namespace {

// The fixed tables in single precision: hybrid taps, the fractional-delay
// and link phase factors, the link coefficients with their decay per band.
struct ps_float_tables {
  float hyb8_re[13][8], hyb8_im[13][8];  // [tap][sub-band]
  float hyb2[13];
  float frac_re[PS_ALLPASS_BANDS], frac_im[PS_ALLPASS_BANDS];
  float link_re[3][PS_ALLPASS_BANDS], link_im[3][PS_ALLPASS_BANDS];
  float coef[3][PS_ALLPASS_BANDS];
};

const ps_float_tables& float_tables() {
  static const ps_float_tables t = [] {
    ps_float_tables r{};
    const float q24 = 1.0f / 16777216.0f, q15 = 1.0f / 32768.0f;
    for (int32_t q = 0; q < 8; q++)
      for (int32_t n = 0; n < 13; n++) {
        r.hyb8_re[n][q] = (float)ZL_psHybrid8[q * 26 + 2 * n] * q24;
        r.hyb8_im[n][q] = (float)ZL_psHybrid8[q * 26 + 2 * n + 1] * q24;
      }
    for (int32_t n = 0; n < 13; n++) r.hyb2[n] = (float)ZL_psHybrid2[n] * q24;
    for (int32_t j = 0; j < PS_ALLPASS_BANDS; j++) {
      r.frac_re[j] = ZL_psFracPhase[2 * j] * q15;
      r.frac_im[j] = ZL_psFracPhase[2 * j + 1] * q15;
      // The decay falls by 0.05 per QMF band from band 3 (hybrid band 10) on.
      const float decay = j < 10 ? 1.0f : std::max(0.0f, 1.0f - 0.05f * (float)(j - 10));
      for (int32_t m = 0; m < 3; m++) {
        r.link_re[m][j] = ZL_psLinkPhase[(m * 30 + j) * 2] * q15;
        r.link_im[m][j] = ZL_psLinkPhase[(m * 30 + j) * 2 + 1] * q15;
        r.coef[m][j] = ZL_psLinkCoef[m] * q15 * decay;
      }
    }
    return r;
  }();
  return t;
}

// Three all-pass links in series over the all-pass bands: with z the
// link's delayed value times its phase factor and x its input, the output
// is y = z + a x and x - a y enters the delay line.
AAC_HOT_LOOP void allpass(float* __restrict x_re, float* __restrict x_im, float (*__restrict cell_re)[PS_ALLPASS_BANDS],
                          float (*__restrict cell_im)[PS_ALLPASS_BANDS], const int32_t* pos, const ps_float_tables& t) {
  for (int32_t m = 0; m < 3; m++) {
    float* c_re = cell_re[m * 5 + pos[m]];
    float* c_im = cell_im[m * 5 + pos[m]];
    for (int32_t j = 0; j < PS_ALLPASS_BANDS; j++) {
      const float z_re = c_re[j] * t.link_re[m][j] - c_im[j] * t.link_im[m][j];
      const float z_im = c_re[j] * t.link_im[m][j] + c_im[j] * t.link_re[m][j];
      const float a = t.coef[m][j];
      const float y_re = z_re + a * x_re[j], y_im = z_im + a * x_im[j];
      c_re[j] = x_re[j] - a * y_re;
      c_im[j] = x_im[j] - a * y_im;
      x_re[j] = y_re;
      x_im[j] = y_im;
    }
  }
}

// The first band of each mixing group and the end of the last (hybrid
// bands 0..9 are groups 0..9; the QMF bands from 3 on follow the group
// borders): groups 0..15 hold one band each.
constexpr std::array<uint8_t, PS_GROUPS + 1> kGroupStart = [] {
  std::array<uint8_t, PS_GROUPS + 1> r{};
  for (int32_t g = 0; g <= PS_GROUPS; g++) r[(size_t)g] = (uint8_t)(g < 10 ? g : kGroupBorders[g - 10] + 7);
  return r;
}();
constexpr int32_t kSingleBandGroups = 16;
static_assert(kGroupStart[kSingleBandGroups] == kSingleBandGroups && kGroupStart[kSingleBandGroups + 1] > 17);

// left = h11 s + h21 d, right = h12 s + h22 d per band, the coefficients
// of its group: one band per group first, then each wider group's
// coefficients over its bands.
AAC_HOT_LOOP void mix(const float* __restrict s_re, const float* __restrict s_im, const float* __restrict d_re,
                      const float* __restrict d_im, const float (*__restrict h)[PS_GROUPS], int32_t n,
                      float* __restrict l_re, float* __restrict l_im, float* __restrict r_re, float* __restrict r_im) {
  for (int32_t j = 0; j < std::min(n, kSingleBandGroups); j++) {
    l_re[j] = h[0][j] * s_re[j] + h[2][j] * d_re[j];
    l_im[j] = h[0][j] * s_im[j] + h[2][j] * d_im[j];
    r_re[j] = h[1][j] * s_re[j] + h[3][j] * d_re[j];
    r_im[j] = h[1][j] * s_im[j] + h[3][j] * d_im[j];
  }
  for (int32_t g = kSingleBandGroups; g < PS_GROUPS; g++) {
    const float h11 = h[0][g], h12 = h[1][g], h21 = h[2][g], h22 = h[3][g];
    for (int32_t j = kGroupStart[(size_t)g]; j < std::min<int32_t>(n, kGroupStart[(size_t)g + 1]); j++) {
      l_re[j] = h11 * s_re[j] + h21 * d_re[j];
      l_im[j] = h11 * s_im[j] + h21 * d_im[j];
      r_re[j] = h12 * s_re[j] + h22 * d_re[j];
      r_im[j] = h12 * s_im[j] + h22 * d_im[j];
    }
  }
}

}  // namespace

AAC_HOT_LOOP void ps_slot(ps_state* s, const sbr_cplx* mono, const sbr_cplx* ahead, int32_t usb, sbr_qmf_row* left,
                          sbr_qmf_row* right) {
  usb = std::clamp(usb, 3, 64);
  const int32_t bands = usb + 7;  // hybrid bands and QMF bands in use
  const ps_float_tables& t = float_tables();
  // Hybrid analysis of QMF bands 0..2 into 10 bands: 6 from band 0 (8
  // complex sub-bands, the two pairs beyond the band's edges merged), 2
  // each from bands 1 and 2.
  float in_re[PS_BANDS] = {}, in_im[PS_BANDS] = {};
  for (int32_t k = 0; k < 3; k++) {
    std::memmove(&s->line_re[k][1], &s->line_re[k][0], 12 * sizeof(float));
    std::memmove(&s->line_im[k][1], &s->line_im[k][0], 12 * sizeof(float));
    s->line_re[k][0] = (float)ahead[k].re;
    s->line_im[k][0] = (float)ahead[k].im;
  }
  // Eight sums per part (real and imaginary taps, even and odd n) keep the
  // multiply-adds independent of each other.
  float acc[8][8] = {};
  for (int32_t n = 0; n < 13; n++) {
    const float x_re = s->line_re[0][n], x_im = s->line_im[0][n];
    float(*a)[8] = acc + 4 * (n & 1);
    for (int32_t q = 0; q < 8; q++) {
      a[0][q] += t.hyb8_re[n][q] * x_re;
      a[1][q] -= t.hyb8_im[n][q] * x_im;
      a[2][q] += t.hyb8_re[n][q] * x_im;
      a[3][q] += t.hyb8_im[n][q] * x_re;
    }
  }
  float q_re[8], q_im[8];
  for (int32_t q = 0; q < 8; q++) {
    q_re[q] = (acc[0][q] + acc[1][q]) + (acc[4][q] + acc[5][q]);
    q_im[q] = (acc[2][q] + acc[3][q]) + (acc[6][q] + acc[7][q]);
  }
  const int8_t from8[6][2] = {{0, -1}, {1, -1}, {2, 5}, {3, 4}, {6, -1}, {7, -1}};
  for (int32_t j = 0; j < 6; j++) {
    in_re[j] = q_re[from8[j][0]] + (from8[j][1] >= 0 ? q_re[from8[j][1]] : 0.0f);
    in_im[j] = q_im[from8[j][0]] + (from8[j][1] >= 0 ? q_im[from8[j][1]] : 0.0f);
  }
  for (int32_t k = 1; k < 3; k++) {
    const float* x_re = s->line_re[k];
    const float* x_im = s->line_im[k];
    float o_re = 0, o_im = 0;
    for (int32_t n = 1; n < 13; n += 2) o_re += t.hyb2[n] * x_re[n], o_im += t.hyb2[n] * x_im[n];
    const float c_re = t.hyb2[6] * x_re[6], c_im = t.hyb2[6] * x_im[6];
    in_re[4 + 2 * k] = c_re + o_re, in_im[4 + 2 * k] = c_im + o_im;
    in_re[5 + 2 * k] = c_re - o_re, in_im[5 + 2 * k] = c_im - o_im;
  }
  for (int32_t k = 3; k < usb; k++) in_re[k + 7] = (float)mono[k].re, in_im[k + 7] = (float)mono[k].im;

  // Transient detection per parameter bin (the bins' powers need no
  // common scale: each bin's gain is a ratio of its own sums).
  float pw[PS_BINS] = {};
  for (int32_t j = 0; j < 16; j++) pw[kAllpassBin[j]] += in_re[j] * in_re[j] + in_im[j] * in_im[j];
  for (int32_t i = 0; i < 6; i++)
    for (int32_t k = kPowerBorders[i]; k < kPowerBorders[i + 1] && k < usb; k++)
      pw[14 + i] += in_re[k + 7] * in_re[k + 7] + in_im[k + 7] * in_im[k + 7];
  float gain[PS_BINS];
  for (int32_t b = 0; b < PS_BINS; b++) {
    s->peak[b] = std::max(s->peak[b] * 0.76592834f, pw[b]);
    s->smooth[b] += 0.25f * (pw[b] - s->smooth[b]);
    s->diff[b] += 0.25f * (s->peak[b] - pw[b] - s->diff[b]);
    const float den = 1.5f * s->diff[b];
    gain[b] = den <= s->smooth[b] ? 1.0f : s->smooth[b] / den;
  }

  // Decorrelation: all-pass chains below QMF band 23 (input delayed by 2
  // slots times its fractional-delay phase), plain delays above.
  float d_re[PS_BANDS] = {}, d_im[PS_BANDS] = {};
  const int32_t p14 = s->ring_pos;
  const int32_t p2 = (p14 + 12) % 14, p1 = (p14 + 13) % 14;
  for (int32_t j = 0; j < PS_ALLPASS_BANDS; j++) {
    const float x_re = s->ring_re[p2][j], x_im = s->ring_im[p2][j];
    d_re[j] = x_re * t.frac_re[j] - x_im * t.frac_im[j];
    d_im[j] = x_re * t.frac_im[j] + x_im * t.frac_re[j];
  }
  allpass(d_re, d_im, &s->link_re[0][0], &s->link_im[0][0], s->link_pos, t);
  for (int32_t j = 0; j < PS_ALLPASS_BANDS; j++) {
    const float g = gain[kAllpassBin[j]];
    d_re[j] *= g, d_im[j] *= g;
  }
  for (int32_t j = PS_ALLPASS_BANDS; j < bands; j++) {
    const int32_t at = j < 42 ? p14 : p1;
    const float g = gain[j < 42 ? 18 : 19];
    d_re[j] = s->ring_re[at][j] * g, d_im[j] = s->ring_im[at][j] * g;
  }
  std::memcpy(s->ring_re[p14], in_re, sizeof in_re);
  std::memcpy(s->ring_im[p14], in_im, sizeof in_im);
  s->ring_pos = (p14 + 1) % 14;
  for (int32_t m = 0; m < 3; m++) s->link_pos[m] = (s->link_pos[m] + 1) % aRevLinkDelaySer[m];

  // Mixing per group, then hybrid synthesis of QMF bands 0..2.
  int32_t* cur = &s->h_cur[0][0];
  const int32_t* inc = &s->h_inc[0][0];
  for (int32_t i = 0; i < PS_GROUPS * 4; i++) cur[i] = sat32((int64_t)cur[i] + inc[i]);
  float h[4][PS_GROUPS];
  for (int32_t g = 0; g < PS_GROUPS; g++)
    for (int32_t j = 0; j < 4; j++) h[j][g] = (float)s->h_cur[g][j] * (1.0f / 1073741824.0f);
  float l_re[PS_BANDS], l_im[PS_BANDS], r_re[PS_BANDS], r_im[PS_BANDS];
  mix(in_re, in_im, d_re, d_im, h, bands, l_re, l_im, r_re, r_im);
  const int32_t first[4] = {0, 6, 8, 10};
  for (int32_t k = 0; k < 3; k++) {
    float lre = 0, lim = 0, rre = 0, rim = 0;
    for (int32_t j = first[k]; j < first[k + 1]; j++) lre += l_re[j], lim += l_im[j], rre += r_re[j], rim += r_im[j];
    left->re[k] = lre, left->im[k] = lim, right->re[k] = rre, right->im[k] = rim;
  }
  for (int32_t k = 3; k < usb; k++) {
    left->re[k] = l_re[k + 7], left->im[k] = l_im[k + 7];
    right->re[k] = r_re[k + 7], right->im[k] = r_im[k + 7];
  }
  for (int32_t k = usb; k < 64; k++) left->re[k] = left->im[k] = right->re[k] = right->im[k] = 0;
}
