// MPEG audio Layer III decoder. See mp3_dec.h.
//
// Fixed-point formats (Qn: n fraction bits):
//   Huffman magnitudes |x|^(4/3)  Q13
//   spectral lines and subband samples after the IMDCT  Q23 (headroom of 256)
//   cosine matrices, windows, intensity factors  Q30; alias and 2^(-k/4) Q31
//   synthesis window  the exact integers 65536 * D[i]
// Every stage accumulates in 64 bits and saturates back to 32 bits, so a
// damaged stream can only give loud noise, never an overflow.
#include "media/audio/mp3/mp3_dec.h"

#include <stddef.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "media/audio/mp3/mp3_tables.h"
#include "media/demux/adec/cdk_adec_codec.h"

namespace {

// Sizes reported in the memory-size record.
constexpr int32_t kBlock1Bytes = 10940;
constexpr int32_t kBlock2Bytes = 5292;
constexpr int32_t kMaxPayload = 1437;  // largest frame (1441) less its header
constexpr int32_t kMaxSamples = 1152;

// Inner result codes.
enum : int32_t {
  kOk = 0,
  kNeedMore = 2,
  kNotLayer3 = 8,
  kReservoirShort = 9,
  kBadRate = 10,
  kBadBitrate = 11,
  kFrameCapacity = 14,
  kTooManyChannels = -3,
};

constexpr int32_t kReservoirBytes = 2048;
constexpr int32_t kReservoirPad = 32;  // zero bytes behind the data: the bit reader peeks ahead
constexpr int32_t kReservoirKeep = 512;

struct mp3_header {
  int32_t version;  // 1 MPEG-1, 0 MPEG-2, 2 MPEG-2.5
  int32_t layer;    // 1 Layer III
  int32_t crc;
  int32_t bitrate_index;
  int32_t rate_index;
  int32_t padding;
  int32_t mode;
  int32_t mode_ext;
  int32_t channels;
};

// Work block 1: history that outlives a frame.
struct mp3_state {
  uint8_t reservoir[kReservoirBytes + kReservoirPad];
  int32_t reservoir_bytes;
  int32_t overlap[2][576];   // second half of the last IMDCT, Q23, sample-major (i * 32 + subband)
  int32_t synth[2][16][32];  // cosine-transform outputs of the last 16 slots, Q23
  int32_t synth_pos[2];
  int32_t free_format_bytes;  // frame length without padding of a free-format stream, 0 unknown
  mp3_header header;
  int32_t frames;
};
static_assert(sizeof(mp3_state) <= kBlock1Bytes, "decoder state must fit its work block");

struct mp3_granule {
  int32_t part23;
  int32_t big_values;
  int32_t global_gain;
  int32_t sf_compress;
  int32_t block_type;  // 0 normal, 1 start, 2 short, 3 stop
  int32_t mixed;
  int32_t table[3];
  int32_t subblock_gain[3];
  int32_t region1;  // first line of region 1
  int32_t region2;  // first line of region 2
  int32_t preflag;
  int32_t sf_scale;
  int32_t count1_table;
  int32_t bad;  // region boundary past the last band: the granule is silent
};

struct mp3_scalefactors {
  uint8_t l[22];
  uint8_t s[13][3];
  uint8_t l_max[22];  // largest coded value per band: an illegal intensity position (lower rates)
  uint8_t s_max[13];
};

// Work block 2: one frame's side information and working data.
struct mp3_work {
  mp3_granule gr[2][2];
  int32_t scfsi[2][4];
  int32_t main_data_begin;
  mp3_scalefactors sf[2];
  int32_t nonzero[2];  // one past the last nonzero line per channel
  int32_t intensity_scale;
  int32_t xr[2][576];
};
static_assert(sizeof(mp3_work) <= kBlock2Bytes, "frame data must fit its work block");

struct mp3_bitstream {
  const uint8_t* data;
  int32_t left;
  int32_t consumed;
  int32_t needed;
  int32_t last_sync;
  int32_t payload;
  int32_t samples;
  int32_t rate;
  int32_t channels;
  int32_t channels_copy;
  int32_t channel_field;
};

struct mp3_wrapper {
  void* (*alloc)(size_t);
  void* (*fill)(void*, int, size_t);
  void* (*copy)(void*, const void*, size_t);
  void (*free)(void*);
  int32_t option[2];
  int32_t mem_size[6];  // block 1, block 2, payload, payload, 32, samples
  void* block1;
  void* block2;
  mp3_state* st;
  mp3_bitstream bs;
  int32_t out_channels;    // channel capacity of the output
  int32_t frame_capacity;  // samples per channel
  int16_t* dest[2];
  int32_t stride[2];
  int32_t locked_rate;
  int32_t locked_channels;
  int32_t agreement;
  int32_t last_result;
  int32_t header_consumed;
};

// ---------------------------------------------------------------------------
// Arithmetic helpers

#if defined(__x86_64__)
// The vector builds below use AVX-512 F, BW, DQ and VL.
inline bool host_has_avx512() {
  return __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}
#endif

// Saturates symmetrically, so every value can be negated.
// The kernels of requantisation and of the stages from alias reduction to
// the synthesis are forced inline so that each build of their callers (plain
// and, on x86-64, AVX2 and AVX-512) gets its own copy for its instruction set.
#define MP3_KERNEL inline __attribute__((always_inline))

// Written as a clamp of the 64-bit value, which vectorises as min and max.
MP3_KERNEL int32_t sat32(int64_t v) {
  v = v > INT32_MAX ? INT32_MAX : v;
  v = v < -INT32_MAX ? -INT32_MAX : v;
  return static_cast<int32_t>(v);
}

// A synthesis sum (window integers times Q23) rounded into 16 bits.
MP3_KERNEL int16_t clamp16(int64_t acc) {
  int64_t v = (acc + (int64_t{1} << 23)) >> 24;
  v = v > 32767 ? 32767 : v;
  v = v < -32768 ? -32768 : v;
  return static_cast<int16_t>(v);
}

inline int32_t mul_q30(int32_t a, int32_t b) { return sat32((static_cast<int64_t>(a) * b + (int64_t{1} << 29)) >> 30); }

// ---------------------------------------------------------------------------
// Bit reader over a buffer with at least 8 readable bytes behind `end`.

struct mp3_bits {
  const uint8_t* buf;
  int32_t pos;  // bit position
  int32_t end;  // bit position of the end of the data
};

inline uint32_t peek32(const mp3_bits& b) {
  const uint8_t* p = b.buf + (b.pos >> 3);
  uint64_t v = (uint64_t{p[0]} << 32) | (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) |
               uint64_t{p[4]};
  return static_cast<uint32_t>(v >> (8 - (b.pos & 7)));
}

inline int32_t get_bits(mp3_bits& b, int32_t n) {
  if (n == 0) return 0;
  uint32_t v = peek32(b) >> (32 - n);
  b.pos += n;
  return static_cast<int32_t>(v);
}

// Walks a code table from its start `base` (offsets of the deeper levels are
// relative to it) on the left-aligned bits `v`: returns the code's leaf and
// adds the bits of the levels above the leaf's to `used`.
inline uint32_t huff_leaf(uint64_t v, int32_t& used, const uint16_t* base, int32_t bits) {
  const uint16_t* t = base;
  for (;;) {
    uint32_t e = t[(v << used) >> (64 - bits)];
    if (!(e & 0x8000)) return e;
    used += bits;
    bits = static_cast<int32_t>((e >> 11) & 0xf);
    t = base + (e & 0x7ff);
  }
}

// A leaf's bits in its level, its code's sign bits included.
inline int32_t leaf_bits(uint32_t e) { return static_cast<int32_t>(e >> 10); }
// The count of sign bits of a big-values leaf.
inline int32_t leaf_signs(uint32_t e) { return static_cast<int32_t>((e >> 8) & 3); }

// |x|^(4/3), Q13, for 0 <= x <= 15 + 8191.
inline int32_t pow43(int32_t x) {
  if (x <= 1024) return mp3t_pow43[x];
  int32_t i = x >> 3;
  int32_t f = x & 7;
  int32_t a = mp3t_pow43_coarse[i];
  int32_t c = mp3t_pow43_coarse[i + 1];
  return a + static_cast<int32_t>((static_cast<int64_t>(c - a) * f) >> 3);
}

// Multiplies Q13 magnitudes by 2^(e/4) into Q23: one factor 2^(-k/4) (Q31)
// and one rounding shift for a whole band.
struct mp3_gain {
  int32_t factor;
  int32_t shift;  // right shift of the 64-bit product; below 1: a gain that saturates
};

inline mp3_gain band_gain(int32_t e) {
  const int32_t m = e + 40;  // 10 more fraction bits
  const int32_t k = (-m) & 3;
  const int32_t a = (m + k) >> 2;  // m = 4a - k
  return mp3_gain{mp3t_pow2_quarter[k], 31 - a};
}

MP3_KERNEL void scale_lines(int32_t* xr, int32_t from, int32_t to, mp3_gain g) {
  if (g.shift >= 63) {
    for (int32_t i = from; i < to; i++) xr[i] = 0;
    return;
  }
  if (g.shift >= 1) {
    const int64_t round = int64_t{1} << (g.shift - 1);
    for (int32_t i = from; i < to; i++) xr[i] = sat32((static_cast<int64_t>(xr[i]) * g.factor + round) >> g.shift);
    return;
  }
  // A gain this large only comes from a damaged stream: any nonzero line saturates.
  for (int32_t i = from; i < to; i++) xr[i] = xr[i] > 0 ? INT32_MAX : (xr[i] < 0 ? -INT32_MAX : 0);
}

// ---------------------------------------------------------------------------
// Header

int32_t sample_rate_row(const mp3_header& h) { return h.version == 1 ? 0 : (h.version == 0 ? 1 : 2); }

int32_t header_rate(const mp3_header& h) { return mp3t_sample_rate[3 * sample_rate_row(h) + h.rate_index]; }

int32_t header_bitrate(const mp3_header& h, int32_t index) {
  return 1000 * mp3t_bitrate_kbps[h.version == 1 ? 0 : 1][index];
}

int32_t header_samples(const mp3_header& h) { return h.version == 1 ? 1152 : 576; }

// Frame payload (frame length less the 4 header bytes) for a bit-rate index.
int32_t header_payload(const mp3_header& h, int32_t index) {
  int32_t bits =
      static_cast<int32_t>(static_cast<int64_t>(header_samples(h)) * header_bitrate(h, index) / header_rate(h));
  return (bits - 8 * (1 - h.padding) - 24) / 8;
}

int32_t mp3_dec_parse_header(const uint8_t* p, mp3_header* h) {
  int32_t v = (p[1] >> 3) & 3;
  h->version = v == 3 ? 1 : (v == 2 ? 0 : 2);
  h->layer = (p[1] >> 1) & 3;
  h->crc = (p[1] & 1) == 0;
  h->bitrate_index = p[2] >> 4;
  h->rate_index = (p[2] >> 2) & 3;
  h->padding = (p[2] >> 1) & 1;
  h->mode = p[3] >> 6;
  h->mode_ext = (p[3] >> 4) & 3;
  if (h->rate_index == 3) return kBadRate;
  if (h->bitrate_index == 15) return kBadBitrate;
  if (h->layer != 1) return kNotLayer3;
  h->channels = h->mode == 3 ? 1 : 2;
  return kOk;
}

// Offset of the next byte 0xFF followed by a byte of 0xE0 or more, or -1.
int32_t mp3_dec_find_sync(const uint8_t* p, int32_t n) {
  for (int32_t i = 0; i + 1 < n; i++) {
    if (p[i] == 0xFF && p[i + 1] >= 0xE0) return i;
  }
  return -1;
}

// Length of a free-format frame without its padding: the distance to the
// next free-format Layer III header of the same version and rate. 0: none in
// the bytes at hand.
int32_t free_format_length(const uint8_t* frame, int32_t n, const mp3_header& h) {
  for (int32_t i = 4; i + 3 < n; i++) {
    if (frame[i] != 0xFF || (frame[i + 1] & 0xFE) != (frame[1] & 0xFE)) continue;
    if ((frame[i + 2] >> 4) != 0 || ((frame[i + 2] >> 2) & 3) != h.rate_index) continue;
    return i - h.padding;
  }
  return 0;
}

// The largest free-format frame worth waiting for.
constexpr int32_t kMaxFreeFrame = 2880;

// Searches and parses the next header, consuming the bytes passed over and
// the header itself.
int32_t search_header(mp3_wrapper* w) {
  mp3_bitstream& bs = w->bs;
  mp3_state* st = w->st;
  for (;;) {
    int32_t at = mp3_dec_find_sync(bs.data, bs.left);
    if (at < 0) {
      int32_t skip = bs.left > 0 ? bs.left - 1 : 0;
      bs.data += skip;
      bs.left -= skip;
      bs.consumed += skip;
      bs.needed = 32;
      return kNeedMore;
    }
    bs.data += at;
    bs.left -= at;
    bs.consumed += at;
    bs.last_sync = bs.consumed;
    if (bs.left < 4) {
      bs.needed = 4;
      return kNeedMore;
    }
    mp3_header h;
    int32_t code = mp3_dec_parse_header(bs.data, &h);
    if (code == kOk) {
      int32_t payload;
      if (h.bitrate_index != 0) {
        st->free_format_bytes = 0;
        payload = header_payload(h, h.bitrate_index);
      } else {
        int32_t len = st->free_format_bytes;
        if (len == 0) len = free_format_length(bs.data, bs.left, h);
        if (len == 0 && bs.left <= kMaxFreeFrame) {
          bs.needed = kMaxFreeFrame + 1;
          return kNeedMore;  // the header stays: its length is found with more bytes
        }
        if (len < 4 + 17 + 32) {
          code = kNotLayer3;  // no second header near enough: not a frame
        } else {
          st->free_format_bytes = len;
          payload = len + h.padding - 4;
        }
      }
      if (code == kOk) {
        int32_t rate = header_rate(h);
        if (rate == w->locked_rate && h.channels == w->locked_channels) {
          if (w->agreement < 1024) w->agreement++;
        } else if (w->agreement > 2) {
          code = kBadRate;  // a false sync inside a stream that has settled
        } else {
          w->locked_rate = rate;
          w->locked_channels = h.channels;
          w->agreement = 0;
        }
        if (code == kOk) {
          st->header = h;
          bs.payload = payload;
          bs.needed = payload;
          bs.samples = header_samples(h);
          bs.rate = rate;
          bs.channels = bs.channels_copy = h.channels;
          bs.data += 4;
          bs.left -= 4;
          bs.consumed += 4;
          return kOk;
        }
      }
    }
    // Not a usable header: step one byte past the sync and search again.
    bs.data += 1;
    bs.left -= 1;
    bs.consumed += 1;
    if (bs.left <= 4) return code;
  }
}

// ---------------------------------------------------------------------------
// Side information

int32_t read_side_info(mp3_wrapper* w, mp3_bits& b) {
  mp3_state* st = w->st;
  mp3_work* wk = static_cast<mp3_work*>(w->block2);
  const mp3_header& h = st->header;
  const int32_t nch = h.channels;
  const bool mpeg1 = h.version == 1;
  const int32_t rate = 3 * sample_rate_row(h) + h.rate_index;
  if (mpeg1) {
    wk->main_data_begin = get_bits(b, 9);
    get_bits(b, nch == 1 ? 5 : 3);
    for (int32_t ch = 0; ch < nch; ch++)
      for (int32_t g = 0; g < 4; g++) wk->scfsi[ch][g] = get_bits(b, 1);
  } else {
    wk->main_data_begin = get_bits(b, 8);
    get_bits(b, nch == 1 ? 1 : 2);
  }
  const int32_t ngr = mpeg1 ? 2 : 1;
  for (int32_t gr = 0; gr < ngr; gr++) {
    for (int32_t ch = 0; ch < nch; ch++) {
      mp3_granule& g = wk->gr[gr][ch];
      g.part23 = get_bits(b, 12);
      g.big_values = get_bits(b, 9);
      if (g.big_values > 288) g.big_values = 288;
      g.global_gain = get_bits(b, 8);
      g.sf_compress = get_bits(b, mpeg1 ? 4 : 9);
      g.bad = 0;
      if (get_bits(b, 1)) {
        g.block_type = get_bits(b, 2);
        g.mixed = get_bits(b, 1);
        g.table[0] = get_bits(b, 5);
        g.table[1] = get_bits(b, 5);
        g.table[2] = 0;
        for (int32_t i = 0; i < 3; i++) g.subblock_gain[i] = get_bits(b, 3);
        if (g.block_type == 0) g.bad = 1;  // window switching with a reserved block type
        if (g.block_type == 2) {
          g.region1 = rate == 8 ? 72 : 36;
        } else {
          g.region1 = mp3t_sfb_long[rate][8];
        }
        g.region2 = 576;
      } else {
        g.block_type = 0;
        g.mixed = 0;
        for (int32_t i = 0; i < 3; i++) g.table[i] = get_bits(b, 5);
        for (int32_t i = 0; i < 3; i++) g.subblock_gain[i] = 0;
        int32_t r0 = get_bits(b, 4);
        int32_t r1 = get_bits(b, 3);
        if (r0 + r1 + 2 > 22) {
          g.bad = 1;  // a boundary past the last band
          g.region1 = g.region2 = 576;
        } else {
          g.region1 = mp3t_sfb_long[rate][r0 + 1];
          g.region2 = mp3t_sfb_long[rate][r0 + r1 + 2];
        }
      }
      g.preflag = mpeg1 ? get_bits(b, 1) : 0;
      g.sf_scale = get_bits(b, 1);
      g.count1_table = get_bits(b, 1);
    }
  }
  return kOk;
}

// ---------------------------------------------------------------------------
// Scale factors

void read_scalefactors_mpeg1(mp3_bits& b, const mp3_granule& g, const int32_t* scfsi, int32_t gr,
                             mp3_scalefactors& sf) {
  const int32_t slen1 = mp3t_slen[0][g.sf_compress];
  const int32_t slen2 = mp3t_slen[1][g.sf_compress];
  if (g.block_type == 2) {
    int32_t sfb = 0;
    if (g.mixed) {
      for (; sfb < 8; sfb++) sf.l[sfb] = static_cast<uint8_t>(get_bits(b, slen1));
      sfb = 3;
    }
    for (; sfb < 12; sfb++) {
      int32_t n = sfb < 6 ? slen1 : slen2;
      for (int32_t w = 0; w < 3; w++) sf.s[sfb][w] = static_cast<uint8_t>(get_bits(b, n));
    }
    for (int32_t w = 0; w < 3; w++) sf.s[12][w] = 0;
  } else {
    static const int32_t kGroup[5] = {0, 6, 11, 16, 21};
    for (int32_t grp = 0; grp < 4; grp++) {
      if (gr == 1 && scfsi[grp]) continue;  // kept from granule 0
      int32_t n = grp < 2 ? slen1 : slen2;
      for (int32_t sfb = kGroup[grp]; sfb < kGroup[grp + 1]; sfb++) sf.l[sfb] = static_cast<uint8_t>(get_bits(b, n));
    }
  }
  sf.l[21] = 0;
}

void read_scalefactors_lsf(mp3_bits& b, mp3_granule& g, bool intensity_right, mp3_scalefactors& sf,
                           int32_t* intensity_scale) {
  int32_t slen[4] = {0, 0, 0, 0};
  int32_t table;
  int32_t c = g.sf_compress;
  if (!intensity_right) {
    if (c < 400) {
      slen[0] = (c >> 4) / 5;
      slen[1] = (c >> 4) % 5;
      slen[2] = (c & 15) >> 2;
      slen[3] = c & 3;
      table = 0;
    } else if (c < 500) {
      c -= 400;
      slen[0] = (c >> 2) / 5;
      slen[1] = (c >> 2) % 5;
      slen[2] = c & 3;
      table = 1;
    } else {
      c -= 500;
      slen[0] = c / 3;
      slen[1] = c % 3;
      g.preflag = 1;
      table = 2;
    }
  } else {
    *intensity_scale = c & 1;
    c >>= 1;
    if (c < 180) {
      slen[0] = c / 36;
      slen[1] = (c % 36) / 6;
      slen[2] = (c % 36) % 6;
      table = 3;
    } else if (c < 244) {
      c -= 180;
      slen[0] = (c & 63) >> 4;
      slen[1] = (c & 15) >> 2;
      slen[2] = c & 3;
      table = 4;
    } else {
      c -= 244;
      slen[0] = c / 3;
      slen[1] = c % 3;
      table = 5;
    }
  }
  const int32_t kind = g.block_type == 2 ? (g.mixed ? 2 : 1) : 0;
  const uint8_t* nr = mp3t_nr_of_sfb[table][kind];
  // Scale factors in stream order: long bands first (all of them, or the
  // six of a mixed block), then short bands, three windows each.
  int32_t lsfb = 0, ssfb = 0, win = 0;
  const int32_t long_count = kind == 0 ? 21 : (kind == 2 ? 6 : 0);
  if (kind == 2) ssfb = 3;
  for (int32_t part = 0; part < 4; part++) {
    const int32_t n = slen[part];
    const uint8_t mx = static_cast<uint8_t>((1 << n) - 1);
    for (int32_t i = 0; i < nr[part]; i++) {
      uint8_t v = static_cast<uint8_t>(get_bits(b, n));
      if (lsfb < long_count) {
        sf.l[lsfb] = v;
        sf.l_max[lsfb] = mx;
        lsfb++;
      } else if (ssfb < 12) {
        sf.s[ssfb][win] = v;
        sf.s_max[ssfb] = mx;
        if (++win == 3) {
          win = 0;
          ssfb++;
        }
      }
    }
  }
  for (; lsfb < 22; lsfb++) {
    sf.l[lsfb] = 0;
    sf.l_max[lsfb] = 0;
  }
  for (; ssfb < 13; ssfb++) {
    for (; win < 3; win++) sf.s[ssfb][win] = 0;
    sf.s_max[ssfb] = 0;
    win = 0;
  }
  // The top band has no scale factor: its intensity position is that of the band below.
  sf.l_max[21] = sf.l_max[20];
  sf.s_max[12] = sf.s_max[11];
}

// ---------------------------------------------------------------------------
// Huffman decoding into |x|^(4/3) (Q13, signed). Returns one past the last
// nonzero line.

// A magnitude of 1 (Q13) with its sign bit applied when `one` is set.
inline int32_t signed_one(int32_t one, uint64_t sign_bits) {
  const int32_t sign = -(static_cast<int32_t>(sign_bits >> 63) & one);  // 0 or -1
  return ((8192 & -one) ^ sign) - sign;
}

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The granule's bits are held in `v`, left-aligned from bit `pos` on: `have`
// of them counted, the rest of v the stream's next bits too. Before each pair
// or quadruple the register is topped up to at least 56 counted bits from
// the byte at `next` without a branch (the bytes loaded ahead of the codes
// being looked up), as in the usual refill of a 64-bit bit buffer.
int32_t decode_huffman(mp3_bits& b, const mp3_granule& g, int32_t end, int32_t* xr) {
  const int32_t big = g.big_values * 2;
  int32_t i = 0;
  int32_t last = 0;
  int32_t pos = b.pos;
  const uint8_t* next = b.buf + (pos >> 3);
  uint64_t v = load_be64(next) << (pos & 7);
  int32_t have = 56 - (pos & 7);
  next += 7;
  auto refill = [&] {
    v |= load_be64(next) >> have;
    next += (63 - have) >> 3;
    have |= 56;
  };
  const int32_t bounds[3] = {g.region1 < big ? g.region1 : big, g.region2 < big ? g.region2 : big, big};
  for (int32_t r = 0; r < 3; r++) {
    const mp3t_huff_table& t = mp3t_huff[g.table[r]];
    const int32_t stop = bounds[r];
    if (i >= stop) continue;
    if (t.first_bits == 0) {
      for (; i < stop; i++) xr[i] = 0;
      continue;
    }
    const uint16_t* nodes = mp3t_huff_nodes + t.offset;
    const int32_t linbits = t.linbits;
    if (linbits == 0) {
      // No escapes: values below 16, taken without branches on the data.
      for (; i < stop; i += 2) {
        if (pos > end) {  // ran past the granule: the rest is noise, stop here
          for (; i < 576; i++) xr[i] = 0;
          b.pos = end;  // the next granule starts where the side information puts it
          return last;
        }
        refill();
        int32_t used = 0;
        const uint32_t e = huff_leaf(v, used, nodes, t.first_bits);
        const int32_t n = used + leaf_bits(e);
        const int32_t x = static_cast<int32_t>((e >> 4) & 15), y = static_cast<int32_t>(e & 15);
        const int32_t hx = x != 0, hy = y != 0;
        const uint64_t signs = v << (n - leaf_signs(e));
        const int32_t sx = -(static_cast<int32_t>(signs >> 63) & hx);  // 0 or -1
        const int32_t sy = -(static_cast<int32_t>((signs << hx) >> 63) & hy);
        v <<= n;
        have -= n;
        pos += n;
        xr[i] = (mp3t_pow43[x] ^ sx) - sx;
        xr[i + 1] = (mp3t_pow43[y] ^ sy) - sy;
        last = (x | y) ? i + 2 : last;
      }
      continue;
    }
    for (; i < stop; i += 2) {
      if (pos > end) {  // ran past the granule: the rest is noise, stop here
        for (; i < 576; i++) xr[i] = 0;
        b.pos = end;
        return last;
      }
      refill();
      int32_t used = 0;
      const uint32_t e = huff_leaf(v, used, nodes, t.first_bits);
      used += leaf_bits(e) - leaf_signs(e);  // the code itself
      // A 15 is followed by its escape (linbits more), a nonzero value by its
      // sign; both are taken without branches on the data.
      int32_t x = static_cast<int32_t>((e >> 4) & 15);
      int32_t y = static_cast<int32_t>(e & 15);
      const int32_t ex = -(x == 15), ey = -(y == 15);  // 0 or -1
      x += static_cast<int32_t>((v << used) >> (64 - linbits)) & ex;
      used += linbits & ex;
      const int32_t hx = x != 0;
      const int32_t sx = -(static_cast<int32_t>((v << used) >> 63) & hx);
      used += hx;
      y += static_cast<int32_t>((v << used) >> (64 - linbits)) & ey;
      used += linbits & ey;
      const int32_t hy = y != 0;
      const int32_t sy = -(static_cast<int32_t>((v << used) >> 63) & hy);
      used += hy;
      const int32_t vx = (pow43(x) ^ sx) - sx, vy = (pow43(y) ^ sy) - sy;
      v <<= used;
      have -= used;
      pos += used;
      xr[i] = vx;
      xr[i + 1] = vy;
      if (vx | vy) last = i + 2;
    }
  }
  // count1 region: quadruples of 0 and 1 until the granule's bits end.
  const uint16_t* c1 = g.count1_table ? mp3t_count1_b : mp3t_count1_a;
  const int32_t c1bits = g.count1_table ? 4 : 6;
  while (i <= 572 && pos < end) {
    refill();
    const uint32_t e = c1[v >> (64 - c1bits)];  // one level: every code fits
    const int32_t len = static_cast<int32_t>((e >> 4) & 15);
    const int32_t n = leaf_bits(e);
    if (pos + n > end) break;  // the last quadruple is cut: drop it
    // Each 1 is followed by its sign.
    const uint64_t signs = v << len;
    const int32_t o0 = (e >> 3) & 1, o1 = (e >> 2) & 1, o2 = (e >> 1) & 1, o3 = e & 1;
    xr[i] = signed_one(o0, signs);
    xr[i + 1] = signed_one(o1, signs << o0);
    xr[i + 2] = signed_one(o2, signs << (o0 + o1));
    xr[i + 3] = signed_one(o3, signs << (o0 + o1 + o2));
    v <<= n;
    have -= n;
    pos += n;
    if (e & 15) last = i + 4;
    i += 4;
  }
  for (; i < 576; i++) xr[i] = 0;
  b.pos = end;
  return last;
}

// ---------------------------------------------------------------------------
// Requantisation (in place, Q13 -> Q23)

MP3_KERNEL void requantise_body(const mp3_granule& g, const mp3_scalefactors& sf, int32_t rate, int32_t nonzero,
                                int32_t* xr) {
  const int32_t gain = g.global_gain - 210;
  const int32_t mult = g.sf_scale ? 4 : 2;
  const uint16_t* lb = mp3t_sfb_long[rate];
  const uint16_t* sb = mp3t_sfb_short[rate];
  int32_t i = 0;
  if (g.block_type != 2 || g.mixed) {
    const int32_t long_end = g.block_type == 2 ? (rate == 8 ? 72 : 36) : 576;
    for (int32_t sfb = 0; sfb < 22 && i < long_end && i < nonzero; sfb++) {
      int32_t e = gain - mult * (sf.l[sfb] + (g.preflag ? mp3t_pretab[sfb] : 0));
      int32_t stop = lb[sfb + 1] < long_end ? lb[sfb + 1] : long_end;
      scale_lines(xr, i, stop, band_gain(e));
      i = stop;
    }
    if (g.block_type != 2) return;
    i = long_end;
  }
  for (int32_t sfb = g.mixed ? 3 : 0; sfb < 13 && i < nonzero; sfb++) {
    const int32_t width = sb[sfb + 1] - sb[sfb];
    for (int32_t w = 0; w < 3; w++) {
      int32_t e = gain - 8 * g.subblock_gain[w] - mult * sf.s[sfb][w];
      scale_lines(xr, i, i + width, band_gain(e));
      i += width;
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void
requantise_avx512(const mp3_granule& g, const mp3_scalefactors& sf, int32_t rate, int32_t nonzero, int32_t* xr) {
  requantise_body(g, sf, rate, nonzero, xr);
}

__attribute__((target("avx2"))) void requantise_avx2(const mp3_granule& g, const mp3_scalefactors& sf, int32_t rate,
                                                     int32_t nonzero, int32_t* xr) {
  requantise_body(g, sf, rate, nonzero, xr);
}
#endif

void requantise(const mp3_granule& g, const mp3_scalefactors& sf, int32_t rate, int32_t nonzero, int32_t* xr) {
#if defined(__x86_64__)
  if (host_has_avx512()) {
    requantise_avx512(g, sf, rate, nonzero, xr);
    return;
  }
  if (__builtin_cpu_supports("avx2")) {
    requantise_avx2(g, sf, rate, nonzero, xr);
    return;
  }
#endif
  requantise_body(g, sf, rate, nonzero, xr);
}

// ---------------------------------------------------------------------------
// Stereo (on the lines in stream order, before reordering)

constexpr int32_t kInvSqrt2 = 0x5A82799A;  // 1/sqrt(2), Q31

void mid_side(int32_t* l, int32_t* r, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; i++) {
    int64_t m = l[i], s = r[i];
    l[i] = sat32(((m + s) * kInvSqrt2 + (int64_t{1} << 30)) >> 31);
    r[i] = sat32(((m - s) * kInvSqrt2 + (int64_t{1} << 30)) >> 31);
  }
}

// Intensity stereo for lines [from, to) with position `pos`; false when the
// position is illegal (the band is then coded as mid-side or plain stereo).
bool intensity_band(bool mpeg1, int32_t pos, int32_t illegal, int32_t scale, int32_t* l, int32_t* r, int32_t from,
                    int32_t to) {
  if (mpeg1) {
    if (pos >= 7) return false;
    const int32_t k = mp3t_is_right[pos];
    for (int32_t i = from; i < to; i++) {
      int32_t x = l[i];
      int32_t right = mul_q30(x, k);
      r[i] = right;
      l[i] = sat32(static_cast<int64_t>(x) - right);
    }
    return true;
  }
  if (pos == illegal) return false;
  const int32_t(*t)[2] = scale ? mp3t_is_lsf_1 : mp3t_is_lsf_0;
  const int32_t kl = t[pos][0], kr = t[pos][1];
  for (int32_t i = from; i < to; i++) {
    int32_t x = l[i];
    l[i] = mul_q30(x, kl);
    r[i] = mul_q30(x, kr);
  }
  return true;
}

void stereo(mp3_work* wk, const mp3_header& h, int32_t gr, int32_t rate) {
  int32_t* l = wk->xr[0];
  int32_t* r = wk->xr[1];
  const mp3_granule& g = wk->gr[gr][1];
  const mp3_scalefactors& sf = wk->sf[1];
  const bool ms = (h.mode_ext & 2) != 0;
  const bool is = (h.mode_ext & 1) != 0;
  const bool mpeg1 = h.version == 1;
  int32_t end = wk->nonzero[0] > wk->nonzero[1] ? wk->nonzero[0] : wk->nonzero[1];
  if (!is) {
    if (ms) mid_side(l, r, 0, end);
    return;
  }
  const uint16_t* lb = mp3t_sfb_long[rate];
  const uint16_t* sb = mp3t_sfb_short[rate];
  if (g.block_type != 2) {
    // Bands above the last one holding a nonzero right line are intensity coded.
    int32_t first = 0;
    if (wk->nonzero[1] > 0) {
      while (lb[first + 1] < wk->nonzero[1]) first++;
      first++;
    }
    if (ms) mid_side(l, r, 0, lb[first < 22 ? first : 22]);
    for (int32_t sfb = first; sfb < 22; sfb++) {
      int32_t band = sfb < 21 ? sfb : 20;
      if (!intensity_band(mpeg1, sf.l[band], sf.l_max[band], wk->intensity_scale, l, r, lb[sfb], lb[sfb + 1]) && ms)
        mid_side(l, r, lb[sfb], lb[sfb + 1]);
    }
    return;
  }
  // Short blocks: the bound is found per window. Lines are in stream order:
  // band by band, three windows each.
  const int32_t long_end = g.mixed ? (rate == 8 ? 72 : 36) : 0;
  const int32_t first_short = g.mixed ? 3 : 0;
  int32_t bound[3];
  bool any_short_nonzero = false;
  for (int32_t w = 0; w < 3; w++) {
    bound[w] = first_short;
    for (int32_t sfb = first_short; sfb < 13; sfb++) {
      const int32_t width = sb[sfb + 1] - sb[sfb];
      const int32_t start = 3 * sb[sfb] + w * width;
      for (int32_t k = 0; k < width; k++) {
        if (r[start + k] != 0) {
          bound[w] = sfb + 1;
          any_short_nonzero = true;
          break;
        }
      }
    }
  }
  // Long part of a mixed block: intensity only when no short line is nonzero.
  if (long_end > 0) {
    int32_t first = 0;
    for (int32_t i = long_end - 1; i >= 0; i--) {
      if (r[i] != 0) {
        while (lb[first + 1] <= i) first++;
        first++;
        break;
      }
    }
    if (any_short_nonzero) first = 22;
    for (int32_t sfb = 0; lb[sfb] < long_end; sfb++) {
      bool done = sfb >= first &&
                  intensity_band(mpeg1, sf.l[sfb], sf.l_max[sfb], wk->intensity_scale, l, r, lb[sfb], lb[sfb + 1]);
      if (!done && ms) mid_side(l, r, lb[sfb], lb[sfb + 1]);
    }
  }
  for (int32_t sfb = first_short; sfb < 13; sfb++) {
    const int32_t width = sb[sfb + 1] - sb[sfb];
    const int32_t band = sfb < 12 ? sfb : 11;
    for (int32_t w = 0; w < 3; w++) {
      const int32_t start = 3 * sb[sfb] + w * width;
      bool done = sfb >= bound[w] &&
                  intensity_band(mpeg1, sf.s[band][w], sf.s_max[band], wk->intensity_scale, l, r, start, start + width);
      if (!done && ms) mid_side(l, r, start, start + width);
    }
  }
}

// ---------------------------------------------------------------------------
// Reordering, alias reduction, IMDCT, synthesis

void reorder(const mp3_granule& g, int32_t rate, int32_t* xr) {
  const uint16_t* sb = mp3t_sfb_short[rate];
  int32_t tmp[576];
  const int32_t first = g.mixed ? 3 : 0;
  const int32_t start = 3 * sb[first];
  for (int32_t sfb = first; sfb < 13; sfb++) {
    const int32_t base = 3 * sb[sfb];
    const int32_t width = sb[sfb + 1] - sb[sfb];
    for (int32_t w = 0; w < 3; w++)
      for (int32_t k = 0; k < width; k++) tmp[base + 3 * k + w] = xr[base + w * width + k];
  }
  memcpy(xr + start, tmp + start, sizeof(int32_t) * static_cast<size_t>(576 - start));
}

MP3_KERNEL void alias_reduce(int32_t* xr, int32_t boundaries) {
  for (int32_t sb = 1; sb <= boundaries; sb++) {
    int32_t* lo = xr + 18 * sb - 1;
    int32_t* hi = xr + 18 * sb;
    for (int32_t i = 0; i < 8; i++) {
      int64_t a = lo[-i], b = hi[i];
      lo[-i] = sat32((a * mp3t_alias_cs[i] - b * mp3t_alias_ca[i] + (int64_t{1} << 30)) >> 31);
      hi[i] = sat32((b * mp3t_alias_cs[i] + a * mp3t_alias_ca[i] + (int64_t{1} << 30)) >> 31);
    }
  }
}

// The transforms below run on L independent inputs at once: value k of
// input s is x[k * L + s]. Every step is the same operation over the inputs,
// which the vectoriser turns into SIMD.

// 9-point DCT-II: X[k] = sum of x[n] cos((2n+1) k pi / 18). Lines n and
// 8 - n share the cosine up to the sign (-1)^k; x[4] adds (-1)^(k/2) for
// even k.
template <int32_t L>
MP3_KERNEL void dct9(const int32_t* x, int32_t* out) {
  int64_t sum[4][L], dif[4][L];
  for (int32_t n = 0; n < 4; n++) {
    for (int32_t s = 0; s < L; s++) {
      sum[n][s] = static_cast<int64_t>(x[n * L + s]) + x[(8 - n) * L + s];
      dif[n][s] = static_cast<int64_t>(x[n * L + s]) - x[(8 - n) * L + s];
    }
  }
  for (int32_t k = 0; k < 9; k++) {
    const int32_t* c = mp3t_dct9_cos + 4 * k;
    const int64_t(*v)[L] = (k & 1) ? dif : sum;
    const int64_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    const int32_t* mid = x + 4 * L;
    for (int32_t s = 0; s < L; s++) {
      // Terms of up to 2^62 each: summed two bits down so five cannot overflow.
      int64_t acc = ((v[0][s] * c0) >> 2) + ((v[1][s] * c1) >> 2) + ((v[2][s] * c2) >> 2) + ((v[3][s] * c3) >> 2);
      if (!(k & 1)) acc += (k & 2) ? -(static_cast<int64_t>(mid[s]) << 28) : (static_cast<int64_t>(mid[s]) << 28);
      out[k * L + s] = sat32((acc + (int64_t{1} << 27)) >> 28);
    }
  }
}

// 18-point DCT-IV: c[n] = sum of x[k] cos((n + 1/2)(k + 1/2) pi / 18).
// Inside, the values carry 3 more fraction bits (Q26 for Q23 lines): the
// running difference at the end adds up the rounding of every step.
template <int32_t L>
MP3_KERNEL void dct4_18(const int32_t* x, int32_t* c) {
  constexpr int32_t kExtra = 3;
  int32_t u[18 * L];
  for (int32_t k = 0; k < 18; k++) {
    const int32_t t = mp3t_dct4_twiddle[k];
    for (int32_t s = 0; s < L; s++)
      u[k * L + s] = sat32((static_cast<int64_t>(x[k * L + s]) * t + (int64_t{1} << (29 - kExtra))) >> (30 - kExtra));
  }
  // U = DCT-II(u): even outputs from the folded sums, odd ones from pairs of
  // the transform of the scaled differences.
  int32_t a[9 * L], b[9 * L], ea[9 * L], ob[9 * L];
  for (int32_t i = 0; i < 9; i++) {
    const int32_t f = mp3t_dct18_factor[i];
    for (int32_t s = 0; s < L; s++) {
      const int64_t p = u[i * L + s], q = u[(17 - i) * L + s];
      a[i * L + s] = sat32(p + q);
      b[i * L + s] = sat32((p * f - q * f + (int64_t{1} << 26)) >> 27);
    }
  }
  dct9<L>(a, ea);
  dct9<L>(b, ob);
  // U[n] = c[n] + c[n - 1], with c[-1] = c[0].
  int64_t prev[L];
  for (int32_t s = 0; s < L; s++) {
    prev[s] = ea[s] / 2;
    c[s] = sat32((prev[s] + (1 << (kExtra - 1))) >> kExtra);
  }
  for (int32_t n = 1; n < 18; n++) {
    const int32_t* o = ob + (n / 2) * L;
    const int32_t* e = ea + (n / 2) * L;
    for (int32_t s = 0; s < L; s++) {
      const int64_t un = (n & 1) ? static_cast<int64_t>(o[s]) + (n < 17 ? o[L + s] : 0) : e[s];
      prev[s] = un - prev[s];
      c[n * L + s] = sat32((prev[s] + (1 << (kExtra - 1))) >> kExtra);
    }
  }
}

// The 36-point IMDCT of one subband from its 18-point DCT-IV c: the outputs
// are c[9..17], then -c[17..0], then -c[0..8], windowed and overlapped.
MP3_KERNEL void imdct_long(const int32_t* c, const int32_t* window, int32_t* overlap, int32_t* out) {
  for (int32_t i = 0; i < 9; i++) out[i] = sat32(static_cast<int64_t>(mul_q30(c[i + 9], window[i])) + overlap[i]);
  for (int32_t i = 9; i < 18; i++) out[i] = sat32(static_cast<int64_t>(overlap[i]) - mul_q30(c[26 - i], window[i]));
  for (int32_t i = 18; i < 27; i++) overlap[i - 18] = -mul_q30(c[26 - i], window[i]);
  for (int32_t i = 27; i < 36; i++) overlap[i - 18] = -mul_q30(c[i - 27], window[i]);
}

// Matrix transposes between the line order of the spectrum (18 lines per
// subband) and the sample-major order of the transforms: out[c][r] =
// in[r][c]. The plain form is what the vectoriser gets; the x86-64 vector
// builds move 8 x 8 tiles through registers instead. transpose_part does
// rows [r0, r1) and columns [c0, c1) of an R x C matrix.
template <int32_t R, int32_t C>
MP3_KERNEL void transpose_part(const int32_t* in, int32_t* out, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
  for (int32_t r = r0; r < r1; r++)
    for (int32_t c = c0; c < c1; c++) out[c * R + r] = in[r * C + c];
}

#if defined(__x86_64__)
template <int32_t R, int32_t C>
__attribute__((target("avx2"))) void transpose_avx2(const int32_t* in, int32_t* out) {
  constexpr int32_t kR = R & ~7, kC = C & ~7;
  for (int32_t r = 0; r < kR; r += 8) {
    for (int32_t c = 0; c < kC; c += 8) {
      __m256i a[8], t[8], u[8];
      for (int32_t i = 0; i < 8; i++) a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + (r + i) * C + c));
      for (int32_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(a[i], a[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(a[i], a[i + 1]);
      }
      for (int32_t i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
      }
      // u[j] holds columns j and j + 4 of rows 0..3, u[4 + j] those of rows 4..7.
      for (int32_t j = 0; j < 4; j++) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (c + j) * R + r),
                            _mm256_permute2x128_si256(u[j], u[4 + j], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (c + 4 + j) * R + r),
                            _mm256_permute2x128_si256(u[j], u[4 + j], 0x31));
      }
    }
  }
  // What the tiles leave: the last columns of the tiled rows, then the last rows.
  transpose_part<R, C>(in, out, 0, kR, kC, C);
  transpose_part<R, C>(in, out, kR, R, 0, C);
}
#endif

