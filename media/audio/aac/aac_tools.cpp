// Spectral decoding and the coding tools: Huffman decoding with pulses,
// inverse quantisation, mid/side and intensity stereo, noise substitution
// and temporal noise shaping, in 32-bit fixed point. After inverse
// quantisation a long-window spectrum carries a factor 2^4 and a short one
// 2^7 over the standard's scale, which the filterbank turns into 16-bit PCM
// with 14 fractional bits.
#include <string.h>

#include <bit>

#include "media/audio/aac/aac_dec_internal.h"

namespace {

constexpr int kMaxEscapeOnes = 8;  // 2^(8+4) + 4095 = 8191, the largest value

inline int32_t sext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

// A codeword of a spectral codebook at the top of peek: its symbol index,
// and in *used the bits of the codeword and of the sign bits behind it (one
// per nonzero value of an unsigned codebook). The first-level table gives
// both at once, so the reader moves on without waiting for the symbol;
// longer codewords take the count from the symbol (bits from sign_shift).
inline int32_t spectral_codeword(uint32_t peek, int32_t cb, const aac_huff_info* info, const uint16_t* sym,
                                 int sign_shift, int32_t* used) {
  const uint32_t e = ZL_huffLut[cb * 512 + (peek >> (32 - AAC_HUFF_LUT_BITS))];
  if (e) {
    *used = (int32_t)((e >> 12) + ((e >> 9) & 7));
    return (int32_t)(e & 511);
  }
  int32_t len = 0;
  const int32_t idx = aac_huff_lookup(peek, cb, info, &len);
  if (idx >= 0) *used = len + (int32_t)(sym[idx] >> sign_shift);
  return idx;
}

// Sign bits follow the codeword, one per nonzero value (1 = negative); the
// longest codeword (16 bits) and four signs fit in one 32-bit peek. `signs`
// holds the bits behind the codeword at its top.
template <int Count, int Bits>
inline void apply_signs(uint32_t signs, int32_t* v) {
  // Branch-free: which values are zero is as unpredictable as the signs.
  for (int i = 0; i < Count; i++) {
    const int32_t a = v[i] & ((1 << Bits) - 1);
    const uint32_t nz = a != 0;
    const int32_t neg = -(int32_t)(nz & (signs >> 31));
    v[i] = (a ^ neg) - neg;
    signs <<= nz;
  }
}

// The bits behind the codeword that starts peek: used minus the sign bits.
inline uint32_t sign_bits(uint32_t peek, int32_t used, uint32_t nsign) { return peek << (used - (int32_t)nsign); }

// A band's dequantisation: values -15 to 15 leave as mag[v] (the band's
// table, centred on 0), escapes through dequantise_one with frac and shift.
struct band_scale {
  const int32_t* mag;  // mag[-n .. n], n the largest magnitude of the codebook
  int32_t frac;        // 2^(sf/4)'s fraction, Q30
  int32_t shift;
};

int32_t dequantise_one(int32_t q, int32_t frac, int32_t shift);

// Field i of a value-lookup entry: Width bits each, the first at the top.
template <int Width>
inline int32_t lut_value(uint32_t e, int i) {
  return (int32_t)(e << (16 + Width * i)) >> (32 - Width);
}

// The short codewords come from the value lookup through a bit cache held
// in registers (the next bits at the top of a 64-bit word), so the chain
// from one codeword to the next is a shift, a load and a shift; longer
// codewords and escapes are read from the same cache, refilled. The cache
// works on a local copy of the reader (the stores of values cannot alias
// it) and lives across the bands of a channel.
struct band_reader {
  const aac_bits src;
  int32_t pos;
  uint64_t cache = 0;
  int32_t avail = 0;  // bits of cache from pos on

  explicit band_reader(const aac_bits* b) : src(*b), pos(b->pos) {}

