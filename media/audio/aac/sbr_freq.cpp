// SBR frequency band tables: master, high/low resolution, noise, patches and
// limiter bands, in fixed point from a header and the output-rate index.
#include <algorithm>

#include "media/audio/aac/sbr.h"
#include "media/audio/aac/sbr_tables.h"

namespace {

// Turns header fields and an output-rate index into the band borders that the rest of SBR works
// with. sbr_build_freq_tables picks the start and stop bands, and master_table divides that span
// into bands. The high, low and noise tables are then picked out of the master borders, and the
// patch and limiter tables come last. Each step reads fields of the shared sbr_freq_tables that
// earlier steps filled, so their order is fixed. A failure returns -1 and can leave the record
// partly rewritten.
constexpr int32_t kLn2Q31 = 0x58B90BFC;

// Bands of a geometric region from ka to kb: 2 round(b log2(kb/ka)).
int32_t region_bands(int32_t ka, int32_t kb, int32_t b, int32_t warp_q30) {
  // The log2 table is Q28: the shifts by 3 and 25 below remove those 28 bits, with 1 << 24 as the
  // rounding half. One octave at b = 6 gives 12 bands.
  int64_t diff = ZL_log2Tab[kb] - ZL_log2Tab[ka];
  diff = (diff * warp_q30) >> 30;
  return 2 * (int32_t)((((diff >> 3) * b) + (1 << 24)) >> 25);
}

// Widths of `count` geometric bands from ka to kb, ascending.
void region_widths(int32_t ka, int32_t kb, int32_t count, int32_t* w) {
  int64_t diff = ZL_log2Tab[kb] - ZL_log2Tab[ka];
  // ln(kb/ka)/count, whose exponential is the constant ratio between neighbouring borders. The
  // loop below sums its series up to the fifth power.
  int64_t x = ((diff * kLn2Q31) >> 35) / count;                             // Q24
  static const int32_t coef[4] = {1 << 29, 357913941, 1 << 28, 214748365};  // 1/2..1/5, Q30
  int64_t sum = (1 << 24) + x, term = x;
  for (int i = 0; i < 4; i++) {
    term = ((term * x) >> 24) * coef[i] >> 30;
    sum += term;
  }
  int64_t cur = (int64_t)ka << 24;
  int32_t prev = ka;
  for (int32_t i = 0; i < count; i++) {
    cur = (cur * sum) >> 24;
    // Rounding can make two borders meet. From 10 to 20 in 12 bands, 10.59 and 11.22 both become
    // 11, and master_table refuses the zero width.
    int32_t border = (int32_t)((cur + (1 << 23)) >> 24);
    w[i] = border - prev;
    prev = border;
  }
  std::sort(w, w + count);
}

int32_t master_table(const sbr_header* h, int32_t k0, int32_t k2, sbr_freq_tables* t) {
  int32_t w[64];
  int32_t n = 0;
  if (h->bs_freq_scale == 0) {
    int32_t dk = h->bs_alter_scale ? 2 : 1;
    // The count is kept even, so dk * n may miss the span. For 10..21, dk = 1 gives 10 bands and
    // rest 1; dk = 2 gives 6 bands and rest -1.
    n = h->bs_alter_scale ? 2 * ((k2 - k0 + 2) / 4) : 2 * ((k2 - k0) / 2);
    if (n <= 0 || n > 48) return -1;
    for (int32_t i = 0; i < n; i++) w[i] = dk;
    int32_t rest = k2 - (k0 + n * dk);
    // A positive remainder widens the last bands, a negative one narrows the first.
    for (int32_t i = n - 1; rest > 0 && i >= 0; i--, rest--) w[i]++;
    for (int32_t i = 0; rest < 0 && i < n; i++, rest++) w[i]--;
  } else {
    static const int32_t bands[3] = {6, 5, 4};
    int32_t b = bands[h->bs_freq_scale - 1];
    int32_t warp = h->bs_alter_scale ? 825955249 : (1 << 30);  // 1/1.3, 1.0 in Q30
    // A span above a ratio of 2.2449 is split one octave above k0, and only the upper part is
    // warped to fewer, wider bands. With k0 = 10, k2 = 23 splits at 20 and 22 does not.
    bool two = (int64_t)k2 * 10000 > (int64_t)k0 * 22449;
    int32_t k1 = two ? 2 * k0 : k2;
    int32_t n0 = region_bands(k0, k1, b, 1 << 30);
    if (n0 <= 0 || n0 > 48) return -1;
    region_widths(k0, k1, n0, w);
    n = n0;
    if (two) {
      int32_t n1 = region_bands(k1, k2, b, warp);
      if (n1 <= 0 || n0 + n1 > 48) return -1;
      int32_t* w1 = w + n0;
      region_widths(k1, k2, n1, w1);
      if (w1[0] < w[n0 - 1]) {
        // Widths should not shrink across the split. Width moves from the widest upper band to the
        // narrowest, which keeps the sum; widths 2..6 after a 3 become 3..5.
        int32_t change = std::min((w1[n1 - 1] - w1[0]) / 2, w[n0 - 1] - w1[0]);
        w1[0] += change;
        w1[n1 - 1] -= change;
        std::sort(w1, w1 + n1);
      }
      n += n1;
    }
  }
  if (n > 48) return -1;
  t->f_master[0] = (uint8_t)k0;
  int32_t acc = k0;
  for (int32_t i = 0; i < n; i++) {
    if (w[i] <= 0) return -1;  // a band that does not rise would make the tables meaningless
    acc += w[i];
    if (acc > 64) return -1;
    t->f_master[i + 1] = (uint8_t)acc;
  }
  t->N_master = n;
  return 0;
}

int32_t patches(sbr_freq_tables* t, int32_t k0, int32_t rate_index) {
  t->num_patches = 0;
  if (t->N_master == 0) return 0;
  int32_t goal = ZL_goalSBTab[rate_index];
  int32_t usb = t->k_x, msb = k0, p = 0;
  int32_t k = t->N_master;
  if (goal < t->k_x + t->M) {
    // Stops in range because goal is below the last master border, which equals k_x + M.
    for (k = 0; t->f_master[k] < goal; k++) {
    }
  }
  int32_t sb = 0;
  for (int rounds = 0;; rounds++) {
    if (rounds >= 1000) return -1;
    int32_t j = k + 1, odd = 0;
    do {
      j--;
      sb = t->f_master[j];
      // odd makes the copy distance even. With k0 = 10, usb = 12 and msb = 10, sb = 19 fails and
      // 18 passes: width 6, source start 4, distance 8.
      odd = (sb - 2 + k0) & 1;
    } while (j > 0 && sb > k0 - 1 + msb - odd);
    int32_t width = std::max(sb - usb, 0);
    if (p > 0 && width < 3) break;
    if (width == 0) {
      // Reached only before the first patch; the source limit is raised for another try. If that
      // never helps, the round limit ends the loop.
      msb = t->k_x;
    } else {
      if (p >= 6) return -1;
      t->patch_bands[p] = (uint8_t)width;
      t->patch_start[p] = (uint8_t)(k0 - odd - width);
      p++;
      usb = msb = sb;
    }
    if (t->f_master[k] - sb < 3) k = t->N_master;
    if (sb == t->k_x + t->M) break;
  }
  t->num_patches = (uint8_t)p;
  return 0;
}

int32_t limiter_table(const sbr_header* h, sbr_freq_tables* t) {
  if (h->bs_limiter_bands == 0) {
    t->f_limiter[0] = 0;
    t->f_limiter[1] = (uint8_t)(t->f_low[t->N_low] - t->k_x);
    t->N_limiter = 1;
    return 0;
  }
  static const int32_t per_octave[3] = {120, 200, 300};
  int32_t q = per_octave[h->bs_limiter_bands - 1];
  int32_t pb[8];
  int32_t npb = 0;
  pb[npb++] = t->k_x;
  for (int32_t i = 0; i < t->num_patches; i++) {
    pb[npb] = pb[npb - 1] + t->patch_bands[i];
    npb++;
  }
  // A border is a patch border by its band, whichever list it came from.
  auto is_patch = [&](int32_t v) {
    for (int32_t i = 0; i < npb; i++)
      if (pb[i] == v) return true;
    return false;
  };
  int32_t border[40];
  int32_t n = 0;
  for (int32_t i = 0; i <= t->N_low; i++) border[n++] = t->f_low[i];
  for (int32_t i = 1; i < npb; i++) border[n++] = pb[i];
  std::sort(border, border + n);
  for (int32_t i = 1; i < n;) {
    if (border[i] > 64) return -1;
    int32_t d = ZL_log2Tab[border[i]] - ZL_log2Tab[border[i - 1]];
    int32_t drop = -1;
    // Q19 times 100 x bands per octave, against 49 in Q19. At 120, borders 16 and 20 give 38.6 and
    // merge, while 16 and 22 give 55 and stay.
    if ((int64_t)(d >> 9) * q < 0x1880000) {
      if (border[i] == border[i - 1] || !is_patch(border[i])) {
        drop = i;
      } else if (!is_patch(border[i - 1])) {
        drop = i - 1;
      }
    }
    if (drop < 0) {
      i++;
      continue;
    }
    // i stays put after a removal, so the new neighbours are compared next. Two distinct patch
    // borders both survive, however close.
    for (int32_t j = drop; j + 1 < n; j++) border[j] = border[j + 1];
    n--;
  }
  if (n - 1 > 30 || n < 2) return -1;
  for (int32_t i = 0; i < n; i++) {
    if (border[i] > 64) return -1;
    t->f_limiter[i] = (uint8_t)(border[i] - t->k_x);
  }
  t->N_limiter = n - 1;
  return 0;
}

}  // namespace