// IMDCT with overlap-add and frequency inversion, in place: on return xr
// holds 18 time samples per subband. The transforms run on all 32 subbands
// at once on the sample-major form t (line k of subband sb at k * 32 + sb),
// and the overlap is kept sample-major too.
template <typename Kernels>
MP3_KERNEL void hybrid_body(const mp3_granule& g, int32_t rate, int32_t nonzero, int32_t* overlap, int32_t* xr) {
  const int32_t long_sbs = g.block_type == 2 ? (g.mixed ? (rate == 8 ? 4 : 2) : 0) : 32;
  const int32_t* window = mp3t_imdct_window[g.mixed ? 0 : g.block_type];
  // Subbands past the last nonzero line (and its alias spill) only release
  // their overlap.
  int32_t active = (nonzero + 17) / 18 + 1;
  if (active > 32) active = 32;
  int32_t t[18 * 32], o[18 * 32];
  Kernels::template transpose<32, 18>(xr, t);
  if (long_sbs == 32) {
    int32_t c[18 * 32];
    dct4_18<32>(t, c);
    // The 36 outputs are c[9..17], then -c[17..0], then -c[0..8].
    for (int32_t i = 0; i < 18; i++) {
      const int32_t* ci = c + (i < 9 ? i + 9 : 26 - i) * 32;
      const int32_t* ov = overlap + i * 32;
      const int32_t wi = window[i];
      const bool minus = i >= 9;
      for (int32_t sb = 0; sb < 32; sb++) {
        const int32_t y = mul_q30(ci[sb], wi);
        o[i * 32 + sb] = sb < active ? sat32(static_cast<int64_t>(ov[sb]) + (minus ? -y : y)) : ov[sb];
      }
    }
    for (int32_t j = 0; j < 18; j++) {
      const int32_t* cj = c + (j < 9 ? 8 - j : j - 9) * 32;
      int32_t* ov = overlap + j * 32;
      const int32_t wj = window[18 + j];
      for (int32_t sb = 0; sb < 32; sb++) ov[sb] = sb < active ? -mul_q30(cj[sb], wj) : 0;
    }
  } else {
    // Three 12-point IMDCTs per subband (windows w of lines 3k + w), laid
    // over each other at 6 + 6w. The long subbands of a mixed block are
    // left alone here and done one by one below.
    int32_t z[36 * 32] = {};
    for (int32_t w = 0; w < 3; w++) {
      for (int32_t i = 0; i < 12; i++) {
        const int32_t* row = mp3t_imdct_short + 6 * i;
        int32_t* zi = z + (6 + 6 * w + i) * 32;
        for (int32_t sb = 0; sb < 32; sb++) {
          int64_t acc = 0;
          for (int32_t k = 0; k < 6; k++) acc += (static_cast<int64_t>(t[(3 * k + w) * 32 + sb]) * row[k]) >> 2;
          zi[sb] = sat32(zi[sb] + ((acc + (int64_t{1} << 27)) >> 28));
        }
      }
    }
    for (int32_t i = 0; i < 18; i++) {
      int32_t* ov = overlap + i * 32;
      const int32_t* zi = z + i * 32;
      const int32_t* zn = z + (18 + i) * 32;
      for (int32_t sb = 0; sb < 32; sb++) {
        const bool idle = sb >= active, skip = sb < long_sbs;
        o[i * 32 + sb] = idle ? ov[sb] : sat32(static_cast<int64_t>(zi[sb]) + ov[sb]);
        ov[sb] = idle ? 0 : (skip ? ov[sb] : zn[sb]);
      }
    }
    for (int32_t sb = 0; sb < long_sbs && sb < active; sb++) {
      int32_t x[18], c[18], ov[18], out[18];
      for (int32_t k = 0; k < 18; k++) {
        x[k] = t[k * 32 + sb];
        ov[k] = overlap[k * 32 + sb];
      }
      dct4_18<1>(x, c);
      imdct_long(c, window, ov, out);
      for (int32_t k = 0; k < 18; k++) {
        o[k * 32 + sb] = out[k];
        overlap[k * 32 + sb] = ov[k];
      }
    }
  }
  // Frequency inversion: odd samples of odd subbands change sign.
  for (int32_t i = 1; i < 18; i += 2)
    for (int32_t sb = 1; sb < 32; sb += 2) o[i * 32 + sb] = -o[i * 32 + sb];
  Kernels::template transpose<18, 32>(o, xr);
}

