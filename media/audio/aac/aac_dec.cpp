// The decoder entry: creation from the configuration, one raw data block
// per decode call, the channel arrangement, and 16-bit PCM out with the
// fold-down of more than two channels.
#include "media/audio/aac/aac_dec.h"

#include <string.h>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/sbr_dec.h"
#include "media/demux/adec/cdk_adec_codec.h"

namespace {

// One decoder handle. It lives in its own allocation, while core points into block, which holds
// the decoder and its buffers; closing therefore releases two allocations.
struct aac_instance {
  aac_decoder* core;
  void* block;
  // One pointer per decoded channel, rebuilt by each decode call. Null means the caller gave that
  // channel no place.
  int16_t* out[AAC_MAX_CHANNELS];
  int32_t arrangement;
  // Distance between two samples of one channel, counted in 16-bit samples, not bytes.
  int32_t stride;
  void* (*alloc)(size_t);
  void (*free)(void*);
  void* (*copy)(void*, const void*, size_t);
  void* (*fill)(void*, int, size_t);
  void* (*move)(void*, const void*, size_t);
  int32_t stereo_output;
  int32_t mono_to_stereo;
  int32_t implicit_sbr;
};

// Rounds up to a multiple of 16, so 100 becomes 112, which keeps each part of the shared block
// aligned.
constexpr size_t align16(size_t v) { return (v + 15) & ~(size_t)15; }

// Room for 2048 samples per channel, twice the longest core frame, because the SBR stage can
// double it.
constexpr size_t kBufBytes = 2048 * sizeof(int32_t);
constexpr int32_t kUpsamplingDelay = 962;
constexpr size_t kOverlapBytes = 1024 * sizeof(int32_t);
constexpr size_t kHistoryBytes = 4096 * sizeof(int16_t);

// Must add up the same parts that aac_dec_create lays out; a part added to one has to be added to
// the other, or the last channel's buffers run past the block.
size_t aac_dec_get_size() {
  return align16(sizeof(aac_decoder)) + align16(aac_filterbank_size()) + align16(sbr_get_size()) +
         AAC_MAX_CHANNELS * (kBufBytes + kOverlapBytes + kHistoryBytes);
}

// Carves the block into the decoder, the filterbank, the SBR state and three buffers per channel.
void aac_dec_create(aac_instance* inst, void* block) {
  // Clearing comes first: overlap and history start as silence, and the fields not set below rely
  // on being zero.
  inst->fill(block, 0, aac_dec_get_size());
  uint8_t* p = (uint8_t*)block;
  aac_decoder* d = (aac_decoder*)p;
  p += align16(sizeof(aac_decoder));
  d->fb = (aac_filterbank*)p;
  p += align16(aac_filterbank_size());
  d->sbr = (sbr_decoder*)p;
  sbr_init(d->sbr);
  p += align16(sbr_get_size());
  for (auto& c : d->ch) {
    c.buf = (int32_t*)p;
    p += kBufBytes;
    c.overlap = (int32_t*)p;
    p += kOverlapBytes;
    c.ltp_history = (int16_t*)p;
    p += kHistoryBytes;
  }
  d->frame_length = 1024;
  d->prev_id = d->cur_id = d->tag = -1;
  inst->core = d;
}

// Rows of element kinds (1 single channel, 2 pair, 4 LFE) and their codes.
struct arrangement_row {
  int32_t n;
  int32_t kinds[5];
  int32_t code;
};
// Codes index kRoles. Two rows share code 8, so a single channel after one single and two pairs is
// placed like an LFE.
constexpr arrangement_row AAC_ChannelConfig[] = {
    {1, {1}, 0},          {1, {2}, 1},    {2, {1, 1}, 2},    {2, {1, 2}, 3},       {2, {2, 1}, 4},
    {3, {1, 2, 1}, 5},    {2, {2, 2}, 6}, {3, {1, 2, 2}, 7}, {4, {1, 2, 2, 4}, 8}, {5, {1, 2, 2, 2, 4}, 9},
    {4, {1, 2, 2, 1}, 8},
};

// Decoded channels in order, as roles, per arrangement code.
constexpr int32_t kRoles[10][8] = {
    {ADEC_ROLE_L, ADEC_ROLE_R, -1},
    {ADEC_ROLE_L, ADEC_ROLE_R, -1},
    {ADEC_ROLE_L, ADEC_ROLE_R, -1},
    {ADEC_ROLE_C, ADEC_ROLE_L, ADEC_ROLE_R, -1},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_SL, -1},
    {ADEC_ROLE_C, ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_SL, -1},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_SL, ADEC_ROLE_SR, -1},
    {ADEC_ROLE_C, ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_SL, ADEC_ROLE_SR, -1},
    {ADEC_ROLE_C, ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_SL, ADEC_ROLE_SR, ADEC_ROLE_LFE, -1},
    {ADEC_ROLE_C, ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_BL, ADEC_ROLE_BR, ADEC_ROLE_SL, ADEC_ROLE_SR, ADEC_ROLE_LFE},
};