  inline void consume(int32_t n) {
    cache <<= n;
    avail -= n;
    pos += n;
  }
  // At least 57 bits in the cache (zeros past the end of the data).
  inline void refill() {
    cache = aac_bits_load64(&src, pos >> 3) << (pos & 7);
    avail = 64 - (pos & 7);
  }
  // A codeword the lookup does not hold (longer than its 9 bits with the
  // signs, or an escape): its values into o, the cache moved past it.
  template <bool Dequant>
  __attribute__((noinline)) int32_t long_one(int32_t cb, int32_t* o, const band_scale& bs) {
    const aac_huff_info* info = &ZL_huffTabSpecInfo[cb - 1];
    const uint16_t* sym = ZL_huffTabSpec + info->offset;
    refill();
    const uint32_t peek = (uint32_t)(cache >> 32);
    int32_t used = 0;
    if (cb <= 4) {
      const int32_t idx = spectral_codeword(peek, cb, info, sym, 12, &used);
      if (idx < 0) return -1;
      consume(used);
      const uint32_t s = sym[idx];
      int32_t v[4] = {sext(s >> 9, 3), sext(s >> 6, 3), sext(s >> 3, 3), sext(s, 3)};
      if (s >> 12) apply_signs<4, 3>(sign_bits(peek, used, s >> 12), v);
      for (int i = 0; i < 4; i++) o[i] = Dequant ? bs.mag[v[i]] : v[i];
    } else if (cb <= 10) {
      const int32_t idx = spectral_codeword(peek, cb, info, sym, 10, &used);
      if (idx < 0) return -1;
      consume(used);
      const uint32_t s = sym[idx];
      int32_t v[2] = {sext(s >> 5, 5), sext(s, 5)};
      if (s >> 10) apply_signs<2, 5>(sign_bits(peek, used, s >> 10), v);
      for (int i = 0; i < 2; i++) o[i] = Dequant ? bs.mag[v[i]] : v[i];
    } else {
      const int32_t idx = spectral_codeword(peek, cb, info, sym, 12, &used);
      if (idx < 0) return -1;
      consume(used);
      const uint32_t s = sym[idx];
      int32_t v[2] = {(int32_t)((s >> 6) & 63), (int32_t)(s & 63)};
      uint32_t signs = sign_bits(peek, used, s >> 12);
      bool neg[2] = {false, false};
      for (int i = 0; i < 2; i++) {
        const uint32_t nz = v[i] != 0;
        neg[i] = nz & (signs >> 31);
        signs <<= nz;
      }
      for (int i = 0; i < 2; i++) {
        if (v[i] == 16) {
          // An escape: n ones, a zero, then n + 4 bits (at most 21 bits,
          // all in the refilled cache).
          refill();
          const int n = std::countl_one(cache);
          if (n > kMaxEscapeOnes) {
            consume(kMaxEscapeOnes + 1);
            return -1;
          }
          v[i] = (1 << (n + 4)) + (int32_t)((cache << (n + 1)) >> (64 - (n + 4)));
          consume(2 * n + 5);
          if (Dequant) v[i] = dequantise_one(v[i], bs.frac, bs.shift);
        } else if (Dequant) {
          v[i] = bs.mag[v[i]];  // the band's row holds the values up to 15
        }
        o[i] = neg[i] ? -v[i] : v[i];
      }
    }
    return 0;
  }
};

// Decodes the values of codebook cb into out[0 .. count): dequantised with
// Dequant, else as the quantised values. The cache is held in locals for
// the band: the reader's own fields are only touched around a long
// codeword, so the per-codeword chain never goes through memory.
template <bool Dequant>
inline __attribute__((always_inline)) int32_t band_values(band_reader& r, int32_t cb, int32_t* out, int32_t count,
                                                          const band_scale& bs) {
  const uint16_t* lut = ZL_huffSpecLut + (cb - 1) * 512;
#if defined(__GNUC__)
  // Opaque to the compiler, so the lookup addresses from this pointer
  // instead of adding the codebook's offset to every index on the chain.
  __asm__("" : "+r"(lut));
#endif
  const int32_t* mag = bs.mag;
  uint64_t cache = r.cache;
  int32_t avail = r.avail, pos = r.pos;
  auto next = [&]() -> uint32_t {
    if (avail < AAC_HUFF_LUT_BITS) {
      cache = aac_bits_load64(&r.src, pos >> 3) << (pos & 7);
      avail = 64 - (pos & 7);
    }
    return lut[cache >> (64 - AAC_HUFF_LUT_BITS)];
  };
  auto consume = [&](int32_t n) {
    cache <<= n;
    avail -= n;
    pos += n;
  };
  auto long_one = [&](int32_t* o) {
    r.pos = pos;
    const int32_t res = r.long_one<Dequant>(cb, o, bs);
    cache = r.cache;
    avail = r.avail;
    pos = r.pos;
    return res;
  };
  int32_t res = 0;
  if (cb <= 4) {
    for (int32_t k = 0; k < count; k += 4) {
      const uint32_t e = next();
      if (e) {
        consume((int32_t)(e & 15));
        for (int i = 0; i < 4; i++) out[k + i] = Dequant ? mag[lut_value<3>(e, i)] : lut_value<3>(e, i);
      } else if ((res = long_one(out + k)) < 0) {
        break;
      }
    }
  } else {
    for (int32_t k = 0; k < count; k += 2) {
      const uint32_t e = next();
      if (e) {
        consume((int32_t)(e & 15));
        for (int i = 0; i < 2; i++) out[k + i] = Dequant ? mag[lut_value<6>(e, i)] : lut_value<6>(e, i);
      } else if ((res = long_one(out + k)) < 0) {
        break;
      }
    }
  }
  r.cache = cache;
  r.avail = avail;
  r.pos = pos;
  return res < 0 ? -1 : 0;
}

template <bool Dequant>
int32_t decode_band(aac_bits* b, int32_t cb, int32_t* out, int32_t count, const band_scale& bs) {
  band_reader r(b);
  const int32_t res = band_values<Dequant>(r, cb, out, count, bs);
  b->pos = r.pos;
  return res;
}

inline int32_t shift_sat(int64_t v, int32_t shift) {
  if (shift >= 0) {
    if (shift > 63) shift = 63;
    return aac_sat32(v >> shift);
  }
  int32_t l = -shift;
  if (l > 32) l = 32;
  if (v > ((int64_t)INT32_MAX >> l)) return INT32_MAX;
  if (v < ((int64_t)INT32_MIN >> l)) return INT32_MIN;
  return (int32_t)(v * ((int64_t)1 << l));
}

inline int32_t floor_div4(int32_t v) { return v >> 2; }

// |v| to the 4/3 power (times 2^13): exact from the table up to 1024,
// interpolated on the eighth-size steps above.
inline int32_t pow43(int32_t q) {
  if (q <= 1024) return ZL_invQuantTab[q] >> 4;
  const int32_t i = q >> 3, f = q & 7;
  return ZL_invQuantTab[i] + ((ZL_invQuantTab[i + 1] - ZL_invQuantTab[i]) >> 3) * f;
}

// The values of one band with a right shift of 1 to 62, branch-free for the
// vector unit: the magnitude is never negative, so the product shifts as an
// unsigned value and only the upper limit can saturate.
template <bool Interpolate>
AAC_HOT_LOOP void dequantise_values(int32_t* __restrict x, int32_t count, int32_t frac, int32_t shift) {
  const uint64_t round = (uint64_t)1 << (shift - 1);
  for (int32_t k = 0; k < count; k++) {
    const int32_t v = x[k];
    const int32_t sign = v >> 31;
    const int32_t q = ((v ^ sign) - sign) & 8191;
    uint32_t m;  // below 2^31, as frac is: the product is a 32x32-bit one
    if constexpr (Interpolate) {
      const int32_t i = q >> 3, f = q & 7;
      const int32_t exact = ZL_invQuantTab[q < 1024 ? q : 1024] >> 4;
      const int32_t interp = ZL_invQuantTab[i] + ((ZL_invQuantTab[i + 1] - ZL_invQuantTab[i]) >> 3) * f;
      m = (uint32_t)(q <= 1024 ? exact : interp);
    } else {
      m = (uint32_t)(ZL_invQuantTab[q < 1024 ? q : 1024] >> 4);  // the limit only guards the table
    }
    const uint64_t p = ((uint64_t)m * (uint32_t)frac + round) >> shift;
    const int32_t r = (int32_t)(p < (uint64_t)INT32_MAX ? p : (uint64_t)INT32_MAX);
    x[k] = (r ^ sign) - sign;
  }
}

// Bands whose values all lie in the table (nearly all) skip the
// interpolation; only the escape codebook's values can lie beyond
// it (other codebooks give at most 12, and four pulses add at most 60).
void dequantise_band_common(int32_t* x, int32_t count, int32_t frac, int32_t shift, bool escapes) {
  uint32_t large = 0;
  if (escapes)
    for (int32_t k = 0; k < count; k++) large |= (uint32_t)x[k] + 1024u > 2048u;
  if (large)
    dequantise_values<true>(x, count, frac, shift);
  else
    dequantise_values<false>(x, count, frac, shift);
}

// One band of quantised values in place: value^(4/3) times 2^(sf/4), the
// shift fixed per band. Ordinary scale factors shift right by 1 to 62 and
// round; the rest go through the saturating general form.
void dequantise_band(int32_t* x, int32_t count, int32_t frac, int32_t shift, bool escapes) {
  if (shift > 0 && shift < 63) {
    dequantise_band_common(x, count, frac, shift, escapes);
    return;
  }
  for (int32_t k = 0; k < count; k++) {
    const int32_t v = x[k];
    if (v == 0) continue;
    const int32_t q = (v < 0 ? -v : v) & 8191;
    int64_t p = (int64_t)pow43(q) * frac;
    if (shift > 0) p += (int64_t)1 << 62;
    const int32_t r = shift_sat(p, shift);
    x[k] = v < 0 ? -r : r;
  }
}

// One magnitude q (0 to 8191) dequantised: the value the band loops give.
int32_t dequantise_one(int32_t q, int32_t frac, int32_t shift) {
  if (shift > 0 && shift < 63) {
    const uint64_t p = ((uint64_t)(uint32_t)pow43(q) * (uint32_t)frac + ((uint64_t)1 << (shift - 1))) >> shift;
    return (int32_t)(p < (uint64_t)INT32_MAX ? p : (uint64_t)INT32_MAX);
  }
  if (q == 0) return 0;
  int64_t p = (int64_t)pow43(q) * frac;
  if (shift > 0) p += (int64_t)1 << 62;
  return shift_sat(p, shift);
}

// The largest magnitude below the escape of codebooks 1 to 11.
constexpr int32_t kMaxMagnitude[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 15};

// The values -15 .. 15 of a band with a right shift of 1 to 62 into
// table[1 .. 31]: all sixteen magnitudes at once, which costs the vector
// unit no more than the few a small codebook needs.
AAC_HOT_LOOP void fill_scale_table(int32_t* __restrict table, uint32_t frac, int32_t shift) {
  const uint64_t round = (uint64_t)1 << (shift - 1);
  auto magnitude = [&](int32_t q) {
    const uint64_t p = ((uint64_t)(uint32_t)(ZL_invQuantTab[q] >> 4) * frac + round) >> shift;
    return (int32_t)(p < (uint64_t)INT32_MAX ? p : (uint64_t)INT32_MAX);
  };
  // Each half computed on its own: reading the stored half back would
  // wait on its stores.
  for (int32_t q = 0; q < 16; q++) table[16 + q] = magnitude(q);
  for (int32_t j = 1; j < 16; j++) table[j] = -magnitude(16 - j);
}

// A band's scale: 2^(sf/4) as a Q30 fraction and a shift (long windows
// carry 2^4 over the standard's scale, short ones 2^7), with the
// dequantised values -n .. n of the codebook's range in table[16 - n ..
// 16 + n]. Neighbouring bands often share their scale factor, so the table
// is kept while it serves.
struct scale_rows;
struct scale_table {
  const scale_rows* rows = nullptr;
  int32_t values[33];
  int32_t sf = INT32_MIN;
  int32_t n = -1;  // values[16 - n .. 16 + n] hold this scale factor's values
};

// The same values for every scale factor 0 to 255 (all a global gain and
// its usual steps give), for long and short windows, built once: such a
// band only picks its row. Row [s][sf][16 + q] holds value q. The values
// -2 .. 2 of codebooks 1 to 4 (most bands) are also kept in rows of their
// own, [s][sf][3 + q], a cache line for two scale factors instead of two
// lines for one: the rows a channel's bands pick are fetched again after
// each filterbank run.
struct scale_rows {
  int32_t v[2][256][32];
  alignas(64) int32_t small[2][256][8];
};

const scale_rows& common_scale_rows() {
  static scale_rows rows;
  static const bool built = [] {
    for (int32_t s = 0; s < 2; s++) {
      for (int32_t sf = 0; sf < 256; sf++) {
        int32_t* row = rows.v[s][sf];
        const int32_t frac = ZL_pow2FracQ30[sf & 3], shift = (s ? 61 : 64) - floor_div4(sf);
        row[0] = 0;
        for (int32_t q = 0; q < 16; q++) {
          row[16 + q] = dequantise_one(q, frac, shift);
          if (q) row[16 - q] = -row[16 + q];
        }
        for (int32_t q = -2; q <= 2; q++) rows.small[s][sf][3 + q] = row[16 + q];
      }
    }
    return true;
  }();
  (void)built;
  return rows;
}

band_scale scale_of_rare(int32_t sf, int32_t base_shift, int32_t cb, scale_table* t);

inline band_scale scale_of(int32_t sf, int32_t base_shift, int32_t cb, scale_table* t) {
  if ((uint32_t)sf < 256) {
    const int32_t s = base_shift == 61;
    return band_scale{cb <= 4 ? t->rows->small[s][sf] + 3 : t->rows->v[s][sf] + 16, ZL_pow2FracQ30[sf & 3],
                      base_shift - floor_div4(sf)};
  }
  return scale_of_rare(sf, base_shift, cb, t);
}

// Scale factors outside the built rows: the band's own table.
band_scale scale_of_rare(int32_t sf, int32_t base_shift, int32_t cb, scale_table* t) {
  int32_t* table = t->values;
  band_scale bs{table + 16, ZL_pow2FracQ30[sf & 3], base_shift - floor_div4(sf)};
  const int32_t n = kMaxMagnitude[cb];
  if (sf == t->sf && n <= t->n) return bs;
  t->sf = sf;
  if (bs.shift > 0 && bs.shift < 63 && n > 4) {
    fill_scale_table(table, (uint32_t)bs.frac, bs.shift);
    t->n = 15;
  } else {
    for (int32_t q = 0; q <= n; q++) {
      table[16 + q] = dequantise_one(q, bs.frac, bs.shift);
      table[16 - q] = -table[16 + q];
    }
    t->n = n;
  }
  return bs;
}

}  // namespace

