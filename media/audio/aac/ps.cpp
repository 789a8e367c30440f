// Parametric stereo: ps_data parse, parameter decoding, envelope mixing
// coefficients and the per-slot hybrid analysis, decorrelation, mixing and
// hybrid synthesis.
#include "media/audio/aac/ps.h"

#include <algorithm>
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
void decode_rows(int32_t enabled, int32_t n, int32_t num_env, const uint8_t* dt, const int8_t (*delta)[34],
                 int32_t lo, int32_t hi, int8_t* prev, int32_t* prev_n, int8_t* prev20,
                 int8_t (*rows)[PS_BINS]) {
  int8_t ref[34] = {};
  if (enabled) {
    if (*prev_n == n) std::memcpy(ref, prev, sizeof ref);
    else from20(prev20, n, ref);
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
  decode_rows(p->enable_iid, kParBands[p->iid_mode], ne, p->iid_dt, p->iid, -fine, fine, p->prev_iid,
              &p->prev_iid_n, p->prev_iid20, p->env_iid);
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

inline int32_t sat32(int64_t v) {
  return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

// Complex product with a Q15 factor pair (real, imaginary).
inline sbr_cplx cmul15(sbr_cplx x, const int16_t* f) {
  return {sat32(((int64_t)x.re * f[0] - (int64_t)x.im * f[1]) >> 15),
          sat32(((int64_t)x.re * f[1] + (int64_t)x.im * f[0]) >> 15)};
}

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
constexpr int8_t kAllpassBin[30] = {0, 1, 2, 3, 1, 0, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                    14, 15, 15, 15, 16, 16, 16, 16, 17, 17, 17, 17, 17};
// Bins 14..19 sum the power of QMF bands [kPowerBorders[i], kPowerBorders[i+1]).
constexpr int32_t kPowerBorders[7] = {9, 11, 14, 18, 23, 35, 64};
constexpr int32_t kPowerShift[6] = {0, 1, 1, 2, 3, 4};

inline int64_t power(sbr_cplx x) {
  const int64_t re = x.re >> 4, im = x.im >> 4;  // keeps a sum of 29 bands inside 64 bits
  return re * re + im * im;
}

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
        for (auto& r : s->ring) r[j] = {0, 0};
        if (j < 30)
          for (auto& l : s->link)
            for (auto& d : l) d[j] = {0, 0};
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
    const int32_t c1 = table[centre + i], c2 = table[centre - i];  // halved, Q15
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

void ps_slot(ps_state* s, const sbr_cplx* mono, const sbr_cplx* ahead, int32_t usb, sbr_cplx* left,
             sbr_cplx* right) {
  usb = std::clamp(usb, 3, 64);
  // Hybrid analysis of QMF bands 0..2 into 10 bands: 6 from band 0 (8
  // complex sub-bands, the two pairs beyond the band's edges merged), 2
  // each from bands 1 and 2.
  sbr_cplx in[PS_BANDS];
  for (int32_t k = 0; k < 3; k++) {
    std::memmove(&s->hybrid_line[k][1], &s->hybrid_line[k][0], 12 * sizeof(sbr_cplx));
    s->hybrid_line[k][0] = ahead[k];
  }
  sbr_cplx q8[8];
  for (int32_t q = 0; q < 8; q++) {
    int64_t re = 0, im = 0;
    const int32_t* h = &ZL_psHybrid8[q * 26];
    for (int32_t n = 0; n < 13; n++) {
      const sbr_cplx x = s->hybrid_line[0][n];
      re += (int64_t)h[2 * n] * x.re - (int64_t)h[2 * n + 1] * x.im;
      im += (int64_t)h[2 * n] * x.im + (int64_t)h[2 * n + 1] * x.re;
    }
    q8[q] = {sat32(re >> 24), sat32(im >> 24)};
  }
  in[0] = q8[0];
  in[1] = q8[1];
  in[2] = {sat32((int64_t)q8[2].re + q8[5].re), sat32((int64_t)q8[2].im + q8[5].im)};
  in[3] = {sat32((int64_t)q8[3].re + q8[4].re), sat32((int64_t)q8[3].im + q8[4].im)};
  in[4] = q8[6];
  in[5] = q8[7];
  for (int32_t k = 1; k < 3; k++) {
    const sbr_cplx* x = s->hybrid_line[k];
    const int64_t cre = (int64_t)ZL_psHybrid2[6] * x[6].re, cim = (int64_t)ZL_psHybrid2[6] * x[6].im;
    int64_t ore = 0, oim = 0;
    for (int32_t n = 1; n < 13; n += 2) {
      ore += (int64_t)ZL_psHybrid2[n] * x[n].re;
      oim += (int64_t)ZL_psHybrid2[n] * x[n].im;
    }
    in[4 + 2 * k] = {sat32((cre + ore) >> 24), sat32((cim + oim) >> 24)};
    in[5 + 2 * k] = {sat32((cre - ore) >> 24), sat32((cim - oim) >> 24)};
  }
  for (int32_t k = 3; k < 64; k++) in[k + 7] = k < usb ? mono[k] : sbr_cplx{0, 0};

  // Transient detection per parameter bin.
  int64_t pw[PS_BINS] = {};
  for (int32_t j = 0; j < 16; j++) pw[kAllpassBin[j]] += power(in[j]);
  for (int32_t i = 0; i < 6; i++) {
    int64_t sum = 0;
    for (int32_t k = kPowerBorders[i]; k < kPowerBorders[i + 1] && k < usb; k++) sum += power(in[k + 7]);
    pw[14 + i] = sum >> kPowerShift[i];
  }
  int32_t gain[PS_BINS];
  for (int32_t b = 0; b < PS_BINS; b++) {
    // peak * 0x620A >> 15 in two halves: a peak of a loud bin needs 60 bits.
    const int64_t decayed = (s->peak[b] >> 15) * 0x620A + (((s->peak[b] & 0x7FFF) * 0x620A) >> 15);
    s->peak[b] = std::max(decayed, pw[b]);
    s->smooth[b] += (pw[b] - s->smooth[b]) / 4;
    s->diff[b] += (s->peak[b] - pw[b] - s->diff[b]) / 4;
    int64_t num = s->smooth[b], den = s->diff[b] + s->diff[b] / 2;
    if (den <= num) {
      gain[b] = 0x7FFF;
    } else {
      while (den >= ((int64_t)1 << 46)) den >>= 1, num >>= 1;
      gain[b] = (int32_t)((num << 15) / den);
    }
  }

  // Decorrelation: all-pass chains below QMF band 23, plain delays above.
  sbr_cplx d[PS_BANDS];
  const int32_t p14 = s->ring_pos;
  const int32_t p2 = (p14 + 12) % 14, p1 = (p14 + 13) % 14;
  for (int32_t j = 0; j < 30; j++) {
    sbr_cplx x = cmul15(s->ring[p2][j], &ZL_psFracPhase[2 * j]);
    const int32_t decay = j < 10 ? 32768 : std::max(0, 32768 - 0x0666 * (j - 10));
    for (int32_t m = 0; m < 3; m++) {
      sbr_cplx& cell = s->link[m][s->link_pos[m]][j];
      const sbr_cplx z = cmul15(cell, &ZL_psLinkPhase[(m * 30 + j) * 2]);
      const int64_t a = ((int64_t)ZL_psLinkCoef[m] * decay) >> 15;  // Q15
      const sbr_cplx y = {sat32(z.re + ((a * x.re) >> 15)), sat32(z.im + ((a * x.im) >> 15))};
      cell = {sat32(x.re - ((a * y.re) >> 15)), sat32(x.im - ((a * y.im) >> 15))};
      x = y;
    }
    const int32_t g = gain[kAllpassBin[j]];
    d[j] = {(int32_t)(((int64_t)x.re * g) >> 15), (int32_t)(((int64_t)x.im * g) >> 15)};
  }
  for (int32_t j = 30; j < PS_BANDS; j++) {
    if (j - 7 >= usb) {
      d[j] = {0, 0};
      continue;
    }
    const sbr_cplx x = s->ring[j < 42 ? p14 : p1][j];
    const int32_t g = gain[j < 42 ? 18 : 19];
    d[j] = {(int32_t)(((int64_t)x.re * g) >> 15), (int32_t)(((int64_t)x.im * g) >> 15)};
  }
  for (int32_t j = 0; j < PS_BANDS; j++) s->ring[p14][j] = in[j];
  s->ring_pos = (p14 + 1) % 14;
  for (int32_t m = 0; m < 3; m++) s->link_pos[m] = (s->link_pos[m] + 1) % aRevLinkDelaySer[m];

  // Mixing per group, then hybrid synthesis of QMF bands 0..2.
  sbr_cplx l[PS_BANDS], r[PS_BANDS];
  for (int32_t g = 0; g < PS_GROUPS; g++) {
    int32_t* h = s->h_cur[g];
    for (int32_t j = 0; j < 4; j++) h[j] = sat32((int64_t)h[j] + s->h_inc[g][j]);
    const int32_t from = g < 10 ? g : kGroupBorders[g - 10] + 7;
    const int32_t to = g < 10 ? g + 1 : std::min(kGroupBorders[g - 9], usb) + 7;
    for (int32_t j = from; j < to; j++) {
      l[j] = {sat32(((int64_t)h[0] * in[j].re + (int64_t)h[2] * d[j].re) >> 30),
              sat32(((int64_t)h[0] * in[j].im + (int64_t)h[2] * d[j].im) >> 30)};
      r[j] = {sat32(((int64_t)h[1] * in[j].re + (int64_t)h[3] * d[j].re) >> 30),
              sat32(((int64_t)h[1] * in[j].im + (int64_t)h[3] * d[j].im) >> 30)};
    }
  }
  const int32_t first[4] = {0, 6, 8, 10};
  for (int32_t k = 0; k < 3; k++) {
    int64_t lre = 0, lim = 0, rre = 0, rim = 0;
    for (int32_t j = first[k]; j < first[k + 1]; j++) lre += l[j].re, lim += l[j].im, rre += r[j].re, rim += r[j].im;
    left[k] = {sat32(lre), sat32(lim)};
    right[k] = {sat32(rre), sat32(rim)};
  }
  for (int32_t k = 3; k < 64; k++) {
    left[k] = k < usb ? l[k + 7] : mono[k];
    right[k] = k < usb ? r[k + 7] : sbr_cplx{0, 0};
  }
}
