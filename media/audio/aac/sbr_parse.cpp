// Parse of one SBR extension payload (header, grid, envelopes, noise floors,
// harmonics, extended data) with the dequantisation of envelopes and noise
// floors and the uncoupling of coupled channel pairs.
#include <cmath>
#include <cstring>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/sbr.h"
#include "media/audio/aac/sbr_tables.h"

namespace {

// The first half of each name is the start border, the second the end border: FIX puts it at slot
// 0 or 16, VAR moves it 0 to 3 slots later by two bits of the stream.
enum : int32_t { FIXFIX = 0, FIXVAR = 1, VARFIX = 2, VARVAR = 3 };
// These values index ZL_huffTabSBRInfo, so their order must match that table. T books code deltas
// in time, F books deltas over frequency, and BAL books the second channel of a coupled pair.
// Noise floors have no F book here, since read_noise borrows the 30 envelope ones.
enum : int32_t {
  BOOK_T_ENV_15 = 0,
  BOOK_F_ENV_15,
  BOOK_T_BAL_15,
  BOOK_F_BAL_15,
  BOOK_T_ENV_30,
  BOOK_F_ENV_30,
  BOOK_T_BAL_30,
  BOOK_F_BAL_30,
  BOOK_T_NOISE,
  BOOK_T_NOISE_BAL,
};

// Mantissas for dequant_envelope: 1.0 and the square root of 2, with 29 fractional bits.
constexpr int32_t kOneQ29 = 1 << 29;
constexpr int32_t kSqrt2Q29 = 759250125;

// bs_pointer bits by L_E + 1.
const uint8_t kPointerBits[9] = {0, 0, 1, 2, 2, 3, 3, 3, 3};

// 1 / (1 + 2^(12 - i)), i = 0..24, Q31.
const int32_t* uncouple_table() {
  // Built once, on the first call. Entries i and 24 - i add up to one but for rounding, which lets
  // uncouple split an energy without changing the pair's total; entry 12 is exactly one half,
  // 2^30.
  static const struct table {
    int32_t v[25];
    table() {
      for (int i = 0; i < 25; i++) {
        double x = 1.0 / (1.0 + std::ldexp(1.0, 12 - i));
        double q = std::floor(x * 2147483648.0 + 0.5);
        v[i] = q >= 2147483647.0 ? 2147483647 : (int32_t)q;
      }
    }
  } t;
  return t.v;
}

// One symbol of codebook `book`: a canonical walk over the code lengths.
bool huff(aac_bits* b, int32_t book, int32_t* out) {
  // Codes of one length are consecutive numbers starting at first, and base counts the symbols of
  // shorter lengths. With counts 1, 1, 2 the codes are 0, 10, 110 and 111: at length 3 first is 6
  // and base is 2, so 110 gives symbol 2.
  const sbr_huff_info& info = ZL_huffTabSBRInfo[book];
  uint32_t v = aac_bits_peek(b, 32);
  uint32_t first = 0, base = 0;
  for (int32_t len = 1; len <= info.max_len; len++) {
    uint32_t code = v >> (32 - len);
    uint32_t n = info.count[len - 1];
    // The subtraction is unsigned, so a code below first wraps to a huge number and fails the same
    // single test.
    if (code - first < n) {
      aac_bits_skip(b, len);
      *out = ZL_huffTabSBR[info.offset + base + code - first];
      return true;
    }
    base += n;
    first = (first + n) << 1;
  }
  // No code matched. Nothing has been skipped, so the reader still stands at the bad code.
  return false;
}

// The reader is passed by value: the check runs ahead over the payload while the caller's position
// stays where it was.
uint32_t crc10(aac_bits b, int32_t bits) {
  uint32_t reg = 0;
  for (int32_t i = 0; i < bits; i++) {
    uint32_t bit = aac_bits_read(&b, 1);
    uint32_t top = (reg >> 9) & 1;
    reg = (reg << 1) & 0x3FF;
    // The register is fed back when the incoming bit differs from the one shifted out; 0x233 holds
    // the polynomial's terms below x^10.
    if (bit != top) reg ^= 0x233;
  }
  return reg & 0x3FF;
}

void read_header(aac_bits* b, sbr_header* h) {
  h->bs_amp_res = (uint8_t)aac_bits_read(b, 1);
  h->bs_start_freq = (uint8_t)aac_bits_read(b, 4);
  h->bs_stop_freq = (uint8_t)aac_bits_read(b, 4);
  h->bs_xover_band = (uint8_t)aac_bits_read(b, 3);
  h->bs_reserved = (uint8_t)aac_bits_read(b, 2);
  h->bs_header_extra_1 = (uint8_t)aac_bits_read(b, 1);
  h->bs_header_extra_2 = (uint8_t)aac_bits_read(b, 1);
  if (h->bs_header_extra_1) {
    h->bs_freq_scale = (uint8_t)aac_bits_read(b, 2);
    h->bs_alter_scale = (uint8_t)aac_bits_read(b, 1);
    h->bs_noise_bands = (uint8_t)aac_bits_read(b, 2);
  } else {
    // Without the extra flag these fields go back to defaults; they do not keep the values of an
    // earlier header.
    h->bs_freq_scale = 2, h->bs_alter_scale = 1, h->bs_noise_bands = 2;
  }
  if (h->bs_header_extra_2) {
    h->bs_limiter_bands = (uint8_t)aac_bits_read(b, 2);
    h->bs_limiter_gains = (uint8_t)aac_bits_read(b, 2);
    h->bs_interpol_freq = (uint8_t)aac_bits_read(b, 1);
    h->bs_smoothing_mode = (uint8_t)aac_bits_read(b, 1);
  } else {
    h->bs_limiter_bands = 2, h->bs_limiter_gains = 2, h->bs_interpol_freq = 1, h->bs_smoothing_mode = 1;
  }
  // A non-zero count tells sbr_parse_element that a header has arrived. A refused header is undone
  // by restoring the old struct, count included.
  h->count++;
}

bool read_grid(aac_bits* b, sbr_grid* g, int32_t header_amp_res) {
  g->amp_res = (uint8_t)header_amp_res;
  g->frame_class = (uint8_t)aac_bits_read(b, 2);
  int32_t ts[SBR_MAX_ENV + 1] = {};  // borders in time slots
  int32_t le = 0, ptr = 0;
  uint8_t res[SBR_MAX_ENV] = {};
  switch (g->frame_class) {
    case FIXFIX: {
      int32_t tmp = (int32_t)aac_bits_read(b, 2);
      // Codes 0, 1 and 2 give 1, 2 and 4 envelopes of equal length; with 4 the borders are 0, 4,
      // 8, 12 and 16.
      if (tmp == 3) return false;
      le = 1 << tmp;
      // A single fixed envelope uses the fine amplitude step whatever the header says, which also
      // selects the codebooks, start bits and limit in read_envelope.
      if (le == 1) g->amp_res = 0;
      uint8_t r = (uint8_t)aac_bits_read(b, 1);
      for (int32_t l = 0; l < le; l++) res[l] = r;
      for (int32_t l = 0; l <= le; l++) ts[l] = 16 * l / le;
      break;
    }
    case FIXVAR: {
      int32_t bord1 = 16 + (int32_t)aac_bits_read(b, 2);
      int32_t n1 = (int32_t)aac_bits_read(b, 2);
      le = n1 + 1;
      ts[le] = bord1;
      // Borders are worked out backwards from the variable end. With bord1 = 17 and two codes 0
      // and 1 they become 15 and then 11, giving 0, 11, 15, 17.
      for (int32_t i = 0; i < n1; i++) ts[le - 1 - i] = ts[le - i] - 2 * ((int32_t)aac_bits_read(b, 2) + 1);
      ts[0] = 0;
      ptr = (int32_t)aac_bits_read(b, kPointerBits[le + 1]);
      if (ptr > n1 + 1) return false;
      // For this class the resolution bits come last envelope first, the reverse of the other
      // classes.
      for (int32_t l = le - 1; l >= 0; l--) res[l] = (uint8_t)aac_bits_read(b, 1);
      break;
    }
    case VARFIX: {
      ts[0] = (int32_t)aac_bits_read(b, 2);
      int32_t n0 = (int32_t)aac_bits_read(b, 2);
      le = n0 + 1;
      for (int32_t i = 0; i < n0; i++) ts[i + 1] = ts[i] + 2 * ((int32_t)aac_bits_read(b, 2) + 1);
      ts[le] = 16;
      ptr = (int32_t)aac_bits_read(b, kPointerBits[le + 1]);
      if (ptr > n0 + 1) return false;
      for (int32_t l = 0; l < le; l++) res[l] = (uint8_t)aac_bits_read(b, 1);
      break;
    }
    default: {
      int32_t v = (int32_t)aac_bits_read(b, 8);
      // One 8-bit read holds four 2-bit fields, high bits first: start border, end border, and the
      // number of relative borders counted from the start and from the end.
      int32_t bord0 = v >> 6, bord1 = 16 + ((v >> 4) & 3), n0 = (v >> 2) & 3, n1 = v & 3;
      le = n0 + n1 + 1;
      // n0 and n1 can ask for up to 7 envelopes, so this test must come before the borders are
      // written to ts.
      if (le > SBR_MAX_ENV) return false;
      ts[0] = bord0;
      ts[le] = bord1;
      for (int32_t i = 0; i < n0; i++) ts[i + 1] = ts[i] + 2 * ((int32_t)aac_bits_read(b, 2) + 1);
      for (int32_t i = 0; i < n1; i++) ts[le - 1 - i] = ts[le - i] - 2 * ((int32_t)aac_bits_read(b, 2) + 1);
      ptr = (int32_t)aac_bits_read(b, kPointerBits[le + 1]);
      if (ptr > le) return false;
      for (int32_t l = 0; l < le; l++) res[l] = (uint8_t)aac_bits_read(b, 1);
      break;
    }
  }
  // Relative borders can run below zero or cross each other, so they are checked before being
  // stored. Strictly rising borders leave no envelope empty, and the limit of 38 rows plus
  // SBR_GRID_ROW0 ends exactly at SBR_ROWS.
  for (int32_t l = 0; l <= le; l++) {
    if (ts[l] < 0 || 2 * ts[l] > 38) return false;
    if (l > 0 && ts[l] <= ts[l - 1]) return false;
    if (l > 0 && l < le && 2 * ts[l] > 37) return false;
  }
  g->L_E = (uint8_t)le;
  g->pointer = (uint8_t)ptr;
  // A time slot is two subband rows, hence the doubling.
  for (int32_t l = 0; l <= le; l++) g->tE[l] = (uint8_t)(2 * ts[l]);
  for (int32_t l = 0; l < le; l++) g->r[l] = res[l];
  g->L_Q = le > 1 ? 2 : 1;
  g->tQ[0] = g->tE[0];
  if (g->L_Q == 1) {
    g->tQ[1] = g->tE[le];
  } else {
    // The two noise floors meet at an envelope border, chosen by the pointer when the frame has a
    // variable border. For FIXVAR with le = 3 and ptr = 3, m is 1. As tQ[1] equals some tE, no
    // envelope straddles two floors, which sbr_hf_adjust relies on when it picks the floor by the
    // envelope's start.
    int32_t m;
    if (g->frame_class == FIXFIX) {
      m = le / 2;
    } else if (g->frame_class == VARFIX) {
      m = ptr == 0 ? 1 : (ptr == 1 ? le - 1 : ptr - 1);
    } else {
      m = ptr > 1 ? le + 1 - ptr : le - 1;
    }
    if (m < 1 || m >= le) return false;
    g->tQ[1] = g->tE[m];
    g->tQ[2] = g->tE[le];
  }
  return true;
}

void read_dtdf(aac_bits* b, const sbr_grid* g, sbr_channel* c) {
  // A set bit means deltas against the preceding envelope or floor, a clear one deltas over
  // frequency. The number of bits depends on L_E and L_Q, so read_grid must have run.
  for (int32_t l = 0; l < g->L_E; l++) c->df_env[l] = (uint8_t)aac_bits_read(b, 1);
  for (int32_t l = 0; l < g->L_Q; l++) c->df_noise[l] = (uint8_t)aac_bits_read(b, 1);
}

void read_invf(aac_bits* b, const sbr_freq_tables* t, sbr_channel* c) {
  // The old modes are saved before being overwritten because chirp_factors looks up its target by
  // the pair of previous and current mode.
  for (int32_t i = 0; i < 5; i++) c->prev_invf[i] = c->invf[i];
  for (int32_t i = 0; i < t->N_Q; i++) c->invf[i] = (uint8_t)aac_bits_read(b, 2);
}

// The value of the reference envelope `ref` (resolution `ref_res`) that a
// band k of resolution `res` takes its time delta from; -1 when none.
int32_t time_ref(const sbr_freq_tables* t, int32_t res, int32_t ref_res, int32_t k) {
  // With f_high = 10, 12, 14, 16 and f_low = 10, 14, 16, low band 1 starts at 14 and takes high
  // band 2, while high band 1 starts at 12 and takes low band 0.
  if (res == ref_res) return k;
  if (res == 0) {  // low after high: the high band starting at the same border
    for (int32_t i = 0; i < t->N_high; i++)
      if (t->f_high[i] == t->f_low[k]) return i;
    return -1;
  }
  for (int32_t i = 0; i < t->N_low; i++)  // high after low: the low band holding its start
    if (t->f_low[i] <= t->f_high[k] && t->f_high[k] < t->f_low[i + 1]) return i;
  return -1;
}

// Envelopes of one channel, delta decoded and bounded; false on a syntax
// failure or a value outside the range of its resolution.
bool read_envelope(aac_bits* b, const sbr_freq_tables* t, sbr_grid* g, sbr_channel* c, bool balance) {
  if (g->L_E < 1 || g->L_E > SBR_MAX_ENV) return false;
  int32_t amp = g->amp_res;
  int32_t book_t, book_f, start_bits;
  if (balance) {
    book_t = amp ? BOOK_T_BAL_30 : BOOK_T_BAL_15;
    book_f = amp ? BOOK_F_BAL_30 : BOOK_F_BAL_15;
    start_bits = amp ? 5 : 6;
  } else {
    book_t = amp ? BOOK_T_ENV_30 : BOOK_T_ENV_15;
    book_f = amp ? BOOK_F_ENV_30 : BOOK_F_ENV_15;
    start_bits = amp ? 6 : 7;
  }
  // Balance values are sent at half resolution, so start value and deltas are doubled here.
  int32_t shift = balance ? 1 : 0;
  int32_t max = amp ? 35 : 70;
  bool ok = true;
  // The first envelope's time deltas refer to the last envelope of the previous frame, with that
  // envelope's resolution. It is copied out first because the loop overwrites c->env.
  int32_t prev_res = g->prev_r;
  int32_t prev_env = g->prev_L_E > 0 ? g->prev_L_E - 1 : 0;
  int8_t last[SBR_MAX_BANDS];
  std::memcpy(last, c->env[prev_env], sizeof last);
  for (int32_t l = 0; l < g->L_E; l++) {
    int32_t res = g->r[l];
    int32_t n = res ? t->N_high : t->N_low;
    if (n > SBR_MAX_BANDS || n < 1) return false;
    int32_t vals[SBR_MAX_BANDS];
    if (c->df_env[l] == 0) {
      vals[0] = (int32_t)aac_bits_read(b, start_bits) << shift;
      for (int32_t k = 1; k < n; k++) {
        int32_t d;
        if (!huff(b, book_f, &d)) return false;
        vals[k] = vals[k - 1] + (d << shift);
      }
    } else {
      for (int32_t k = 0; k < n; k++) {
        int32_t d;
        if (!huff(b, book_t, &d)) return false;
        int32_t r = time_ref(t, res, prev_res, k);
        // A band without a reference takes its delta from zero.
        vals[k] = (r >= 0 ? last[r] : 0) + (d << shift);
      }
    }
    // Limits are applied after the whole envelope is summed, so a frequency delta builds on the
    // unclamped neighbour. A value over the maximum is clamped and reported through ok, but
    // decoding goes on, and the bounded value serves as reference for the next envelope.
    for (int32_t k = 0; k < n; k++) {
      if (vals[k] > max) vals[k] = max, ok = false;
      if (vals[k] < 0) vals[k] = 0;
      c->env[l][k] = (int8_t)vals[k];
      last[k] = (int8_t)vals[k];
    }
    prev_res = res;
  }
  // Kept for the next frame's first time delta; the grid's own L_E and r will have been
  // overwritten by then.
  g->prev_L_E = g->L_E;
  g->prev_r = g->r[g->L_E - 1];
  return ok;
}

void dequant_envelope(const sbr_freq_tables* t, const sbr_grid* g, const sbr_channel* c, sbr_element_data* e,
                      int32_t ch) {
  for (int32_t l = 0; l < g->L_E; l++) {
    int32_t n = g->r[l] ? t->N_high : t->N_low;
    int32_t m = 0;
    // The largest value sets an exponent shared by the envelope, so mantissas are at most 2^29, or
    // that times the square root of 2.
    for (int32_t k = 0; k < n; k++) m = c->env[l][k] > m ? c->env[l][k] : m;
    if (g->amp_res == 0) {
      m >>= 1;
      for (int32_t k = 0; k < n; k++) {
        int32_t v = c->env[l][k];
        // Two steps double the energy and an odd value adds the square root of 2. For values 7 and
        // 4, m becomes 3 and the exponent 9: 7 gives kSqrt2Q29 unshifted, 4 gives 2^28, which is
        // 2^(9 - 1) = 256.
        int32_t s = m - v / 2;
        if (s > 31) s = 31;
        e->env_mant[ch][l][k] = ((v & 1) ? kSqrt2Q29 : kOneQ29) >> s;
      }
    } else {
      for (int32_t k = 0; k < n; k++) {
        int32_t s = m - c->env[l][k];
        // Shifting a 32-bit value by 32 or more is undefined; at 31 the mantissa is already zero.
        if (s > 31) s = 31;
        e->env_mant[ch][l][k] = kOneQ29 >> s;
      }
    }
    // sbr_hf_adjust rebuilds the energy as mantissa times 2^(exponent - 29), so the 6 here makes a
    // value of zero stand for an energy of 64.
    e->env_exp[ch][l] = (int8_t)(m + 6);
  }
}

// Noise floors of one channel; false on a syntax failure or a value that no
// valid stream can give (0..30, balance 0..48 after doubling).
bool read_noise(aac_bits* b, const sbr_freq_tables* t, sbr_grid* g, sbr_channel* c, bool balance) {
  int32_t nq = t->N_Q;
  if (nq < 1 || nq > 5) return false;
  int32_t shift = balance ? 1 : 0;
  int32_t max = balance ? 48 : 30;
  bool ok = true;
  int32_t prev = g->prev_L_Q > 0 ? g->prev_L_Q - 1 : 0;
  int8_t last[5];
  // As in read_envelope, the previous frame's last floor is saved before it is overwritten. Noise
  // bands have a single resolution, so time deltas go band to band without time_ref.
  std::memcpy(last, c->noise[prev], sizeof last);
  for (int32_t l = 0; l < g->L_Q; l++) {
    int32_t vals[5];
    if (c->df_noise[l] == 0) {
      vals[0] = (int32_t)aac_bits_read(b, 5) << shift;
      for (int32_t k = 1; k < nq; k++) {
        int32_t d;
        if (!huff(b, balance ? BOOK_F_BAL_30 : BOOK_F_ENV_30, &d)) return false;
        vals[k] = vals[k - 1] + (d << shift);
      }
    } else {
      for (int32_t k = 0; k < nq; k++) {
        int32_t d;
        if (!huff(b, balance ? BOOK_T_NOISE_BAL : BOOK_T_NOISE, &d)) return false;
        vals[k] = last[k] + (d << shift);
      }
    }
    for (int32_t k = 0; k < nq; k++) {
      // Clamping at either end marks the frame as bad, yet reading continues so that the fields
      // after it stay in step.
      if (vals[k] > max) vals[k] = max, ok = false;
      if (vals[k] < 0) vals[k] = 0, ok = false;
      c->noise[l][k] = (int8_t)vals[k];
      last[k] = (int8_t)vals[k];
    }
  }
  g->prev_L_Q = g->L_Q;
  return ok;
}

void dequant_noise(const sbr_freq_tables* t, const sbr_grid* g, const sbr_channel* c, sbr_element_data* e, int32_t ch) {
  for (int32_t l = 0; l < g->L_Q; l++)
    for (int32_t k = 0; k < t->N_Q; k++) {
      int32_t v = c->noise[l][k];
      // The level is 2^(6 - v) with 24 fractional bits: v = 6 gives 2^24, or 1.0, which
      // sbr_hf_adjust splits evenly between noise and signal. Zero would give 2^30 and is held one
      // below it.
      e->noise[ch][l][k] = v <= 0 ? 0x3FFFFFFF : (v > 30 ? 0 : 1 << (30 - v));
    }
}

// Channel 0 holds the pair's common level and c1 the balance. Results overwrite the common level
// in place, so this must run once per frame, after channel 0 is dequantised.
void uncouple(const sbr_freq_tables* t, const sbr_grid* g, const sbr_channel* c1, sbr_element_data* e) {
  const int32_t* T = uncouple_table();
  for (int32_t l = 0; l < g->L_E; l++) {
    int32_t n = g->r[l] ? t->N_high : t->N_low;
    e->env_exp[1][l] = e->env_exp[0][l];
    for (int32_t k = 0; k < n; k++) {
      // The fine amplitude step counts in halves, so it is halved to reach the table's step.
      int32_t idx = g->amp_res == 0 ? c1->env[l][k] >> 1 : c1->env[l][k];
      idx = idx < 0 ? 0 : (idx > 24 ? 24 : idx);
      int64_t E = e->env_mant[0][l][k];
      // Shifting by 30 instead of 31 doubles the product, so index 12 gives both channels E
      // unchanged and other indices share out 2E. E is read before either write, and twice the
      // largest mantissa still fits 32 bits.
      e->env_mant[1][l][k] = (int32_t)((E * T[24 - idx]) >> 30);
      e->env_mant[0][l][k] = (int32_t)((E * T[idx]) >> 30);
    }
  }
  for (int32_t l = 0; l < g->L_Q; l++)
    for (int32_t k = 0; k < t->N_Q; k++) {
      int32_t idx = c1->noise[l][k];
      idx = idx < 0 ? 0 : (idx > 24 ? 24 : idx);
      int64_t N = e->noise[0][l][k];
      e->noise[1][l][k] = (int32_t)((N * T[24 - idx]) >> 30);
      e->noise[0][l][k] = (int32_t)((N * T[idx]) >> 30);
    }
}

void read_harmonics(aac_bits* b, const sbr_freq_tables* t, sbr_channel* c) {
  c->prev_add_harmonic_flag = c->add_harmonic_flag;
  c->add_harmonic_flag = (uint8_t)aac_bits_read(b, 1);
  int32_t n = 0;
  if (c->add_harmonic_flag)
    for (; n < t->N_high && n < SBR_MAX_BANDS; n++) c->add_harmonic[n] = (uint8_t)aac_bits_read(b, 1);
  // Bands without a flag are cleared, so nothing from an earlier frame lingers.
  for (; n < SBR_MAX_BANDS; n++) c->add_harmonic[n] = 0;
}

// Extended data. With `ps` (single channel elements) the budget is read as
// extension ids: the first parametric-stereo one is parsed, anything after
// it or of another id is skipped. Returns whether PS data was parsed.
bool read_extended(aac_bits* b, sbr_element_data* e, ps_params* ps) {
  e->bs_extended_data = (uint8_t)aac_bits_read(b, 1);
  e->extended_bytes = 0;
  if (!e->bs_extended_data) return false;
  int32_t size = (int32_t)aac_bits_read(b, 4);
  // 15 is an escape: eight more bits are added, for at most 270 bytes.
  if (size == 15) size += (int32_t)aac_bits_read(b, 8);
  e->extended_bytes = size;
  int32_t budget = size * 8;
  bool got = false;
  // Fewer than 8 remaining bits are padding. Without ps the loop is passed over and the whole
  // budget is skipped below.
  while (ps && budget > 7) {
    const int32_t id = (int32_t)aac_bits_read(b, 2);
    budget -= 2;
    if (id != 2 || got) break;
    budget -= ps_parse(ps, b, budget);
    got = true;
    if (budget < 0) {
      // The PS data ran past the extended data: it is not used, and the
      // payload length check refuses the element.
      ps->data_available = 0;
      return false;
    }
  }
  // The unread rest is skipped in full, which the exact length check at the end of
  // sbr_parse_element depends on.
  aac_bits_skip(b, budget);
  return got;
}

}  // namespace