// Bands are dequantised as they are decoded; a channel with pulses takes
// its quantised values first, adds the pulses to them and then dequantises.
int32_t aac_spectral_data(aac_bits* b, aac_channel* c, int32_t frame_length) {
  const aac_ics_info* ics = &c->ics;
  int32_t* spec = c->buf;
  scale_table mag;
  mag.rows = &common_scale_rows();
  const band_scale none{nullptr, 0, 0};
  if (ics->window_sequence != AAC_EIGHT_SHORT) {
    // Only what no band writes is cleared (spec[0 .. done) is set).
    const bool pulses = c->pulse.present;
    int32_t done = 0;
    band_reader r(b);
    for (int32_t sfb = 0; sfb < ics->max_sfb; sfb++) {
      int32_t cb = c->cb[sfb];
      int32_t start = ics->swb[sfb];
      int32_t end = ics->swb[sfb + 1];
      if (end > frame_length) end = frame_length;
      if (cb == 0 || cb > 11 || start >= end) continue;
      if (start > done) memset(spec + done, 0, sizeof(int32_t) * (start - done));
      const int32_t res = pulses
                              ? band_values<false>(r, cb, spec + start, end - start, none)
                              : band_values<true>(r, cb, spec + start, end - start, scale_of(c->sf[sfb], 64, cb, &mag));
      if (res < 0) {
        b->pos = r.pos;
        memset(spec + start, 0, sizeof(int32_t) * (frame_length - start));
        return -1;
      }
      done = end;
    }
    b->pos = r.pos;
    if (done < frame_length) memset(spec + done, 0, sizeof(int32_t) * (frame_length - done));
    if (pulses) {
      if (c->pulse.start_sfb >= ics->num_swb) return -1;
      int32_t k = ics->swb[c->pulse.start_sfb];
      for (int32_t i = 0; i < c->pulse.count; i++) {
        k += c->pulse.offset[i];
        if (k >= frame_length) return -1;
        if (spec[k] > 0)
          spec[k] += c->pulse.amp[i];
        else
          spec[k] -= c->pulse.amp[i];
      }
      for (int32_t sfb = 0; sfb < ics->max_sfb; sfb++) {
        const int32_t cb = c->cb[sfb];
        if (cb == 0 || cb > 11) continue;
        const int32_t sf = c->sf[sfb];
        const int32_t start = ics->swb[sfb];
        const int32_t end = ics->swb[sfb + 1] < frame_length ? ics->swb[sfb + 1] : frame_length;
        if (start < end)
          dequantise_band(spec + start, end - start, ZL_pow2FracQ30[sf & 3], 64 - floor_div4(sf), cb == 11);
      }
    }
  } else {
    memset(spec, 0, sizeof(int32_t) * frame_length);
    const int32_t wlen = frame_length / 8;
    int32_t win = 0;
    for (int32_t g = 0; g < ics->num_groups; g++) {
      for (int32_t sfb = 0; sfb < ics->max_sfb; sfb++) {
        int32_t cb = c->cb[g * 16 + sfb];
        int32_t start = ics->swb[sfb];
        int32_t end = ics->swb[sfb + 1];
        if (end > wlen) end = wlen;
        if (cb == 0 || cb > 11 || start >= end) continue;
        const band_scale bs = scale_of(c->sf[g * 16 + sfb], 61, cb, &mag);
        for (int32_t w = 0; w < ics->group_len[g]; w++) {
          if (decode_band<true>(b, cb, spec + (win + w) * wlen + start, end - start, bs) < 0) return -1;
        }
      }
      win += ics->group_len[g];
    }
  }
  return aac_bits_overrun(b) ? -1 : 0;
}

