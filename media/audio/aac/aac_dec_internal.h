// Records shared by the parts of the AAC decoder: the bit reader, the
// per-channel streams, the decoder record and its workspace.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/audio/aac/aac_tables.h"

// The transform and tool loops are written for the compiler's vectoriser.
// On x86-64 hosts the baseline has no 32x32->64-bit vector multiply, so the
// hot loops are also built for AVX2 and AVX-512 and the loader picks the build the CPU
// runs; other targets (the board) build them once for their own vector unit,
// as clang does (the fuzzing builds: it cannot clone function templates), and
// so does the ThreadSanitizer build (its run-time is not up when the
// resolvers run).
#if defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define AAC_HOT_LOOP __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#define AAC_X86_VECTOR 1  // hand-written AVX2 paths, picked at run time
#else
#define AAC_HOT_LOOP
#endif

constexpr int AAC_MAX_CHANNELS = 8;
constexpr int AAC_MAX_BANDS = 128;  // 8 window groups x 16 bands, or 51 long bands
constexpr int AAC_TNS_MAX_FILT = 3;
constexpr int AAC_TNS_MAX_ORDER = 20;
constexpr int AAC_MAX_SBR_EXT = 8;
constexpr int AAC_SBR_PAYLOAD = 128;

enum : int {
  AAC_ONLY_LONG = 0,
  AAC_LONG_START = 1,
  AAC_EIGHT_SHORT = 2,
  AAC_LONG_STOP = 3,
};

enum : int {
  AAC_ID_SCE = 0,
  AAC_ID_CPE = 1,
  AAC_ID_CCE = 2,
  AAC_ID_LFE = 3,
  AAC_ID_DSE = 4,
  AAC_ID_PCE = 5,
  AAC_ID_FIL = 6,
  AAC_ID_END = 7,
};

enum : int {
  AAC_FORMAT_UNKNOWN = 0,
  AAC_FORMAT_ADTS = 1,
  AAC_FORMAT_ADIF = 2,
  AAC_FORMAT_RAW = 4,
};

// Internal results of the syntax layer (the entry maps them to its codes).
enum : int {
  AAC_ERR_BITS = -1,
  AAC_ERR_NO_DECODER = -2,
  AAC_ERR_ADTS = -3,
  AAC_ERR_ADIF = -4,
  AAC_ERR_RATE = -5,
  AAC_ERR_ELEMENT = -8,
  AAC_ERR_STEREO = -10,
  AAC_ERR_CHANNELS = -15,
  AAC_ERR_SECTION = -24,
  AAC_ERR_SPECTRAL = -25,
  AAC_ERR_PROFILE = -26,
  AAC_SBR_AFTER_OTHER = 1,
  AAC_LTP_LAG = 18,
};

// MSB-first reader over a byte range; bits past the end read as zeros and
// mark the reader as overrun, so no loop driven by the data runs away.
struct aac_bits {
  const uint8_t* data;
  int32_t size_bits;
  int32_t pos;
};

inline void aac_bits_init(aac_bits* b, const uint8_t* data, int32_t bytes, int32_t skip_bits) {
  b->data = data;
  b->size_bits = bytes > 0 ? bytes * 8 : 0;
  b->pos = skip_bits;
}

// The eight bytes from `byte` on, most significant first; zeros past the end.
inline uint64_t aac_bits_load64(const aac_bits* b, int32_t byte) {
  int32_t bytes = b->size_bits >> 3;
  uint64_t v = 0;
  if (byte >= 0 && byte + 8 <= bytes) {
    const uint8_t* p = b->data + byte;
    v = (uint64_t)p[0] << 56 | (uint64_t)p[1] << 48 | (uint64_t)p[2] << 40 | (uint64_t)p[3] << 32 |
        (uint64_t)p[4] << 24 | (uint64_t)p[5] << 16 | (uint64_t)p[6] << 8 | (uint64_t)p[7];
  } else {
    for (int i = 0; i < 8; i++) {
      int32_t k = byte + i;
      v = (v << 8) | (k >= 0 && k < bytes ? b->data[k] : 0);
    }
  }
  return v;
}

// The next n bits (0 to 32) without consuming them.
inline uint32_t aac_bits_peek(const aac_bits* b, int n) {
  if (n == 0) return 0;
  uint64_t v = aac_bits_load64(b, b->pos >> 3) << (b->pos & 7);
  return (uint32_t)(v >> (64 - n));
}

// A 64-bit window over the reader for loops that peek at every symbol: it
// is loaded again only when fewer than 32 bits of it lie ahead of the
// reader's position, which the loop moves as before.
struct aac_bits_window {
  uint64_t bits = 0;
  int32_t start = INT32_MIN / 2;  // bit position of the window's first bit
};