// X[i] = sum of x[k] cos(i (2k+1) pi / 2n) for n = 32, 16, ... 1: the even
// outputs are the transform of the folded sums, the odd ones the adjacent
// pairs of the transform of the scaled differences. The transform runs on
// kSlots slots at once: x[k * kSlots + s] is value k of slot s, which is the
// layout the IMDCT leaves (18 samples per subband), and every step is the
// same operation over the slots, which the vectoriser turns into SIMD.
template <int32_t N>
const int32_t* dct_factors() {
  if constexpr (N == 32) return mp3t_dct_factor_32;
  if constexpr (N == 16) return mp3t_dct_factor_16;
  if constexpr (N == 8) return mp3t_dct_factor_8;
  if constexpr (N == 4) return mp3t_dct_factor_4;
  return mp3t_dct_factor_2;
}

constexpr int32_t kSlots = 18;

// Output row k goes to out + k * Step * kSlots: both halves of a transform
// are written straight into their rows of the caller's output (the odd rows
// then summed in place, each with the next).
template <int32_t N, int32_t Step = 1>
MP3_KERNEL void dct_ii(const int32_t* x, int32_t* out) {
  if constexpr (N == 1) {
    for (int32_t s = 0; s < kSlots; s++) out[s] = x[s];
  } else {
    constexpr int32_t h = N / 2;
    const int32_t* f = dct_factors<N>();
    int32_t a[h * kSlots], b[h * kSlots];
    for (int32_t i = 0; i < h; i++) {
      const int32_t* xu = x + i * kSlots;
      const int32_t* xv = x + (N - 1 - i) * kSlots;
      const int32_t fi = f[i];
      for (int32_t s = 0; s < kSlots; s++) {
        const int64_t u = xu[s], v = xv[s];
        a[i * kSlots + s] = sat32(u + v);
        b[i * kSlots + s] = sat32((u * fi - v * fi + (int64_t{1} << 26)) >> 27);
      }
    }
    dct_ii<h, 2 * Step>(a, out);
    dct_ii<h, 2 * Step>(b, out + Step * kSlots);
    for (int32_t k = 0; k + 1 < h; k++) {
      int32_t* odd = out + (2 * k + 1) * Step * kSlots;
      const int32_t* next = odd + 2 * Step * kSlots;
      for (int32_t s = 0; s < kSlots; s++) odd[s] = sat32(static_cast<int64_t>(odd[s]) + next[s]);
    }
  }
}