// Exact matches count; a rate that is not in the table gives -1.
int32_t sbr_rate_index(int32_t rate) {
  for (int32_t i = 0; i < 12; i++)
    if (ZL_sampRateTab[i] == rate) return i;
  return -1;
}

int32_t sbr_start(sbr_state* s, int32_t core_rate) {
  std::memset(s, 0, sizeof *s);
  s->core_rate = core_rate;
  for (int32_t ch = 0; ch < SBR_MAX_CHANNELS; ch++) {
    s->chan[ch].reset = 1;
    // -1 matches no envelope number; the zero left by memset would make sbr_hf_adjust treat
    // envelope 0 as a transient.
    s->chan[ch].prev_transient = -1;
  }
  // The tables are chosen by the output rate, twice the core's.
  int32_t idx = sbr_rate_index(2 * core_rate);
  if (idx < 0 || idx > 8) return SBR_ERR_PARSE;
  s->rate_index = idx;
  // Default header, giving the channels usable tables before one arrives. Its count stays 0, so
  // sbr_parse_element still waits for a real header.
  sbr_header& h = s->header[0];
  h.bs_amp_res = 1;
  h.bs_start_freq = 15;
  h.bs_stop_freq = 6;
  h.bs_freq_scale = 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = 2;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  h.bs_interpol_freq = 1;
  h.bs_smoothing_mode = 1;
  int32_t r = sbr_build_freq_tables(&h, &s->freq[0], idx);
  for (int32_t ch = 1; ch < SBR_MAX_CHANNELS; ch++) {
    s->header[ch] = h;
    s->freq[ch] = s->freq[0];
  }
  s->frame_ok = s->prev_frame_ok = 1;
  return r;
}