inline uint32_t aac_bits_peek32(const aac_bits* b, aac_bits_window* w) {
  if ((uint32_t)(b->pos - w->start) > 32) {
    w->start = b->pos & ~7;
    w->bits = aac_bits_load64(b, b->pos >> 3);
  }
  return (uint32_t)((w->bits << (b->pos - w->start)) >> 32);
}

inline void aac_bits_skip(aac_bits* b, int n) { b->pos += n; }

inline uint32_t aac_bits_read(aac_bits* b, int n) {
  uint32_t v = aac_bits_peek(b, n);
  b->pos += n;
  return v;
}

inline void aac_bits_align(aac_bits* b) { b->pos = (b->pos + 7) & ~7; }
inline int32_t aac_bits_left(const aac_bits* b) { return b->size_bits - b->pos; }
inline bool aac_bits_overrun(const aac_bits* b) { return b->pos > b->size_bits; }

// The codeword of codebook `book` (0 scale factors, 1 to 11 spectral) at
// the top of v: its index in the codebook's canonical order with its length
// in *len, or -1 when no codeword matches.
inline int32_t aac_huff_lookup(uint32_t v, int32_t book, const aac_huff_info* info, int32_t* len) {
  uint32_t e = ZL_huffLut[book * 512 + (v >> (32 - AAC_HUFF_LUT_BITS))];
  if (e) {
    *len = (int32_t)(e >> 12);
    return (int32_t)(e & 511);
  }
  const uint32_t* first = ZL_huffFirst + book * 21;
  const uint16_t* base = ZL_huffBase + book * 21;
  for (int32_t l = AAC_HUFF_LUT_BITS + 1; l <= info->max_len; l++) {
    uint32_t code = v >> (32 - l);
    if (code - first[l] < info->count[l - 1]) {
      *len = l;
      return (int32_t)(base[l] + code - first[l]);
    }
  }
  return -1;
}

// One symbol of codebook `book`, consumed: its index in canonical order,
// or -1 when no codeword matches.
inline int32_t aac_huff_decode(aac_bits* b, int32_t book, const aac_huff_info* info) {
  int32_t len = 0;
  int32_t idx = aac_huff_lookup(aac_bits_peek(b, 32), book, info, &len);
  if (idx >= 0) aac_bits_skip(b, len);
  return idx;
}

struct aac_ics_info {
  int32_t window_sequence;
  int32_t window_shape;
  int32_t max_sfb;
  int32_t num_windows;
  int32_t num_groups;
  uint8_t group_len[8];
  int32_t num_swb;     // bands of the frame for this window kind
  const int16_t* swb;  // band boundaries (num_swb + 1 entries)
  int32_t ltp_present;
  int32_t ltp_lag;
  int32_t ltp_coef;
  uint8_t ltp_used[40];
};

struct aac_tns {
  int32_t present;
  uint8_t n_filt[8];
  uint8_t coef_res[8];
  uint8_t length[8][AAC_TNS_MAX_FILT];
  uint8_t order[8][AAC_TNS_MAX_FILT];
  uint8_t direction[8][AAC_TNS_MAX_FILT];
  int32_t coef[8][AAC_TNS_MAX_FILT][AAC_TNS_MAX_ORDER];  // Q31 reflection coefficients
};

struct aac_pulse {
  int32_t present;
  int32_t count;
  int32_t start_sfb;
  uint8_t offset[4];
  uint8_t amp[4];
};

// One channel of the frame in hand plus what it carries between frames.
struct aac_channel {
  aac_ics_info ics;
  uint8_t cb[AAC_MAX_BANDS];  // section codebook per group x 16 + band
  int16_t sf[AAC_MAX_BANDS];  // scale factor, intensity position or noise energy
  aac_pulse pulse;
  aac_tns tns;
  int32_t uses_noise;
  int32_t uses_intensity;
  int32_t prev_shape;    // window shape of the previous frame
  int32_t* buf;          // spectrum, then time signal (2048 values)
  int32_t* overlap;      // N values carried to the next frame
  int16_t* ltp_history;  // 3 N samples, zeros behind up to 4096
};

struct aac_sbr_ext {
  int32_t kind;  // 6 SBR fill element, 3 LFE
  int32_t element_id;
  int32_t ext_type;
  int32_t bytes;
  uint8_t payload[AAC_SBR_PAYLOAD];
};