// The synthesis window of one slot: the 32 outputs from the cosine
// transforms X of the slot at `x` and the 15 before it (at x - 32 * age).
// The 64 values of the standard's V for a slot are X[16..31], 0,
// -X[31..17] and -X[16..0], -X[1..15], which the loop reads directly. Of each pair of ring slots
// (A, B), A[16..31] and B[16..1] feed outputs 0..15, A[31..17] and B[1..15]
// outputs 17..31, B[0] output 16: two sums of 16 lanes and one scalar, each
// lane one output, with the signs in the reordered window
// (mp3t_synth_window_lanes).
MP3_KERNEL void window_slot(const int32_t* x, int16_t* out) {
  int64_t lo[16] = {}, hi[16] = {}, mid = 0;
  for (int32_t i = 0; i < 8; i++) {
    const int32_t* A = x - 64 * i;
    const int32_t* B = A - 32;
    const int32_t* D = mp3t_synth_window_lanes + 64 * i;  // four rows of 16
    for (int32_t n = 0; n < 16; n++) {
      lo[n] += static_cast<int64_t>(A[16 + n]) * D[n] + static_cast<int64_t>(B[16 - n]) * D[16 + n];
      hi[n] += static_cast<int64_t>(A[31 - n]) * D[32 + n] + static_cast<int64_t>(B[1 + n]) * D[48 + n];
    }
    mid += static_cast<int64_t>(B[0]) * mp3t_synth_window_middle[i];
  }
  for (int32_t n = 0; n < 16; n++) out[n] = clamp16(lo[n]);
  out[16] = clamp16(mid);
  for (int32_t n = 0; n < 15; n++) out[17 + n] = clamp16(hi[n]);
}