int32_t sbr_build_freq_tables(const sbr_header* h, sbr_freq_tables* t, int32_t rate_index) {
  // These limits also keep the table lookups and the [value - 1] indexing in the helpers within
  // bounds.
  if (rate_index < 0 || rate_index > 8 || h->bs_start_freq > 15 || h->bs_stop_freq > 15 || h->bs_freq_scale > 3 ||
      h->bs_limiter_bands > 3 || h->bs_noise_bands > 3)
    return -1;
  int32_t k0 = ZL_k0Tab[rate_index][h->bs_start_freq];
  int32_t k2 = h->bs_stop_freq < 14 ? ZL_k2Tab[rate_index][h->bs_stop_freq] : (h->bs_stop_freq == 14 ? 2 * k0 : 3 * k0);
  if (k2 > 64) k2 = 64;
  int32_t span = k2 - k0;
  if (span > 48 || span < 1) return -1;
  if (rate_index == 4 && span > 35) return -1;
  if (rate_index < 4 && span > 32) return -1;
  if (master_table(h, k0, k2, t)) return -1;

  if (h->bs_xover_band > t->N_master) return -1;
  t->N_high = t->N_master - h->bs_xover_band;
  if (t->N_high > 49 || t->N_high < 1) return -1;
  // The crossover skips the lowest master bands, so k_x can lie above k0, while patches still
  // takes its sources from below k0.
  for (int32_t i = 0; i <= t->N_high; i++) t->f_high[i] = t->f_master[i + h->bs_xover_band];
  t->k_x = t->f_high[0];
  t->M = t->f_high[t->N_high] - t->f_high[0];
  if (t->M < 1 || t->M > 48 || t->k_x > 32) return -1;
  t->N_low = t->N_high - t->N_high / 2;
  if (t->N_low > 25) return -1;
  int32_t odd = t->N_high & 1;
  t->f_low[0] = t->f_high[0];
  // With an odd count the first low band is a single high band: N_high = 7 takes high borders 0,
  // 1, 3, 5, 7.
  for (int32_t i = 1; i <= t->N_low; i++) t->f_low[i] = t->f_high[2 * i - odd];

  int32_t nq = (int32_t)(((int64_t)(ZL_log2Tab[k2] - ZL_log2Tab[t->k_x]) * h->bs_noise_bands + (1 << 27)) >> 28);
  if (nq < 1) nq = 1;
  if (nq > 5) return -1;
  t->N_Q = nq;
  t->f_noise[0] = t->f_low[0];
  int32_t ik = 0;
  for (int32_t k = 1; k <= nq; k++) {
    // Spreads the low bands evenly and ends on the top border, as the last divisor is 1. Eight low
    // bands in three noise bands give indices 0, 2, 5, 8.
    ik += (t->N_low - ik) / (nq + 1 - k);
    t->f_noise[k] = t->f_low[ik];
  }
  if (patches(t, k0, rate_index)) return -1;
  return limiter_table(h, t);
}