// Codes 3 to 7 and 9 are returned unchanged.
int32_t aac_dec_channel_mask(int32_t code) {
  switch (code) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 16;
    case 8: return 263;
    default: return code;
  }
}

// Turns internal codes into the entry's results. The named codes are tested before the sign, so
// they keep their own values; an unnamed negative code is moved down by 57000.
int32_t map_result(int32_t r) {
  if (r == 0) return 0;
  if (r == AAC_ERR_NO_DECODER) return -1;
  if (r == AAC_ERR_PROFILE) return -3;
  if (r == AAC_ERR_BITS) return -5;
  if (r > 0) return -7;
  return r - 57000;
}

// Rounded from 14 (or 3) fractional bits and saturated to 16 bits.
inline int16_t to_pcm(int64_t v, int32_t frac) {
  // Adds half a unit before the shift, so 24576 with 14 fractional bits, which is 1.5, becomes 2,
  // and -1.5 becomes -1. frac must be at least 1.
  v = (v + ((int64_t)1 << (frac - 1))) >> frac;
  return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// to_pcm of a 32-bit sample with 14 fractional bits, in 32-bit lanes: the
// rounding bit is added after the shift, so nothing can wrap.
inline int16_t to_pcm14(int32_t v) {
  // Bit 13 is the half. For 24576 this is 1 + 1 = 2 and for -24576 it is -2 + 1 = -1, the same as
  // to_pcm.
  const int32_t r = (v >> 14) + ((v >> 13) & 1);
  return (int16_t)(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

// The restrict qualifiers promise that output and input do not overlap. The contiguous case has
// its own loop, which vectorises more readily than the strided one.
AAC_HOT_LOOP void write_pcm(int16_t* __restrict o, const int32_t* __restrict x, int32_t n, int32_t stride) {
  if (stride == 1) {
    for (int32_t i = 0; i < n; i++) o[i] = to_pcm14(x[i]);
  } else {
    for (int32_t i = 0; i < n; i++) o[i * stride] = to_pcm14(x[i]);
  }
}

// The usual case of two channels interleaved in one buffer.
AAC_HOT_LOOP void write_pcm_pair(int16_t* __restrict o, const int32_t* __restrict l, const int32_t* __restrict r,
                                 int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    o[2 * i] = to_pcm14(l[i]);
    o[2 * i + 1] = to_pcm14(r[i]);
  }
}

// Matrix-mixdown factors in Q31 by index: A, and the normalisations
// without and with pseudo surround.
constexpr double kSqrtHalf = 0.70710678118654752;
constexpr double kMatrixA[4] = {kSqrtHalf, 0.5, 0.5 * kSqrtHalf, 0.0};
// Rounds to the nearest Q31 value. The argument must stay below 1.0, which does not fit 32 bits;
// the largest factor passed here is about 0.586.
constexpr int32_t q31c(double v) { return (int32_t)(v * 2147483648.0 + (v >= 0 ? 0.5 : -0.5)); }

// Writes n samples per channel through inst->out, by fold-down, by doubling a mono channel, or
// directly. Missing pointers are found before a sample is written, so -1 means the output is
// untouched.
int32_t aac_dec_output_pcm(aac_instance* inst, aac_decoder* d, int32_t n) {
  const int32_t frac = 14;
  const int32_t stride = inst->stride;
  if (inst->stereo_output && d->channels > 2) {
    int16_t* lo = inst->out[0];
    int16_t* ro = inst->out[1];
    if (!lo || !ro) return -1;
    const int32_t* ch[5];
    // At most five channels enter the mix, so the LFE in sixth place is left out.
    for (int32_t i = 0; i < 5; i++) ch[i] = i < d->channels ? d->ch[i].buf : nullptr;
    // Stands in for absent channels, so the mixing loops need no tests. Its 2048 entries cover the
    // longest frame.
    static const int32_t zero[2048] = {};
    for (auto& p : ch)
      if (!p) p = zero;
    const int32_t *C = ch[0], *L = ch[1], *R = ch[2], *Ls = ch[3], *Rs = ch[4];
    if (d->pce_valid && d->pce.matrix_mixdown_present) {
      const int32_t idx = d->pce.matrix_mixdown_idx & 3;
      const double a = kMatrixA[idx];
      const bool ps = d->pce.pseudo_surround != 0;
      // Scales the weights so that they add up to 1 and full-scale inputs cannot exceed full
      // scale. With index 0, norm is about 0.414: the front keeps 0.414, and centre and surround
      // get 0.293 each.
      const double norm = 1.0 / (1.0 + kSqrtHalf + (ps ? 2 * a : a));
      const int32_t kn = q31c(norm), kc = q31c(kSqrtHalf * norm), ka = q31c(a * norm);
      for (int32_t i = 0; i < n; i++) {
        int64_t c = (int64_t)C[i] * kc;
        int64_t l, r;
        if (ps) {
          // Pseudo surround sums both surrounds and mixes the sum in with opposite signs, which is
          // why norm counts the factor twice. The cast widens before the addition, so the sum
          // cannot wrap.
          int64_t s = ((int64_t)Ls[i] + Rs[i]) * ka;
          l = (int64_t)L[i] * kn + c - s;
          r = (int64_t)R[i] * kn + c + s;
        } else {
          l = (int64_t)L[i] * kn + c + (int64_t)Ls[i] * ka;
          r = (int64_t)R[i] * kn + c + (int64_t)Rs[i] * ka;
        }
        // The shift by 31 removes the Q31 factor and leaves the 14 fractional bits that to_pcm
        // expects.
        lo[i * stride] = to_pcm(l >> 31, frac);
        ro[i * stride] = to_pcm(r >> 31, frac);
      }
    } else {
      for (int32_t i = 0; i < n; i++) {
        // 23170 / 32768 is about 0.7071. These weights are not normalised and can add up to about
        // 2.4 times full scale, so loud passages depend on the saturation in to_pcm.
        int64_t l = (int64_t)L[i] + ((((int64_t)C[i] + Ls[i]) * 23170) >> 15);
        int64_t r = (int64_t)R[i] + ((((int64_t)C[i] + Rs[i]) * 23170) >> 15);
        lo[i * stride] = to_pcm(l, frac);
        ro[i * stride] = to_pcm(r, frac);
      }
    }
    return 0;
  }
  if (d->channels == 1 && inst->mono_to_stereo) {
    if (!inst->out[0] || !inst->out[1]) return -1;
    const int32_t* x = d->ch[0].buf;
    for (int32_t i = 0; i < n; i++) {
      int16_t v = to_pcm(x[i], frac);
      inst->out[0][i * stride] = v;
      inst->out[1][i * stride] = v;
    }
    return 0;
  }
  for (int32_t c = 0; c < d->channels; c++)
    if (!inst->out[c]) return -1;
  // Holds when the right pointer is one sample after the left. A swapped or separate pair goes
  // through write_pcm below.
  if (d->channels == 2 && stride == 2 && inst->out[1] == inst->out[0] + 1) {
    write_pcm_pair(inst->out[0], d->ch[0].buf, d->ch[1].buf, n);
    return 0;
  }
  for (int32_t c = 0; c < d->channels; c++) write_pcm(inst->out[c], d->ch[c].buf, n, stride);
  return 0;
}

// Starts the guard unlocked, with the configured rate both as the candidate and as the rate to
// report.
void rate_guard_init(aac_decoder* d, int32_t rate) {
  d->guard_configured = rate;
  d->guard_candidate = rate;
  d->guard_locked = 0;
  d->guard_stable = 0;
  d->guard_changes = 0;
  d->reported_rate = rate;
}

// A single odd ADTS header does not change the reported rate; a new rate
// is taken once it has held for about a second.
void rate_guard(aac_decoder* d, int32_t rate) {
  // Created without a rate: the first header's rate is the configured one.
  if (d->guard_configured == 0) {
    d->guard_configured = rate;
    d->guard_candidate = rate;
  }
  if (!d->guard_locked) {
    // Not locked yet: a different rate becomes the candidate and its count starts again, while the
    // configured rate goes on being reported.
    if (rate != d->guard_candidate) {
      d->guard_candidate = rate;
      d->guard_stable = 0;
      d->guard_changes++;
      d->reported_rate = d->guard_configured;
      return;
    }
    // The count is in blocks: at 44100 Hz a candidate needs 44100 / 1024 = 43 matches in a row.
    if (++d->guard_stable >= d->guard_candidate / 1024) {
      d->guard_locked = d->guard_candidate;
      d->guard_changes = 0;
      d->reported_rate = d->guard_locked;
    } else {
      d->reported_rate = d->guard_configured;
    }
    return;
  }
  if (rate != d->guard_locked) {
    // One matching block clears the count, so the mismatches must be consecutive. From a lock at
    // 44100 Hz the 87th unlocks, and the new rate must then earn its own lock. Until the unlock
    // the reported rate stays as it was.
    if (++d->guard_changes > 2 * (d->guard_locked / 1024)) {
      d->guard_locked = 0;
      d->guard_candidate = rate;
      d->guard_stable = 0;
    }
    return;
  }
  d->guard_changes = 0;
  d->reported_rate = d->guard_locked;
}

// Builds an instance and announces the expected output format. *handle is set last, so it stays
// null on failures past the argument check, and these release whatever was allocated.
int32_t op_create(void** handle, adec_init_t* init) {
  if (!handle || !init || !init->alloc || !init->free || !init->fill || !init->input || !init->output) return -1;
  *handle = nullptr;
  aac_instance* inst = (aac_instance*)init->alloc(sizeof(aac_instance));
  if (!inst) return -1;
  init->fill(inst, 0, sizeof(*inst));
  inst->alloc = init->alloc;
  inst->free = init->free;
  inst->copy = init->copy;
  inst->fill = init->fill;
  inst->move = init->move;
  inst->block = init->alloc(aac_dec_get_size());
  if (!inst->block) {
    init->free(inst);
    return -1;
  }
  aac_dec_create(inst, inst->block);
  aac_decoder* d = inst->core;
  adec_input_t* in = init->input;
  adec_output_t* out = init->output;

  int32_t core_rate = in->sample_rate, out_rate = in->sample_rate, channels = in->channels;
  int32_t object_type = init->codec_word[ADEC_AAC_WORD_OBJECT_TYPE];
  int32_t frame_length = in->frame_length ? in->frame_length : 1024;
  aac_asc asc;
  // The configuration is optional. If it is absent or does not parse, the caller's rate, channels
  // and object type are used.
  if (init->config && init->config_len > 1 && aac_dec_parse_asc(init->config, init->config_len, &asc) == 0) {
    if (asc.core_rate && asc.core_rate != in->sample_rate) {
      core_rate = asc.core_rate;
      out_rate = asc.ext_rate;
    }
    if (asc.ext_rate > out_rate) out_rate = asc.ext_rate;
    if (channels == 0) channels = asc.channels;
    frame_length = asc.frame_length;
    object_type = asc.object_type;
  } else if (object_type == 0) {
    // Object type 2 is AAC LC, the default when nothing names a type.
    object_type = 2;
  }
  if (channels == 0) channels = 2;
  // aac_dec_parse_asc accepts type 22, but it is refused here because this decoder has no path for
  // it.
  if (object_type == 22) {
    init->free(inst->block);
    init->free(inst);
    return -3;
  }
  // Same numbering as the ADTS profile field: object type less one, so LTP (4) is 3 and the others
  // taken here run as LC.
  d->profile = object_type == 4 ? 3 : 1;
  // Type 5 can come only from the codec word, as the parser returns the underlying type. A rate
  // above 24000 is taken as the output rate: 48000 gives a 24000 core, while 22050 stays the core
  // and outputs 44100.
  if (object_type == 5) {
    if (core_rate > 24000) core_rate /= 2;
    out_rate = 2 * core_rate;
  }
  aac_dec_check_frame_length(d, frame_length);
  inst->implicit_sbr = init->codec_word[ADEC_AAC_WORD_IMPLICIT_SBR];
  inst->mono_to_stereo = init->codec_word[ADEC_AAC_WORD_MONO_TO_STEREO];
  inst->stereo_output = init->stereo_output;
  d->implicit_sbr = inst->implicit_sbr;
  d->mono_to_stereo = inst->mono_to_stereo;
  int32_t format = init->codec_word[ADEC_AAC_WORD_FORMAT];
  if (format == 1) {
    d->format = AAC_FORMAT_ADTS;
  } else if (format == 2) {
    d->format = AAC_FORMAT_ADIF;
  } else if (format == 0) {
    // A raw stream has no header to correct the rate later, so it must be one of the table's
    // rates.
    int32_t sfi = aac_dec_sf_index(core_rate);
    if (sfi < 0) {
      init->free(inst->block);
      init->free(inst);
      return -2;
    }
    d->format = AAC_FORMAT_RAW;
    d->sf_index = sfi;
    d->stream_channels = channels;
  }
  d->core_rate = core_rate;
  if (d->format != AAC_FORMAT_RAW) {
    int32_t sfi = aac_dec_sf_index(core_rate);
    // A provisional index is enough for streams with headers, because the header supplies the real
    // one.
    d->sf_index = sfi < 0 ? 4 : sfi;
  }
  d->sbr_output_rate = out_rate;

  // Mirrors the channel count op_decode will report: the fold-down caps it at two, and mono may be
  // doubled.
  int32_t reported = channels;
  if (inst->stereo_output && reported > 2) reported = 2;
  if (reported == 1 && inst->mono_to_stereo) reported = 2;
  out->channels = reported;
  // With implicit SBR a core of 24 kHz or less comes out at twice its rate;
  // a configuration that signals SBR names its output rate itself.
  const bool signalled = out_rate > core_rate && core_rate > 0 && core_rate <= 24000;
  const bool doubled = signalled || (inst->implicit_sbr && core_rate > 0 && core_rate <= 24000);
  out->sample_rate = signalled ? out_rate : doubled ? 2 * core_rate : core_rate;
  // A core of 24000 Hz with 1024 samples is announced as 48000 Hz with 2048 samples when doubled.
  out->samples = doubled ? 2 * d->frame_length : d->frame_length;
  out->bits_per_sample = 16;
  if (out->interleave)
    for (int32_t i = 0; i < ADEC_MAX_CHANNELS; i++) out->offset[i] = 2 * i;
  rate_guard_init(d, core_rate);
  *handle = inst;
  return 0;
}

// One call gives one block of PCM: locate it, decode it, run SBR, choose the arrangement, resolve
// the pointers, check the room, then write. The input is already consumed when a later step fails,
// so the same block cannot be tried again.
int32_t op_decode(aac_instance* inst, adec_input_t* in, adec_output_t* out) {
  if (!inst || !inst->core || !in || !out) return -1;
  aac_decoder* d = inst->core;
  int32_t r = aac_dec_find_format(d, &in->data, &in->bytes_left);
  if (r) return map_result(r);
  r = aac_dec_decode_frame(d, &in->data, &in->bytes_left);
  if (r) return map_result(r);
  if (d->format == AAC_FORMAT_ADTS)
    rate_guard(d, d->adts_rate);
  else
    d->reported_rate = d->core_rate;

  // The SBR stage doubles rate and frame when the stream signals SBR (or the
  // configuration says it is implicit) and the core runs at 24 kHz or less;
  // parametric stereo makes a mono stream a pair.
  int32_t n = d->frame_length;
  int32_t rate = d->reported_rate;
  // SBR works from the rate in the current header, not from the guarded one, which may lag behind
  // it.
  int32_t core = d->format == AAC_FORMAT_ADTS ? d->adts_rate : d->core_rate;
  // Negative is an error, 0 leaves the core as it is, a positive result means doubled samples, and
  // 2 means that parametric stereo also made a second channel.
  const int32_t sbr = sbr_process_frame(d, d->sbr, core, &d->sbr_result);
  if (sbr < 0) return map_result(sbr);
  if (sbr > 0) {
    n *= 2;
    rate *= 2;
  }
  // The filter banks delay an upsampled core by 962 samples of the output
  // rate (six QMF slots of 64, and 578 of the two banks together). A stream
  // with SBR data comes from an encoder that counted that delay in, an LC
  // stream that is only upsampled from one that never knew of it (an LFE
  // element's record is an upsampling, not SBR data).
  bool sbr_data = false;
  for (int32_t i = 0; i < d->num_sbr_ext; i++) sbr_data = sbr_data || d->sbr_ext[i].kind != 3;
  out->delay = sbr > 0 && !sbr_data ? kUpsamplingDelay : 0;
  const int32_t ps_pair[1] = {2};
  // The stream still lists one single-channel element after parametric stereo, so the arrangement
  // is looked up as a pair instead.
  const int32_t* kinds = sbr == 2 ? ps_pair : d->element_kinds;
  if (sbr == 2) d->channels = 2;

  // Channel arrangement from the kinds of the first five elements.
  int32_t nk = sbr == 2 ? 1 : d->num_kinds < 5 ? d->num_kinds : 5;
  int32_t code = -1;
  // The number of kinds and their order must both match; the first matching row wins.
  for (const auto& row : AAC_ChannelConfig) {
    if (row.n != nk) continue;
    bool same = true;
    for (int32_t i = 0; i < nk; i++) same = same && row.kinds[i] == kinds[i];
    if (same) {
      code = row.code;
      break;
    }
  }
  if (code < 0) return -3;
  if (code == 0 && inst->mono_to_stereo) code = 1;
  // After fold-down the output holds plain left and right, so just those two roles need positions.
  if (inst->stereo_output && d->channels > 2) code = 1;
  inst->arrangement = code;

  // One pointer per decoded channel, through the role's output position.
  memset(inst->out, 0, sizeof(inst->out));
  for (int32_t i = 0; i < AAC_MAX_CHANNELS; i++) {
    int32_t role = kRoles[code][i];
    if (role < 0) break;
    int32_t pos = out->position[role];
    // Positions count from 1. One out of range leaves the pointer null, and the output step then
    // refuses if it needs that channel.
    if (pos < 1 || pos > ADEC_MAX_CHANNELS) continue;
    if (out->interleave) {
      if (out->pcm[0]) inst->out[i] = (int16_t*)((uint8_t*)out->pcm[0] + out->offset[pos - 1]);
    } else {
      inst->out[i] = out->pcm[pos - 1];
    }
  }
  int32_t reported = d->channels;
  if (inst->stereo_output && reported > 2) reported = 2;
  if (reported == 1 && inst->mono_to_stereo) reported = 2;
  if (out->interleave)
    inst->stride = (inst->stereo_output || d->channels <= 2) ? 2 : d->channels;
  else
    inst->stride = 1;
  // Undoubled mono is written contiguously even when interleaving was asked for.
  if (d->channels == 1 && !inst->mono_to_stereo) inst->stride = 1;

  // The buffer must hold every sample the writers place, at its offset.
  if (out->interleave) {
    int32_t max_off = 0;
    for (int32_t i = 0; i < AAC_MAX_CHANNELS; i++) {
      int32_t role = kRoles[code][i];
      if (role < 0) break;
      int32_t pos = out->position[role];
      if (pos >= 1 && pos <= ADEC_MAX_CHANNELS && out->offset[pos - 1] > max_off) max_off = out->offset[pos - 1];
    }
    // The end of the last sample in bytes. For 1024 stereo samples with a largest offset of 2 it
    // is 1023 * 4 + 2 + 2 = 4096. The 64-bit type keeps the product from wrapping.
    int64_t need = (int64_t)(n - 1) * inst->stride * 2 + max_off + 2;
    if (max_off < 0 || need > out->pcm_capacity) return ADEC_ERR_NO_ROOM;
  } else if ((int64_t)n * 2 > out->pcm_capacity) {
    return ADEC_ERR_NO_ROOM;  // each separate buffer holds one channel's frame
  }
  if (aac_dec_output_pcm(inst, d, n) < 0) return -6;
  out->channels = reported;
  out->sample_rate = rate;
  out->samples = n;
  out->bits_per_sample = 16;
  out->channel_mask = aac_dec_channel_mask(code);
  return 0;
}

// For a jump in the input. Dropping the remaining block count makes an ADTS stream search for a
// header again, and clearing the overlap keeps sound from before the jump out of the first new
// block.
int32_t op_flush(aac_instance* inst) {
  if (!inst || !inst->core) return -1;
  aac_decoder* d = inst->core;
  d->prev_id = d->cur_id = d->tag = -1;
  d->raw_blocks_left = 0;
  d->adts_frame_left = 0;
  d->tns_used = d->noise_or_intensity = 0;
  for (auto& c : d->ch) {
    inst->fill(c.overlap, 0, kOverlapBytes);
    c.prev_shape = 0;
  }
  return 0;
}

}  // namespace

// Reads an MPEG-4 AudioSpecificConfig. On -1 the structure may be partly filled, so its contents
// count only when the result is 0.
int32_t aac_dec_parse_asc(const uint8_t* data, int32_t length, aac_asc* asc) {
  if (!data || length < 2 || !asc) return -1;
  aac_bits b;
  aac_bits_init(&b, data, length, 0);
  auto object_type = [&]() {
    int32_t t = (int32_t)aac_bits_read(&b, 5);
    // 31 is an escape to a longer form: 32 plus six more bits.
    return t == 31 ? 32 + (int32_t)aac_bits_read(&b, 6) : t;
  };
  auto rate = [&]() {
    int32_t i = (int32_t)aac_bits_read(&b, 4);
    // Index 15 is followed by the rate itself in 24 bits. Indices 13 and 14 are reserved and give
    // 0, meaning unknown.
    if (i == 15) return (int32_t)aac_bits_read(&b, 24);
    return i <= 12 ? ZL_sampRateTab[i] : 0;
  };
  memset(asc, 0, sizeof(*asc));
  int32_t type = object_type();
  asc->core_rate = rate();
  int32_t channel_config = (int32_t)aac_bits_read(&b, 4);
  bool explicit_sbr = false;
  // With explicit signalling the first rate is the core's. The output rate and then the type of
  // the underlying core follow.
  if (type == 5 || type == 29) {  // SBR, or SBR with parametric stereo
    explicit_sbr = true;
    asc->sbr_signalled = 1;
    asc->ext_rate = rate();
    type = object_type();
  }
  static const int32_t kTypes[] = {1, 2, 3, 4, 6, 7, 17, 19, 20, 21, 22, 23};
  bool known = false;
  for (int32_t t : kTypes) known = known || t == type;
  if (!known) return -1;
  int32_t frame_length_flag = (int32_t)aac_bits_read(&b, 1);
  if (aac_bits_read(&b, 1)) aac_bits_read(&b, 14);  // dependsOnCoreCoder, coreCoderDelay
  int32_t extension_flag = (int32_t)aac_bits_read(&b, 1);
  int32_t channels = 0;
  // Configuration 0 means the layout is spelled out in a program config at this point.
  if (channel_config == 0) {
    aac_pce pce;
    channels = aac_dec_parse_pce(&b, &pce);
    if (channels < 0) return -1;
  } else {
    static const int32_t kCount[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    channels = channel_config < 8 ? kCount[channel_config] : channel_config;
  }
  if (type == 6 || type == 20) aac_bits_read(&b, 3);
  if (extension_flag) {
    if (type == 22) aac_bits_read(&b, 16);
    if (type == 17 || type == 19 || type == 20 || type == 23) aac_bits_read(&b, 3);
    aac_bits_read(&b, 1);
  }
  if (type == 17 || (type >= 19 && type <= 27)) {
    // Error-protection modes 2 and 3 bring further configuration that is not parsed, so they are
    // refused.
    if (aac_bits_read(&b, 2) >= 2) return -1;
  }
  // Backward-compatible signalling: SBR is announced after the normal configuration, behind an
  // 11-bit sync word. 16 bits are the sync and a 5-bit type; shorter leftovers are taken as
  // padding.
  if (!explicit_sbr && aac_bits_left(&b) >= 16) {
    if (aac_bits_read(&b, 11) == 0x2B7) {
      int32_t ext = object_type();
      if (ext == 5 && aac_bits_read(&b, 1)) {
        asc->sbr_signalled = 1;
        asc->ext_rate = rate();
      }
    }
  }
  if (aac_bits_overrun(&b)) return -1;
  // Without SBR, or with an unknown extension rate, the output rate equals the core rate, so
  // callers can compare the two directly.
  if (!asc->ext_rate) asc->ext_rate = asc->core_rate;
  asc->object_type = type;
  asc->channels = channels;
  asc->frame_length = frame_length_flag ? 960 : 1024;
  return 0;
}

// The single entry through which the operations are reached. Decode and flush turn a null handle
// into a null instance, which they reject with -1.
int32_t aac_dec_entry(int32_t op, void** handle, void* in, void* out) {
  switch (op) {
    case ADEC_INIT: return op_create(handle, (adec_init_t*)in);
    case ADEC_DECODE:
      return op_decode(handle ? (aac_instance*)*handle : nullptr, (adec_input_t*)in, (adec_output_t*)out);
    case ADEC_CLOSE: {
      if (!handle || !*handle) return -1;
      aac_instance* inst = (aac_instance*)*handle;
      // The release function is kept in the instance, so it is copied out first and the block goes
      // before the instance that points to it. Clearing the handle makes a second close return -1.
      void (*release)(void*) = inst->free;
      if (inst->block) release(inst->block);
      release(inst);
      *handle = nullptr;
      return 0;
    }
    case ADEC_FLUSH: return op_flush(handle ? (aac_instance*)*handle : nullptr);
    default: return -3;
  }
}