#if defined(__x86_64__)
#define MP3_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
// GCC 12's AVX-512 headers start several intrinsics from a self-initialised
// "undefined" vector, which -Wuninitialized reports once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

MP3_AVX512 inline __m512i load16(const int32_t* p) { return _mm512_loadu_si512(p); }

// 16-bit outputs of eight window sums, rounded and clamped like clamp16.
MP3_AVX512 inline __m128i clamp16_x8(__m512i v) {
  v = _mm512_srai_epi64(_mm512_add_epi64(v, _mm512_set1_epi64(int64_t{1} << 23)), 24);
  v = _mm512_min_epi64(_mm512_max_epi64(v, _mm512_set1_epi64(-32768)), _mm512_set1_epi64(32767));
  return _mm512_cvtepi64_epi16(v);
}

// The same sums with AVX-512. Its 32 x 32 -> 64-bit product (vpmuldq) takes
// the even 32-bit lanes, so the even outputs come from the rows as loaded and
// the odd ones from loads one value further on (or the reversed rows shifted
// by 32 bits): no value is widened on its own, which is what the plain
// form's vector code spends most of its time on. The value after A[31] and
// the window's last factor are read into lanes that are never used (the
// newest slot has a spare value behind it, the window too).
MP3_AVX512 void window_slot_avx512(const int32_t* x, int16_t* out) {
  const __m512i rev = _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512i lo_even = _mm512_setzero_si512(), lo_odd = lo_even, hi_even = lo_even, hi_odd = lo_even;
  int64_t mid = 0;
  for (int32_t i = 0; i < 8; i++) {
    const int32_t* A = x - 64 * i;
    const int32_t* B = A - 32;
    const int32_t* D = mp3t_synth_window_lanes + 64 * i;
    const __m512i a = load16(A + 16), b = load16(B + 1);
    const __m512i ar = _mm512_permutexvar_epi32(rev, a);  // A[31 - n]
    const __m512i br = _mm512_permutexvar_epi32(rev, b);  // B[16 - n]
    lo_even = _mm512_add_epi64(lo_even,
                               _mm512_add_epi64(_mm512_mul_epi32(a, load16(D)), _mm512_mul_epi32(br, load16(D + 16))));
    lo_odd = _mm512_add_epi64(lo_odd, _mm512_add_epi64(_mm512_mul_epi32(load16(A + 17), load16(D + 1)),
                                                       _mm512_mul_epi32(_mm512_srli_epi64(br, 32), load16(D + 17))));
    hi_even = _mm512_add_epi64(hi_even, _mm512_add_epi64(_mm512_mul_epi32(ar, load16(D + 32)),
                                                         _mm512_mul_epi32(b, load16(D + 48))));
    hi_odd = _mm512_add_epi64(hi_odd, _mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(ar, 32), load16(D + 33)),
                                                       _mm512_mul_epi32(load16(B + 2), load16(D + 49))));
    mid += static_cast<int64_t>(B[0]) * mp3t_synth_window_middle[i];
  }
  // The even and odd outputs interleaved; outputs 17..31 moved up one lane
  // behind the middle output 16.
  const __m128i le = clamp16_x8(lo_even), lo = clamp16_x8(lo_odd), he = clamp16_x8(hi_even), ho = clamp16_x8(hi_odd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(le, lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi16(le, lo));
  const __m256i hi = _mm256_set_m128i(_mm_unpackhi_epi16(he, ho), _mm_unpacklo_epi16(he, ho));
  const __m256i up = _mm256_set_epi16(14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 16);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                      _mm256_permutex2var_epi16(hi, up, _mm256_set1_epi16(clamp16(mid))));
}
#pragma GCC diagnostic pop