struct aac_pce {
  int32_t tag;
  int32_t object_type;
  int32_t sf_index;
  int32_t num_front, num_side, num_back, num_lfe, num_assoc, num_cc;
  int32_t mono_mixdown, mono_mixdown_elem;
  int32_t stereo_mixdown, stereo_mixdown_elem;
  int32_t matrix_mixdown_present, matrix_mixdown_idx, pseudo_surround;
  uint8_t front[16], side[16], back[16];  // is_cpe x 16 + tag
  uint8_t lfe[4], assoc[8], cc[16];
  int32_t channels;
};

struct aac_filterbank;

struct aac_decoder {
  // Transport.
  int32_t format;
  int32_t first_frame_done;
  int32_t raw_blocks_left;
  int32_t adts_frame_left;  // bytes of the current ADTS frame not yet read
  int32_t bit_rate;
  int32_t stream_channels;
  int32_t profile;  // 1 LC, 3 LTP
  int32_t sf_index;
  int32_t core_rate;
  int32_t adts_rate;  // rate of the last ADTS header
  int32_t frame_length;
  int32_t adif_read;

  // Element state of the frame.
  int32_t prev_id;
  int32_t cur_id;
  int32_t tag;
  int32_t channels;  // decoded channels of the frame
  int32_t element_kinds[16];
  int32_t num_kinds;
  int32_t tns_used;
  int32_t noise_or_intensity;
  uint32_t frames;

  // Channel pair state.
  int32_t common_window;
  int32_t ms_mask_present;
  uint8_t ms_used[AAC_MAX_BANDS];

  aac_pce pce;
  int32_t pce_valid;
  int32_t dse_bytes;
  int32_t dse_tag;
  uint8_t dse[512];
  aac_sbr_ext sbr_ext[AAC_MAX_SBR_EXT];
  int32_t num_sbr_ext;
  int32_t sbr_present;
  int32_t ps_present;

  int32_t implicit_sbr;
  int32_t mono_to_stereo;
  struct sbr_decoder* sbr;  // the SBR stage's state, in the decoder's block
  int32_t sbr_result;       // SBR parse result of the last frame
  int32_t sbr_output_rate;  // what the configuration says SBR would output
  uint32_t noise_seed;
  uint32_t pns_seed_at[512];  // seed of each noise band of a pair's left channel

  // Sampling-rate guard.
  int32_t guard_configured, guard_candidate, guard_locked, guard_stable, guard_changes;
  int32_t reported_rate;

  aac_channel ch[AAC_MAX_CHANNELS];
  aac_filterbank* fb;
  int32_t fb_ready;
  int32_t fb_length;
};

// Syntax layer.
int32_t aac_dec_find_format(aac_decoder* d, const uint8_t** data, int32_t* bytes_left);
int32_t aac_dec_decode_frame(aac_decoder* d, const uint8_t** data, int32_t* bytes_left);
int32_t aac_dec_find_adts_sync(const uint8_t* data, int32_t length);
int32_t aac_dec_parse_pce(aac_bits* b, aac_pce* pce);
int32_t aac_dec_check_frame_length(aac_decoder* d, int32_t length);
int32_t aac_dec_sf_index(int32_t rate);

// Coding tools.
// Spectral values of the channel, decoded and dequantised (scale factors
// and pulses read before).
int32_t aac_spectral_data(aac_bits* b, aac_channel* c, int32_t frame_length);
// Marks the channel's noise and intensity bands; intensity outside a pair fails.
int32_t aac_band_kinds(aac_channel* c, int32_t is_sce);
int32_t aac_stereo(aac_decoder* d, aac_channel* l, aac_channel* r);
void aac_pns(aac_decoder* d, aac_channel* c, aac_channel* left_of_pair, int32_t index_in_pair);
void aac_tns_apply(aac_channel* c, int32_t sf_index, int32_t frame_length);

// Filterbank.
size_t aac_filterbank_size();
void aac_filterbank_setup(aac_filterbank* fb, int32_t frame_length);
void aac_filterbank_run(aac_filterbank* fb, aac_channel* c);
// The inverse transform's hand-written vector forms on or off (they are on after set-up
// where the CPU has them); returns whether they are used. Both give the same
// bits; off is the portable form other targets build.
bool aac_filterbank_use_vector(aac_filterbank* fb, bool on);
// z: 2048 windowed samples with 14 fractional bits; out: 1024 coefficients.
void aac_mdct_forward(aac_filterbank* fb, const int32_t* z, int32_t* out);
void aac_ltp_predict(aac_filterbank* fb, aac_channel* c);
void aac_ltp_update(aac_filterbank* fb, aac_channel* c);

// Fixed-point helpers.
inline int32_t aac_sat32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v; }
inline int32_t aac_mul_q31(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 31); }
inline int32_t aac_wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t aac_wrap_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