int32_t aac_band_kinds(aac_channel* c, int32_t is_sce) {
  const aac_ics_info* ics = &c->ics;
  c->uses_noise = 0;
  c->uses_intensity = 0;
  for (int32_t g = 0; g < ics->num_groups; g++) {
    for (int32_t sfb = 0; sfb < ics->max_sfb; sfb++) {
      const int32_t cb = c->cb[g * 16 + sfb];
      if (cb == 13) c->uses_noise = 1;
      if (cb == 14 || cb == 15) {
        if (is_sce) return AAC_ERR_ELEMENT;
        c->uses_intensity = 1;
      }
    }
  }
  return 0;
}

int32_t aac_stereo(aac_decoder* d, aac_channel* l, aac_channel* r) {
  if (!d->common_window) return 0;
  const aac_ics_info* ics = &l->ics;
  const bool shortw = ics->window_sequence == AAC_EIGHT_SHORT;
  const int32_t stride = shortw ? d->frame_length / 8 : 0;
  if (d->ms_mask_present == 0 && !r->uses_intensity) return 0;
  int32_t win = 0;
  for (int32_t g = 0; g < ics->num_groups; g++) {
    for (int32_t sfb = 0; sfb < ics->max_sfb; sfb++) {
      int32_t band = g * 16 + sfb;
      int32_t start = ics->swb[sfb], end = ics->swb[sfb + 1];
      if (end > (shortw ? stride : d->frame_length)) return -1;
      int32_t rcb = r->cb[band], lcb = l->cb[band];
      bool ms = d->ms_mask_present == 2 || (d->ms_mask_present == 1 && d->ms_used[band]);
      for (int32_t w = 0; w < ics->group_len[g]; w++) {
        int32_t* lx = l->buf + (win + w) * stride;
        int32_t* rx = r->buf + (win + w) * stride;
        if (rcb == 14 || rcb == 15) {
          bool in_phase = rcb == 15;
          if (d->ms_mask_present == 1 && d->ms_used[band]) in_phase = !in_phase;
          int32_t s = -r->sf[band];
          int32_t gq = ZL_pow2FracQ30[s & 3];
          if (!in_phase) gq = -gq;
          int32_t shift = 30 - floor_div4(s);
          for (int32_t k = start; k < end; k++) rx[k] = shift_sat((int64_t)lx[k] * gq, shift);
        } else if (ms && lcb < 13 && rcb < 13) {
          for (int32_t k = start; k < end; k++) {
            int64_t a = lx[k], b = rx[k];
            lx[k] = aac_sat32(a + b);
            rx[k] = aac_sat32(a - b);
          }
        }
      }
    }
    win += ics->group_len[g];
  }
  return 0;
}