#define MP3_AVX2 __attribute__((target("avx2")))

MP3_AVX2 inline __m256i load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The AVX-512 form in two halves of 8 outputs (AVX2 has vpmuldq on 4
// lanes); AVX2 has no 64-bit min, max or arithmetic shift, so the sums are
// rounded and clamped one by one.
MP3_AVX2 void window_slot_avx2(const int32_t* x, int16_t* out) {
  const __m256i rev = _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i sum[2][4];  // per half: outputs lo even, lo odd, hi even, hi odd
  for (auto& half : sum)
    for (__m256i& v : half) v = _mm256_setzero_si256();
  int64_t mid = 0;
  for (int32_t i = 0; i < 8; i++) {
    const int32_t* A = x - 64 * i;
    const int32_t* B = A - 32;
    const int32_t* D = mp3t_synth_window_lanes + 64 * i;
    for (int32_t h = 0; h < 2; h++) {
      const int32_t o = 8 * h;  // first output of the half
      const __m256i a = load8(A + 16 + o), b = load8(B + 1 + o);
      const __m256i ar = _mm256_permutevar8x32_epi32(load8(A + 24 - o), rev);  // A[31 - o - n]
      const __m256i br = _mm256_permutevar8x32_epi32(load8(B + 9 - o), rev);   // B[16 - o - n]
      __m256i* s4 = sum[h];
      s4[0] = _mm256_add_epi64(s4[0], _mm256_add_epi64(_mm256_mul_epi32(a, load8(D + o)),
                                                       _mm256_mul_epi32(br, load8(D + 16 + o))));
      s4[1] = _mm256_add_epi64(s4[1], _mm256_add_epi64(_mm256_mul_epi32(load8(A + 17 + o), load8(D + 1 + o)),
                                                       _mm256_mul_epi32(_mm256_srli_epi64(br, 32), load8(D + 17 + o))));
      s4[2] = _mm256_add_epi64(s4[2], _mm256_add_epi64(_mm256_mul_epi32(ar, load8(D + 32 + o)),
                                                       _mm256_mul_epi32(b, load8(D + 48 + o))));
      s4[3] = _mm256_add_epi64(s4[3], _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(ar, 32), load8(D + 33 + o)),
                                                       _mm256_mul_epi32(load8(B + 2 + o), load8(D + 49 + o))));
    }
    mid += static_cast<int64_t>(B[0]) * mp3t_synth_window_middle[i];
  }
  int64_t lo[16], hi[16];
  for (int32_t h = 0; h < 2; h++) {
    int64_t v[4][4];
    for (int32_t k = 0; k < 4; k++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(v[k]), sum[h][k]);
    for (int32_t j = 0; j < 4; j++) {
      lo[8 * h + 2 * j] = v[0][j];
      lo[8 * h + 2 * j + 1] = v[1][j];
      hi[8 * h + 2 * j] = v[2][j];
      hi[8 * h + 2 * j + 1] = v[3][j];
    }
  }
  for (int32_t n = 0; n < 16; n++) out[n] = clamp16(lo[n]);
  out[16] = clamp16(mid);
  for (int32_t n = 0; n < 15; n++) out[17 + n] = clamp16(hi[n]);
}
#endif