int32_t sbr_parse_element(sbr_state* s, const sbr_ext_record* rec, int32_t first_channel) {
  if (!s) return SBR_ERR_NO_STATE;
  // Cleared before the early returns, so a frame without parametric stereo data does not report
  // the last frame's.
  s->ps_present = 0;
  if (rec->kind != 6 || (rec->ext_type != 13 && rec->ext_type != 14)) return 0;
  int32_t nch = rec->element_id == 0 ? 1 : (rec->element_id == 1 ? 2 : 0);
  if (nch == 0 || first_channel < 0 || first_channel + nch > SBR_MAX_CHANNELS) return SBR_ERR_PARSE;
  s->prev_frame_ok = s->frame_ok;
  aac_bits b;
  aac_bits_init(&b, rec->payload, rec->bytes, 0);
  // The payload repeats its extension type in the first 4 bits.
  if ((int32_t)aac_bits_read(&b, 4) != rec->ext_type) return SBR_ERR_PARSE;
  if (rec->ext_type == 14) {
    uint32_t crc = aac_bits_read(&b, 10);
    // 14 bits are the type and the checksum itself, which are not covered.
    int32_t bits = rec->bytes * 8 - 14;
    if (bits > aac_bits_left(&b)) bits = aac_bits_left(&b);
    if (bits < 0) bits = 0;
    s->frame_ok = crc10(b, bits) == crc;
    if (!s->frame_ok) return SBR_ERR_PARSE;
  }
  const int32_t c0 = first_channel;
  sbr_header* h = &s->header[c0];
  sbr_freq_tables* t = &s->freq[c0];
  if (aac_bits_read(&b, 1)) {
    int32_t idx = sbr_rate_index(2 * s->core_rate);
    if (idx < 0 || idx > 11) return SBR_ERR_PARSE;
    if (idx > 8) return SBR_ERR_LOW_RATE;
    s->rate_index = idx;
    // Kept for the comparison below and for going back if the new tables cannot be built.
    sbr_header old = *h;
    read_header(&b, h);
    bool changed = h->bs_start_freq != old.bs_start_freq || h->bs_stop_freq != old.bs_stop_freq ||
                   h->bs_freq_scale != old.bs_freq_scale || h->bs_alter_scale != old.bs_alter_scale ||
                   h->bs_xover_band != old.bs_xover_band || h->bs_noise_bands != old.bs_noise_bands;
    if (changed) s->chan[c0].reset = 1;
    // A reset still pending also forces a rebuild. The tables are built in a copy, so a failure
    // leaves the current ones intact.
    if (changed || s->chan[c0].reset) {
      sbr_freq_tables fresh = *t;
      if (sbr_build_freq_tables(h, &fresh, idx) != 0) {
        // Tables the signal processing cannot use: the header is refused and
        // the channel keeps its last good header and tables.
        *h = old;
        s->frame_ok = 0;
        return SBR_ERR_PARSE;
      }
      // The previous frame's band range belongs to the running signal, not to the header, and must
      // survive the rebuild.
      fresh.prev_k_x = t->prev_k_x;
      fresh.prev_M = t->prev_M;
      *t = fresh;
    }
    // A pair shares the first channel's header and tables, so both channels restart together.
    if (nch == 2) s->chan[c0 + 1].reset = s->chan[c0].reset;
  }
  // Without a header the data cannot be interpreted; this is not an error.
  if (h->count == 0) return 0;

  sbr_element_data* e = &s->elem;
  bool ok = true;
  if (nch == 1) {
    sbr_grid* g = &s->grid[c0];
    sbr_channel* c = &s->chan[c0];
    e->bs_coupling = 0;
    e->bs_data_extra = (uint8_t)aac_bits_read(&b, 1);
    if (e->bs_data_extra) e->bs_reserved = (uint8_t)aac_bits_read(&b, 4);
    if (!read_grid(&b, g, h->bs_amp_res)) return s->frame_ok = 0, SBR_ERR_PARSE;
    read_dtdf(&b, g, c);
    read_invf(&b, t, c);
    ok = read_envelope(&b, t, g, c, false);
    dequant_envelope(t, g, c, e, 0);
    // The call stands before && so that the floors are read even when the envelopes failed. The
    // same order is used for the pair below.
    ok = read_noise(&b, t, g, c, false) && ok;
    dequant_noise(t, g, c, e, 0);
    read_harmonics(&b, t, c);
    s->ps_present = read_extended(&b, e, &s->ps);
    // After a bad frame, time deltas would build on damaged envelopes. A frame whose first
    // envelope is coded over frequency needs no history and so can restore frame_ok. With ext_type
    // 14 a matching checksum has already set it.
    if (c->df_env[0] == 0 && ok) s->frame_ok = 1;
  } else {
    sbr_grid* g0 = &s->grid[c0];
    sbr_grid* g1 = &s->grid[c0 + 1];
    sbr_channel* ch0 = &s->chan[c0];
    sbr_channel* ch1 = &s->chan[c0 + 1];
    e->bs_data_extra = (uint8_t)aac_bits_read(&b, 1);
    if (e->bs_data_extra) e->bs_reserved = (uint8_t)aac_bits_read(&b, 8);
    e->bs_coupling = (int32_t)aac_bits_read(&b, 1);
    if (!e->bs_coupling) {
      if (!read_grid(&b, g0, h->bs_amp_res) || !read_grid(&b, g1, h->bs_amp_res)) return s->frame_ok = 0, SBR_ERR_PARSE;
      read_dtdf(&b, g0, ch0);
      read_dtdf(&b, g1, ch1);
      read_invf(&b, t, ch0);
      read_invf(&b, t, ch1);
      ok = read_envelope(&b, t, g0, ch0, false);
      ok = read_envelope(&b, t, g1, ch1, false) && ok;
      ok = read_noise(&b, t, g0, ch0, false) && ok;
      ok = read_noise(&b, t, g1, ch1, false) && ok;
      dequant_envelope(t, g0, ch0, e, 0);
      dequant_envelope(t, g1, ch1, e, 1);
      dequant_noise(t, g0, ch0, e, 0);
      dequant_noise(t, g1, ch1, e, 1);
    } else {
      if (!read_grid(&b, g0, h->bs_amp_res)) return s->frame_ok = 0, SBR_ERR_PARSE;
      // The coupled pair sends one grid, but the second channel's time deltas still refer to its
      // own last envelope and floor, so these three fields are kept across the copy.
      uint8_t keep_le = g1->prev_L_E, keep_lq = g1->prev_L_Q, keep_r = g1->prev_r;
      *g1 = *g0;
      g1->prev_L_E = keep_le, g1->prev_L_Q = keep_lq, g1->prev_r = keep_r;
      read_dtdf(&b, g0, ch0);
      read_dtdf(&b, g1, ch1);
      read_invf(&b, t, ch0);
      // The second channel takes over the first one's modes, after its own are saved for
      // chirp_factors.
      for (int32_t i = 0; i < 5; i++) ch1->prev_invf[i] = ch1->invf[i], ch1->invf[i] = ch0->invf[i];
      ok = read_envelope(&b, t, g0, ch0, false);
      ok = read_noise(&b, t, g0, ch0, false) && ok;
      // The second channel carries balance values, not levels. They stay as table indices for
      // uncouple and are not dequantised.
      ok = read_envelope(&b, t, g1, ch1, true) && ok;
      ok = read_noise(&b, t, g1, ch1, true) && ok;
      dequant_envelope(t, g0, ch0, e, 0);
      dequant_noise(t, g0, ch0, e, 0);
      uncouple(t, g0, ch1, e);
    }
    read_harmonics(&b, t, ch0);
    read_harmonics(&b, t, ch1);
    read_extended(&b, e, nullptr);
    // Both channels must start afresh, as either could otherwise build on a damaged envelope.
    if (ch0->df_env[0] == 0 && ch1->df_env[0] == 0 && ok) s->frame_ok = 1;
  }
  // Comes after the recovery above, so a decoding failure in this frame wins.
  if (!ok) s->frame_ok = 0;
  aac_bits_align(&b);
  // After alignment the payload must be used up exactly; too many or too few bytes mean that the
  // parse lost its place.
  if (aac_bits_overrun(&b) || b.pos / 8 != rec->bytes) s->frame_ok = 0;
  return s->frame_ok ? 0 : SBR_ERR_PARSE;
}