// Integer square root of a 64-bit value.
static uint32_t isqrt64(uint64_t v) {
  uint64_t r = 0, bit = (uint64_t)1 << 62;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return (uint32_t)r;
}

void aac_pns(aac_decoder* d, aac_channel* c, aac_channel* left_of_pair, int32_t index_in_pair) {
  if (!c->uses_noise) return;
  const aac_ics_info* ics = &c->ics;
  const bool shortw = ics->window_sequence == AAC_EIGHT_SHORT;
  const int32_t stride = shortw ? d->frame_length / 8 : 0;
  const int32_t scale_bits = shortw ? 7 : 4;
  int32_t win = 0;
  for (int32_t g = 0; g < ics->num_groups; g++) {
    for (int32_t sfb = 0; sfb < ics->max_sfb; sfb++) {
      int32_t band = g * 16 + sfb;
      if (c->cb[band] != 13) continue;
      if (sfb < 40) c->ics.ltp_used[sfb] = 0;
      int32_t start = ics->swb[sfb], end = ics->swb[sfb + 1];
      bool correlated = index_in_pair == 1 && left_of_pair && d->common_window && left_of_pair->cb[band] == 13 &&
                        (d->ms_mask_present == 2 || (d->ms_mask_present == 1 && d->ms_used[band]));
      for (int32_t w = 0; w < ics->group_len[g]; w++) {
        int32_t* x = c->buf + (win + w) * stride;
        int32_t slot = ((win + w) * 64 + sfb) & 511;
        uint32_t seed;
        if (correlated) {
          seed = d->pns_seed_at[slot];
        } else {
          seed = d->noise_seed;
          if (index_in_pair == 0) d->pns_seed_at[slot] = seed;
        }
        uint64_t energy = 0;
        for (int32_t k = start; k < end; k++) {
          seed = seed * 1664525u + 1013904223u;
          int32_t v = (int32_t)seed >> 16;
          x[k] = v;
          energy += (uint64_t)((int64_t)v * v);
        }
        if (!correlated) d->noise_seed = seed;
        if (energy == 0) continue;
        // x * 2^(nrg / 4) / sqrt(energy), in the decoder's spectral scale.
        uint32_t root = isqrt64(energy);
        if (root == 0) root = 1;
        int32_t t = c->sf[band] + 4 * scale_bits;
        int32_t frac = ZL_pow2FracQ30[t & 3];
        int32_t shift = 30 - floor_div4(t);
        for (int32_t k = start; k < end; k++) {
          int64_t num = (int64_t)x[k] * frac / (int64_t)root;
          x[k] = shift_sat(num, shift);
        }
      }
    }
    win += ics->group_len[g];
  }
}