// The 32-band synthesis of 18 slots into 576 samples at pcm: the
// cosine transform of every slot, then the window loop. The ring of the
// state (newest slot at synth_pos, older ones after it) is unrolled into a
// line of slots in time order, the 15 kept ones before the 18 new ones,
// and the last 16 go back into the ring at the end.
template <typename Kernels>
MP3_KERNEL void synthesise_body(mp3_state* st, int32_t ch, const int32_t* xr, int16_t* pcm) {
  constexpr int32_t kKept = 15;
  int32_t x[32 * kSlots];
  int32_t line[(kKept + kSlots) * 32 + 1];  // + 1: the vector window loop reads one value past a slot
  int32_t(*ring)[32] = st->synth[ch];
  const int32_t pos = st->synth_pos[ch];
  for (int32_t age = 1; age <= kKept; age++)
    memcpy(line + 32 * (kKept - age), ring[(pos + age - 1) & 15], sizeof(ring[0]));
  dct_ii<32>(xr, x);
  Kernels::template transpose<32, kSlots>(x, line + 32 * kKept);
  line[(kKept + kSlots) * 32] = 0;
  for (int32_t ss = 0; ss < kSlots; ss++) Kernels::window(line + 32 * (kKept + ss), pcm + 32 * ss);
  const int32_t end = (pos - kSlots) & 15;
  for (int32_t age = 0; age < 16; age++)
    memcpy(ring[(end + age) & 15], line + 32 * (kKept + kSlots - 1 - age), sizeof(ring[0]));
  st->synth_pos[ch] = end;
}

// Alias reduction over `alias` subband boundaries, IMDCT and synthesis of
// one granule of one channel into pcm.
template <typename Kernels>
MP3_KERNEL void granule_to_pcm(mp3_state* st, const mp3_granule& g, int32_t rate, int32_t nonzero, int32_t alias,
                               int32_t ch, int32_t* xr, int16_t* pcm) {
  alias_reduce(xr, alias);
  hybrid_body<Kernels>(g, rate, nonzero, st->overlap[ch], xr);
  synthesise_body<Kernels>(st, ch, xr, pcm);
}

// The kernels each build uses beside the vectoriser's code: the plain
// forms everywhere, hand-written transposes and window loops on x86-64 with
// AVX2 and AVX-512.
struct plain_kernels {
  template <int32_t R, int32_t C>
  static MP3_KERNEL void transpose(const int32_t* in, int32_t* out) {
    transpose_part<R, C>(in, out, 0, R, 0, C);
  }
  static MP3_KERNEL void window(const int32_t* x, int16_t* out) { window_slot(x, out); }
};

#if defined(__x86_64__)
struct avx2_kernels : plain_kernels {
  template <int32_t R, int32_t C>
  static void transpose(const int32_t* in, int32_t* out) {
    transpose_avx2<R, C>(in, out);
  }
  static void window(const int32_t* x, int16_t* out) { window_slot_avx2(x, out); }
};

struct avx512_kernels : avx2_kernels {
  static void window(const int32_t* x, int16_t* out) { window_slot_avx512(x, out); }
};
#endif

#if defined(__x86_64__)
// The stages compiled for AVX-512 (32 vector registers, 64-bit min and max)
// and AVX2, each with its kernels.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))) void
granule_to_pcm_avx512(mp3_state* st, const mp3_granule& g, int32_t rate, int32_t nonzero, int32_t alias, int32_t ch,
                      int32_t* xr, int16_t* pcm) {
  granule_to_pcm<avx512_kernels>(st, g, rate, nonzero, alias, ch, xr, pcm);
}

__attribute__((target("avx2"))) void granule_to_pcm_avx2(mp3_state* st, const mp3_granule& g, int32_t rate,
                                                         int32_t nonzero, int32_t alias, int32_t ch, int32_t* xr,
                                                         int16_t* pcm) {
  granule_to_pcm<avx2_kernels>(st, g, rate, nonzero, alias, ch, xr, pcm);
}
#endif

void granule_to_pcm_plain(mp3_state* st, const mp3_granule& g, int32_t rate, int32_t nonzero, int32_t alias, int32_t ch,
                          int32_t* xr, int16_t* pcm) {
  granule_to_pcm<plain_kernels>(st, g, rate, nonzero, alias, ch, xr, pcm);
}

// Every build computes the same integers; the vector ones only run faster.
void output_granule(mp3_state* st, const mp3_granule& g, int32_t rate, int32_t nonzero, int32_t alias, int32_t ch,
                    int32_t* xr, int16_t* pcm) {
#if defined(__x86_64__)
  if (host_has_avx512()) {
    granule_to_pcm_avx512(st, g, rate, nonzero, alias, ch, xr, pcm);
    return;
  }
  if (__builtin_cpu_supports("avx2")) {
    granule_to_pcm_avx2(st, g, rate, nonzero, alias, ch, xr, pcm);
    return;
  }
#endif
  granule_to_pcm_plain(st, g, rate, nonzero, alias, ch, xr, pcm);
}

// ---------------------------------------------------------------------------
// Frame

int32_t inner_to_result(int32_t inner) {
  switch (inner) {
    case kOk: return ADEC_OK;
    case kNeedMore: return ADEC_ERR_NEED_MORE;
    case -1: return -7;
    case -2: return -5;
    case -3:
    case -4: return -3;
    default: return ADEC_ERR_DROPPED;
  }
}

void append_reservoir(mp3_state* st, const uint8_t* p, int32_t n) {
  if (st->reservoir_bytes + n > kReservoirBytes) {  // cannot happen with a frame's main data; kept safe
    int32_t drop = st->reservoir_bytes + n - kReservoirBytes;
    if (drop > st->reservoir_bytes) drop = st->reservoir_bytes;
    memmove(st->reservoir, st->reservoir + drop, static_cast<size_t>(st->reservoir_bytes - drop));
    st->reservoir_bytes -= drop;
    if (n > kReservoirBytes) {
      p += n - kReservoirBytes;
      n = kReservoirBytes;
    }
  }
  memcpy(st->reservoir + st->reservoir_bytes, p, static_cast<size_t>(n));
  st->reservoir_bytes += n;
  memset(st->reservoir + st->reservoir_bytes, 0, kReservoirPad);
}

void trim_reservoir(mp3_state* st) {
  if (st->reservoir_bytes > kReservoirKeep) {
    memmove(st->reservoir, st->reservoir + st->reservoir_bytes - kReservoirKeep, kReservoirKeep);
    st->reservoir_bytes = kReservoirKeep;
    memset(st->reservoir + st->reservoir_bytes, 0, kReservoirPad);
  }
}

// Writes a granule of both channels into an output of stride 2. The left
// and right positions are normally next to each other (either way round).
void interleave(const int16_t (*pcm)[576], int16_t* left, int16_t* right) {
  if (right == left + 1 || left == right + 1) {
    int16_t* d = right == left + 1 ? left : right;
    const int16_t* first = right == left + 1 ? pcm[0] : pcm[1];
    const int16_t* second = right == left + 1 ? pcm[1] : pcm[0];
    for (int32_t j = 0; j < 576; j++) {
      d[2 * j] = first[j];
      d[2 * j + 1] = second[j];
    }
    return;
  }
  for (int32_t j = 0; j < 576; j++) left[2 * j] = pcm[0][j];
  for (int32_t j = 0; j < 576; j++) right[2 * j] = pcm[1][j];
}