void aac_tns_apply(aac_channel* c, int32_t sf_index, int32_t frame_length) {
  if (!c->tns.present) return;
  const aac_ics_info* ics = &c->ics;
  const bool shortw = ics->window_sequence == AAC_EIGHT_SHORT;
  const int32_t max_bands = shortw ? ZL_tnsMaxBandsShort[sf_index] : ZL_tnsMaxBandsLong[sf_index];
  const int32_t stride = shortw ? frame_length / 8 : 0;
  for (int32_t w = 0; w < ics->num_windows; w++) {
    int32_t top = ics->num_swb;
    for (int32_t f = 0; f < c->tns.n_filt[w]; f++) {
      int32_t bottom = top - c->tns.length[w][f];
      if (bottom < 0) bottom = 0;
      int32_t order = c->tns.order[w][f];
      int32_t lo = bottom, hi = top;
      top = bottom;
      if (order == 0) continue;
      int32_t lim = ics->max_sfb < max_bands ? ics->max_sfb : max_bands;
      if (lo > lim) lo = lim;
      if (hi > lim) hi = lim;
      int32_t start = ics->swb[lo], end = ics->swb[hi];
      if (start >= end) continue;
      // Reflection coefficients to a direct-form filter, Q20.
      int32_t a[AAC_TNS_MAX_ORDER], t[AAC_TNS_MAX_ORDER];
      for (int32_t m = 0; m < order; m++) {
        int32_t k = c->tns.coef[w][f][m];
        for (int32_t i = 0; i < m; i++) t[i] = a[i] + (int32_t)(((int64_t)k * a[m - 1 - i]) >> 31);
        for (int32_t i = 0; i < m; i++) a[i] = t[i];
        a[m] = k >> 11;
      }
      int32_t* x = c->buf + w * stride;
      int32_t inc = c->tns.direction[w][f] ? -1 : 1;
      int32_t pos = inc > 0 ? start : end - 1;
      int32_t len = end - start;
      for (int32_t n = 0; n < len; n++, pos += inc) {
        int64_t acc = (int64_t)x[pos] << 20;
        int32_t taps = n < order ? n : order;
        for (int32_t i = 1; i <= taps; i++) acc -= (int64_t)a[i - 1] * x[pos - i * inc];
        x[pos] = aac_sat32((acc + (1 << 19)) >> 20);
      }
    }
  }
}