int32_t decode_frame(mp3_wrapper* w, const uint8_t* payload, int32_t payload_len) {
  mp3_state* st = w->st;
  mp3_work* wk = static_cast<mp3_work*>(w->block2);
  const mp3_header& h = st->header;
  const int32_t nch = h.channels;
  if (nch > w->out_channels) return kTooManyChannels;
  if (w->frame_capacity < 32) return kFrameCapacity;
  const bool mpeg1 = h.version == 1;
  const int32_t rate = 3 * sample_rate_row(h) + h.rate_index;
  const int32_t side_len = mpeg1 ? (nch == 1 ? 17 : 32) : (nch == 1 ? 9 : 17);
  const int32_t crc_len = h.crc ? 2 : 0;
  const int32_t main_len = payload_len - crc_len - side_len;
  if (main_len < 0) return kNotLayer3;  // too short to be a Layer III frame

  // Side information, read from a padded copy so the reader never leaves it.
  uint8_t side[32 + 8] = {};
  memcpy(side, payload + crc_len, static_cast<size_t>(side_len));
  mp3_bits sb{side, 0, side_len * 8};
  read_side_info(w, sb);

  const int32_t before = st->reservoir_bytes;
  append_reservoir(st, payload + crc_len + side_len, main_len);
  if (before < wk->main_data_begin) {
    trim_reservoir(st);
    return kReservoirShort;
  }
  mp3_bits b{st->reservoir, (before - wk->main_data_begin) * 8, st->reservoir_bytes * 8};

  const int32_t ngr = mpeg1 ? 2 : 1;
  const int32_t samples = mpeg1 ? 1152 : 576;
  // Interleaved stereo: each channel's granule is made contiguous, then the
  // two are woven into the output together.
  const bool pair = nch == 2 && w->stride[0] == 2 && w->stride[1] == 2;
  int16_t granule_pcm[2][576];
  for (int32_t gr = 0; gr < ngr; gr++) {
    for (int32_t ch = 0; ch < nch; ch++) {
      mp3_granule& g = wk->gr[gr][ch];
      int32_t* xr = wk->xr[ch];
      const int32_t start = b.pos;
      const int32_t end = start + g.part23;
      // A granule whose bits run past the main data at hand is damaged.
      if (end > b.end) g.bad = 1;
      if (g.bad) {
        memset(xr, 0, sizeof(wk->xr[ch]));
        wk->nonzero[ch] = 0;
        b.pos = end < b.end ? end : b.end;
        if (mpeg1 && gr == 0) memset(&wk->sf[ch], 0, sizeof(wk->sf[ch]));
        continue;
      }
      if (mpeg1) {
        read_scalefactors_mpeg1(b, g, wk->scfsi[ch], gr, wk->sf[ch]);
      } else {
        read_scalefactors_lsf(b, g, ch == 1 && (h.mode_ext & 1), wk->sf[ch], &wk->intensity_scale);
      }
      if (b.pos > end) {  // the scale factors alone overrun the granule
        memset(xr, 0, sizeof(wk->xr[ch]));
        wk->nonzero[ch] = 0;
        b.pos = end;
        continue;
      }
      wk->nonzero[ch] = decode_huffman(b, g, end, xr);
      requantise(g, wk->sf[ch], rate, wk->nonzero[ch], xr);
    }
    if (nch == 2 && h.mode == 1 && !wk->gr[gr][0].bad && !wk->gr[gr][1].bad) {
      stereo(wk, h, gr, rate);
      // Intensity stereo fills the right channel up to the left's extent.
      if (wk->nonzero[1] < wk->nonzero[0]) wk->nonzero[1] = wk->nonzero[0];
      if (wk->nonzero[0] < wk->nonzero[1]) wk->nonzero[0] = wk->nonzero[1];
    }
    for (int32_t ch = 0; ch < nch; ch++) {
      const mp3_granule& g = wk->gr[gr][ch];
      int32_t* xr = wk->xr[ch];
      int32_t nz = wk->nonzero[ch];
      int32_t alias = 0;  // subband boundaries to reduce
      if (g.block_type == 2) {
        reorder(g, rate, xr);
        nz = 576;  // reordering spreads the lines
        if (g.mixed) alias = rate == 8 ? 3 : 1;
      } else {
        alias = (nz + 17) / 18;
        if (alias > 31) alias = 31;
      }
      // Mono and planar outputs are contiguous (stride 1).
      output_granule(st, g, rate, nz, alias, ch, xr, pair ? granule_pcm[ch] : w->dest[ch] + gr * 576);
    }
    if (pair) interleave(granule_pcm, w->dest[0] + gr * 576 * 2, w->dest[1] + gr * 576 * 2);
  }
  (void)samples;
  trim_reservoir(st);
  st->frames++;
  return kOk;
}

// ---------------------------------------------------------------------------
// Instance

int32_t mp3_dec_reset(mp3_wrapper* w) {
  mp3_state* st = w->st;
  w->fill(st, 0, sizeof(*st));
  st->synth_pos[0] = st->synth_pos[1] = 2;
  w->fill(&w->bs, 0, sizeof(w->bs));
  w->bs.needed = 4;
  const int32_t opt = w->option[0];
  if ((opt & ~0x5fff) != 0 || ((opt >> 12) & 3) != 1 || (opt & 0xfff) > 2 || w->option[1] != 0) return kNotLayer3;
  w->bs.channel_field = (opt & 0xfff) == 0 ? 2 : (opt & 0xfff);
  return kOk;
}

mp3_wrapper* mp3_dec_create(const adec_init_t* init, const adec_output_t* out) {
  if (!init->alloc || !init->free || !init->copy || !init->fill) return nullptr;
  auto* w = static_cast<mp3_wrapper*>(init->alloc(sizeof(mp3_wrapper)));
  if (!w) return nullptr;
  init->fill(w, 0, sizeof(*w));
  w->alloc = init->alloc;
  w->free = init->free;
  w->copy = init->copy;
  w->fill = init->fill;
  w->option[0] = out && out->interleave ? 0x5000 : 0x1000;
  w->option[1] = 0;
  w->mem_size[0] = kBlock1Bytes;
  w->mem_size[1] = kBlock2Bytes;
  w->mem_size[2] = kMaxPayload;
  w->mem_size[3] = kMaxPayload;
  w->mem_size[4] = 32;
  w->mem_size[5] = kMaxSamples;
  w->block1 = init->alloc(kBlock1Bytes);
  w->block2 = w->block1 ? init->alloc(kBlock2Bytes) : nullptr;
  if (!w->block1 || !w->block2) {
    if (w->block1) init->free(w->block1);
    init->free(w);
    return nullptr;
  }
  init->fill(w->block1, 0, kBlock1Bytes);
  init->fill(w->block2, 0, kBlock2Bytes);
  w->st = static_cast<mp3_state*>(w->block1);
  return w;
}

int32_t mp3_dec_configure(mp3_wrapper* w, const adec_input_t* in, adec_output_t* out) {
  if (mp3_dec_reset(w) != kOk) return -11;
  w->bs.needed = kMaxPayload;
  w->out_channels = in && in->channels ? in->channels : 2;
  w->frame_capacity = in && in->frame_length ? in->frame_length : kMaxSamples;
  w->locked_rate = in && in->sample_rate ? in->sample_rate : 44100;
  w->locked_channels = in && in->channels ? in->channels : 2;
  if (out) {
    out->sample_rate = w->locked_rate;
    out->channels = w->locked_channels;
    out->samples = kMaxSamples;
  }
  return 0;
}

int32_t mp3_dec_close(mp3_wrapper* w) {
  if (!w->free) return -12;
  void (*release)(void*) = w->free;
  release(w->block2);
  release(w->block1);
  release(w);
  return 0;
}

int32_t mp3_dec_decode(mp3_wrapper* w, adec_input_t* in, adec_output_t* out) {
  mp3_bitstream& bs = w->bs;
  bs.data = in->data;
  bs.left = in->bytes_left;
  bs.consumed = 0;
  int32_t code = kOk;
  if (!w->header_consumed) code = search_header(w);
  if (code == kOk) {
    if (bs.left < bs.payload) {
      w->header_consumed = 1;
      bs.needed = bs.payload;
      code = kNeedMore;
    } else {
      w->header_consumed = 0;
      // PCM destinations of the left and right roles.
      const int32_t nch = w->st->header.channels;
      const int32_t need = bs.samples * nch * 2;
      int32_t roles[2] = {ADEC_ROLE_L, ADEC_ROLE_R};
      bool room = true;
      for (int32_t c = 0; c < 2; c++) {
        int32_t pos = out->position[roles[c]];
        if (pos < 1 || pos > ADEC_MAX_CHANNELS) pos = c + 1;
        if (out->interleave) {
          w->dest[c] = out->pcm[0]
                           ? reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(out->pcm[0]) + out->offset[pos - 1])
                           : nullptr;
          w->stride[c] = nch;
        } else {
          w->dest[c] = out->pcm[pos - 1];
          w->stride[c] = 1;
        }
      }
      if (nch == 1 || !out->interleave) {
        w->dest[1] = nch == 1 ? w->dest[0] : w->dest[1];
      }
      const int32_t cap_needed = out->interleave ? need : bs.samples * 2;
      if (out->pcm_capacity < cap_needed || !w->dest[0] || (nch == 2 && !w->dest[1])) room = false;
      if (out->interleave && nch == 2 &&
          (out->offset[0] < 0 || out->offset[0] > 2 || out->offset[1] < 0 || out->offset[1] > 2))
        room = false;
      if (!room) {
        w->header_consumed = 1;  // the frame stays for a call with room
        in->data = bs.data;
        in->bytes_left = bs.left;
        return ADEC_ERR_NO_ROOM;
      }
      code = decode_frame(w, bs.data, bs.payload);
      bs.data += bs.payload;
      bs.left -= bs.payload;
      bs.consumed += bs.payload;
      if (code == kOk) {
        out->sample_rate = bs.rate;
        out->samples = bs.samples;
        out->channels = nch;
        out->bits_per_sample = 16;
      }
    }
  }
  in->data = bs.data;
  in->bytes_left = bs.left < 0 ? 0 : bs.left;
  w->last_result = code;
  return inner_to_result(code);
}

}  // namespace

int32_t mp3_dec_entry(int32_t op, void** handle, void* in, void* out) {
  if (!handle) return -1;
  switch (op) {
    case ADEC_INIT: {
      auto* init = static_cast<adec_init_t*>(in);
      *handle = nullptr;
      if (!init) return -1;
      adec_output_t* o = init->output;
      mp3_wrapper* w = mp3_dec_create(init, o);
      if (!w) return -1;
      if (o) {
        o->bits_per_sample = 16;
        if (o->interleave) {
          o->offset[0] = 0;
          o->offset[1] = 2;
        }
      }
      int32_t r = mp3_dec_configure(w, init->input, o);
      if (r != 0) {
        mp3_dec_close(w);
        return r;
      }
      *handle = w;
      return 0;
    }
    case ADEC_DECODE: {
      auto* w = static_cast<mp3_wrapper*>(*handle);
      if (!w) return -1;
      auto* i = static_cast<adec_input_t*>(in);
      auto* o = static_cast<adec_output_t*>(out);
      if (!i || !o) return -1;
      if (i->bytes_left < 0) i->bytes_left = 0;
      int32_t r;
      do {
        r = mp3_dec_decode(w, i, o);
      } while (r == ADEC_ERR_DROPPED && i->bytes_left > 4);
      return r;
    }
    case ADEC_CLOSE: {
      auto* w = static_cast<mp3_wrapper*>(*handle);
      if (!w) return -1;
      int32_t r = mp3_dec_close(w);
      if (r == 0) *handle = nullptr;
      return r;
    }
    case ADEC_FLUSH: {
      auto* w = static_cast<mp3_wrapper*>(*handle);
      if (!w) return -1;
      w->header_consumed = 0;
      mp3_dec_reset(w);
      return 0;
    }
    default: return -3;
  }
}
