// WAVE-format PCM, ADPCM and G.711 decoder. All memory comes from the
// services of adec_init_t; the instance is the only state.
#include "media/audio/pcm_dec.h"

#include <string.h>

#include "media/audio/tables/audio_tables.h"
#include "media/demux/adec/cdk_adec_codec.h"

namespace {

constexpr int32_t kErrNoInstance = -1;
constexpr int32_t kErrWidth = -3;
constexpr int32_t kErrParam = -5;
constexpr int32_t kErrNeedMore = ADEC_ERR_NEED_MORE;
constexpr int32_t kErrNoRoom = ADEC_ERR_NO_ROOM;

constexpr int32_t kTagMsAdpcm = 0x02;
constexpr int32_t kTagAlaw = 0x06;
constexpr int32_t kTagMulaw = 0x07;
constexpr int32_t kTagBigEndianPcm = 0x08;
constexpr int32_t kTagImaAdpcm = 0x11;

constexpr int32_t kLinearMaxFrames = 2048;
constexpr int32_t kImaPacketSamples = 64;
constexpr int32_t kImaPacketBytes = 34;

struct pcm_dec_instance;
typedef int32_t (*pcm_dec_routine)(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out);

struct pcm_dec_instance {
  void* (*alloc)(size_t size);
  void (*free)(void* block);
  void* (*copy)(void* dst, const void* src, size_t bytes);
  int32_t block_align;
  int32_t samples_per_block;
  int16_t interleave;
  int16_t bits;
  int32_t format_tag;
  int16_t channels;
  int16_t carry_frames;   // IMA frames held back for the next call (0-3)
  uint32_t ima3_bits[2];  // 3-bit IMA bit reservoirs, one per channel
  int32_t ima3_count[2];
  int32_t big_endian;
  int32_t variant;
  int32_t stereo_output;
  int32_t layout;  // channel count, or the LPCM channel-assignment code
  pcm_dec_routine routine;
  const int32_t* downmix;  // 16 coefficients, null for two channels or fewer
  int16_t* work;           // where the routine writes interleaved frames
  int32_t work_capacity;   // bytes at work
  int32_t linear;
  int16_t carry[3][2];
};

// Downmix coefficients: 8 for the left output, 8 for the right, by input
// channel in stream order; every row sums to 2^25.
const int32_t pcm_dec_downmix_tables[10][16] = {
    // A
    {19655896, 0, 13898532, 0, 0, 0, 0, 0, 0, 19655896, 13898532, 0, 0, 0, 0, 0},
    // B
    {13898864, 0, 9827780, 9827780, 0, 0, 0, 0, 0, 13898864, 9827780, 9827780, 0, 0, 0, 0},
    // C
    {14127452, 0, 12045500, 7381472, 0, 0, 0, 0, 0, 14127452, 7381472, 12045500, 0, 0, 0, 0},
    // D
    {10886468, 0, 7697736, 9282136, 5688084, 0, 0, 0, 0, 10886468, 7697736, 5688084, 9282136, 0, 0, 0},
    // E
    {9896788, 0, 6997940, 3050400, 8438304, 5170984, 0, 0, 0, 9896788, 6997940, 3050400, 5170984, 8438304, 0, 0},
    // F
    {7645584, 0, 5406132, 6518860, 3994752, 7063440, 2925656, 0, 0, 7645584, 5406132, 3994752, 6518860, 2925656,
     7063440, 0},
    // G
    {6950528, 0, 4914664, 3050400, 5926236, 3631592, 6421308, 2659684, 0, 6950528, 4914664, 3050400, 3631592, 5926236,
     2659684, 6421308},
    // H
    {9896788, 0, 6997940, 8438304, 5170984, 3050400, 0, 0, 0, 9896788, 6997940, 5170984, 8438304, 3050400, 0, 0},
    // I
    {7645584, 0, 5406132, 6518860, 7063440, 2925656, 3994752, 0, 0, 7645584, 5406132, 3994752, 2925656, 7063440,
     6518860, 0},
    // J
    {6950528, 0, 4914664, 5926236, 6421308, 2659684, 3631592, 3050400, 0, 6950528, 4914664, 3631592, 2659684, 6421308,
     5926236, 3050400},
};
enum { kTabA, kTabB, kTabC, kTabD, kTabE, kTabF, kTabG, kTabH, kTabI, kTabJ };

const int32_t* downmix_for_channels(int32_t channels) {
  static const int8_t by_count[9] = {-1, -1, -1, kTabA, kTabB, kTabD, kTabE, kTabF, kTabG};
  if (channels < 3 || channels > 8) return nullptr;
  return pcm_dec_downmix_tables[by_count[channels]];
}

const int32_t* downmix_for_code(int32_t code) {
  static const int8_t by_code[12] = {-1, -1, -1, -1, kTabA, kTabA, kTabB, kTabC, kTabD, kTabH, kTabI, kTabJ};
  if (code < 4 || code > 11) return nullptr;
  return pcm_dec_downmix_tables[by_code[code]];
}

int16_t sat16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// 24-bit sample to 16 bits: the upper 16 bits.
int16_t conv24(int32_t x) { return static_cast<int16_t>(x >> 8); }

int32_t sign24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }

int32_t out_channels(const pcm_dec_instance* d) { return (d->stereo_output && d->channels > 2) ? 2 : d->channels; }

// Frames of out_ch 16-bit samples that fit the output.
int32_t room_frames(const adec_output_t* out, int32_t out_ch, bool interleaved) {
  if (out->pcm_capacity <= 0 || out_ch <= 0) return 0;
  return interleaved ? out->pcm_capacity / (out_ch * 2) : out->pcm_capacity / 2;
}

void consume(adec_input_t* in, int32_t bytes) {
  if (bytes > in->bytes_left) bytes = in->bytes_left;
  if (bytes < 0) bytes = 0;
  in->data += bytes;
  in->bytes_left -= bytes;
}

// One decoded 16-bit sample of channel c in frame f, into the output record:
// interleaved into pcm[0], or into the channel's own buffer.
void put(adec_output_t* out, int32_t channels, int32_t f, int32_t c, int16_t v) {
  if (out->interleave)
    out->pcm[0][f * channels + c] = v;
  else
    out->pcm[c][f] = v;
}

bool output_ok(const adec_output_t* out, int32_t channels) {
  if (out->interleave) return out->pcm[0] != nullptr;
  if (channels > ADEC_MAX_CHANNELS) return false;  // no buffer for the ninth channel
  for (int32_t c = 0; c < channels; ++c)
    if (out->pcm[c] == nullptr) return false;
  return true;
}

// ---- linear PCM ----

// Reads one input sample as a 16-bit value (8/16 bits) or a 24-bit value.
struct linear_reader {
  int32_t width;  // 8, 16, 24
  bool big;
  int32_t read(const uint8_t* p) const {
    switch (width) {
      case 8: return (p[0] - 128) * 256;
      case 16: return big ? static_cast<int16_t>((p[0] << 8) | p[1]) : static_cast<int16_t>(p[0] | (p[1] << 8));
      default: return big ? sign24((p[0] << 16) | (p[1] << 8) | p[2]) : sign24(p[0] | (p[1] << 8) | (p[2] << 16));
    }
  }
};

// Writes one frame of channels samples (16-bit values, or 24-bit ones when
// wide) to frame f of the work buffer, mixed down to two when the table asks.
void emit_frame(pcm_dec_instance* d, int32_t f, const int32_t* s, bool wide) {
  int32_t ch = d->channels;
  if (d->downmix && d->stereo_output) {
    for (int32_t o = 0; o < 2; ++o) {
      int64_t acc = 0;
      for (int32_t c = 0; c < ch; ++c) acc += static_cast<int64_t>(s[c]) * d->downmix[o * 8 + c];
      int64_t v = acc >> 24;
      d->work[f * 2 + o] = wide ? sat16(v >> 8) : sat16(v);
    }
    return;
  }
  for (int32_t c = 0; c < ch; ++c) d->work[f * ch + c] = wide ? conv24(s[c]) : static_cast<int16_t>(s[c]);
}

// Frames this call may decode: whole frames of bits_per_frame in at most
// 2048 frames, cut to a multiple of 4, and no more than the work buffer holds.
int32_t linear_frames(pcm_dec_instance* d, const adec_input_t* in, int32_t frame_bits, int32_t* err) {
  int64_t frames = static_cast<int64_t>(in->bytes_left) * 8 / frame_bits;
  if (frames > kLinearMaxFrames) frames = kLinearMaxFrames;
  frames &= ~static_cast<int64_t>(3);
  if (frames < 4) {
    *err = kErrNeedMore;
    return 0;
  }
  int32_t room = d->work_capacity / (out_channels(d) * 2);
  room &= ~3;
  if (room < 4) {
    *err = kErrNoRoom;
    return 0;
  }
  if (frames > room) frames = room;
  *err = 0;
  return static_cast<int32_t>(frames);
}

int32_t linear_width(int32_t bits) { return bits == 20 ? 24 : bits; }

int32_t pcm_dec_linear(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out, bool big) {
  int32_t width = linear_width(d->bits);
  if (width != 16 && width != 24 && !(width == 8 && !big)) return kErrWidth;
  int32_t ch = d->channels;
  int32_t err;
  int32_t frames = linear_frames(d, in, ch * width, &err);
  if (err) return err;
  linear_reader rd{width, big};
  int32_t bps = width / 8;
  int32_t s[ADEC_MAX_CHANNELS];
  const uint8_t* p = in->data;
  for (int32_t f = 0; f < frames; ++f) {
    for (int32_t c = 0; c < ch; ++c, p += bps) s[c] = rd.read(p);
    emit_frame(d, f, s, width == 24);
  }
  out->samples = frames;
  consume(in, frames * ch * bps);
  return 0;
}

int32_t pcm_dec_linear_le(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  return pcm_dec_linear(d, in, out, false);
}

int32_t pcm_dec_linear_be(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  return pcm_dec_linear(d, in, out, true);
}

// Program-stream LPCM: 20- and 24-bit samples come in groups of two frames,
// the upper 16 bits of every sample first, then the low bits.
int32_t pcm_dec_linear_grouped(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  int32_t ch = d->channels;
  if (d->bits == 16) return pcm_dec_linear(d, in, out, true);
  if (d->bits != 24 && d->bits != 20) return kErrWidth;
  if (d->bits == 20 && (ch & 1)) return kErrWidth;  // the low nibbles pair the channels
  int32_t err;
  int32_t frames = linear_frames(d, in, ch * d->bits, &err);
  if (err) return err;
  int32_t s[2][ADEC_MAX_CHANNELS];
  const uint8_t* p = in->data;
  for (int32_t f = 0; f < frames; f += 2) {
    for (int32_t k = 0; k < 2; ++k)
      for (int32_t c = 0; c < ch; ++c, p += 2) s[k][c] = sign24((p[0] << 16) | (p[1] << 8));
    if (d->bits == 24) {
      for (int32_t k = 0; k < 2; ++k)
        for (int32_t c = 0; c < ch; ++c) s[k][c] |= *p++;
    } else {
      for (int32_t k = 0; k < 2; ++k)
        for (int32_t c = 0; c < ch; c += 2, ++p) {
          s[k][c] |= *p & 0xF0;
          s[k][c + 1] |= (*p & 0x0F) << 4;
        }
    }
    emit_frame(d, f, s[0], true);
    emit_frame(d, f + 1, s[1], true);
  }
  out->samples = frames;
  consume(in, static_cast<int32_t>(p - in->data));
  return 0;
}

// ---- G.711 ----

int16_t alaw_to_linear(uint8_t a) {
  a ^= 0x55;
  int32_t t = (a & 0x0F) << 4;
  int32_t seg = (a & 0x70) >> 4;
  if (seg == 0)
    t += 8;
  else if (seg == 1)
    t += 0x108;
  else
    t = (t + 0x108) << (seg - 1);
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

int16_t mulaw_to_linear(uint8_t u) {
  u = ~u;
  int32_t t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

int32_t pcm_dec_g711(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out, int16_t (*expand)(uint8_t)) {
  int32_t ch = d->channels;
  if (!output_ok(out, ch)) return kErrNoInstance;
  int32_t frames = in->bytes_left / ch;
  int32_t room = room_frames(out, ch, out->interleave);
  bool all = frames <= room;
  if (!all) {
    if (room <= 0) return kErrNoRoom;
    frames = room;
  }
  const uint8_t* p = in->data;
  for (int32_t f = 0; f < frames; ++f)
    for (int32_t c = 0; c < ch; ++c) put(out, ch, f, c, expand(*p++));
  out->samples = frames;
  // Every byte of the input is used, unless the output had no room for all.
  consume(in, all ? in->bytes_left : frames * ch);
  return 0;
}

int32_t pcm_dec_alaw(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  return pcm_dec_g711(d, in, out, alaw_to_linear);
}

int32_t pcm_dec_mulaw(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  return pcm_dec_g711(d, in, out, mulaw_to_linear);
}

// ---- IMA ADPCM ----

struct ima_channel {
  int32_t predictor;
  int32_t index;
};

void ima_step(ima_channel* c, int32_t code, int32_t diff) {
  c->predictor = sat16((code & 8) ? c->predictor - diff : c->predictor + diff);
  c->index += ima_adpcm_index4[code & 15];
  c->index = c->index < 0 ? 0 : (c->index > 88 ? 88 : c->index);
}

// WAVE blocks: the difference (magnitude + 1/2) x step / 4, in one product.
int16_t ima_expand4(ima_channel* c, int32_t code) {
  int32_t step = ima_adpcm_step[c->index];
  ima_step(c, code, ((2 * (code & 7) + 1) * step) >> 3);
  return static_cast<int16_t>(c->predictor);
}

// QuickTime packets: the same difference summed term by term, each truncated.
int16_t ima_expand4_terms(ima_channel* c, int32_t code) {
  int32_t step = ima_adpcm_step[c->index];
  int32_t diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  ima_step(c, code, diff);
  return static_cast<int16_t>(c->predictor);
}

int16_t ima_expand3(ima_channel* c, int32_t code) {
  int32_t step = ima_adpcm_step[c->index];
  int32_t diff = step / 4;
  if (code & 2) diff += step;
  if (code & 1) diff += step / 2;
  c->predictor = sat16((code & 4) ? c->predictor - diff : c->predictor + diff);
  c->index += ima_adpcm_index3[code & 7];
  c->index = c->index < 0 ? 0 : (c->index > 88 ? 88 : c->index);
  return static_cast<int16_t>(c->predictor);
}

// Places frame f of the call's output: the frames beyond the last multiple of
// 4 go to the carry-over store.
struct ima_sink {
  pcm_dec_instance* d;
  adec_output_t* out;
  int32_t emit;  // frames that go to the output
  void put_sample(int32_t f, int32_t c, int16_t v) {
    if (f < emit)
      put(out, d->channels, f, c, v);
    else
      d->carry[f - emit][c] = v;
  }
};

int32_t pcm_dec_ima_adpcm(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  int32_t ch = d->channels;
  if (!output_ok(out, ch)) return kErrNoInstance;
  int32_t bytes = (d->block_align > 0 && in->bytes_left >= d->block_align) ? d->block_align : in->bytes_left;
  if (bytes < 4 * ch) return kErrNeedMore;
  int32_t samples = 1 + (bytes - 4 * ch) * 8 / (ch * d->bits);
  int32_t carried = d->carry_frames;
  int32_t total = carried + samples;
  int32_t emit = total & ~3;
  if (emit > room_frames(out, ch, out->interleave)) return kErrNoRoom;

  // The held-back frames come out first; the store is reused for the new ones.
  int16_t held[3][2];
  memcpy(held, d->carry, sizeof held);
  ima_sink sink{d, out, emit};
  for (int32_t f = 0; f < carried; ++f)
    for (int32_t c = 0; c < ch; ++c) sink.put_sample(f, c, held[f][c]);

  const uint8_t* p = in->data;
  ima_channel st[2];
  for (int32_t c = 0; c < ch; ++c, p += 4) {
    st[c].predictor = static_cast<int16_t>(p[0] | (p[1] << 8));
    st[c].index = p[2] > 88 ? 88 : p[2];
    sink.put_sample(carried, c, static_cast<int16_t>(st[c].predictor));
  }
  const uint8_t* end = in->data + bytes;
  int32_t done[2] = {1, 1};  // samples of each channel so far
  if (d->bits == 4) {
    // Chunks of 4 bytes (8 samples) per channel in turn, low nibble first.
    while (p < end) {
      for (int32_t c = 0; c < ch && p < end; ++c) {
        for (int32_t k = 0; k < 4 && p < end; ++k, ++p) {
          for (int32_t n = 0; n < 2; ++n) {
            if (done[c] >= samples) continue;
            int32_t code = n ? (*p >> 4) : (*p & 15);
            sink.put_sample(carried + done[c]++, c, ima_expand4(&st[c], code));
          }
        }
      }
    }
  } else {
    // 3-bit codes, least significant bit first, through each channel's reservoir.
    while (p < end) {
      for (int32_t c = 0; c < ch && p < end; ++c) {
        for (int32_t k = 0; k < 4 && p < end; ++k, ++p) {
          d->ima3_bits[c] |= static_cast<uint32_t>(*p) << d->ima3_count[c];
          d->ima3_count[c] += 8;
          while (d->ima3_count[c] >= 3) {
            int32_t code = d->ima3_bits[c] & 7;
            d->ima3_bits[c] >>= 3;
            d->ima3_count[c] -= 3;
            if (done[c] < samples) sink.put_sample(carried + done[c]++, c, ima_expand3(&st[c], code));
          }
        }
      }
    }
  }
  // A block cut short leaves its channels unequal: fill so no frame is stale.
  for (int32_t c = 0; c < ch; ++c)
    while (done[c] < samples) sink.put_sample(carried + done[c]++, c, static_cast<int16_t>(st[c].predictor));

  d->carry_frames = static_cast<int16_t>(total - emit);
  out->samples = emit;
  consume(in, d->block_align > 0 ? d->block_align : in->bytes_left);
  return 0;
}

// QuickTime IMA: per channel a 2-byte header and 32 bytes of codes (64 samples).
int32_t pcm_dec_ima_adpcm_packet(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  int32_t ch = d->channels;
  if (!output_ok(out, ch)) return kErrNoInstance;
  if (in->bytes_left < 2 * ch) return kErrNeedMore;
  int32_t avail = in->bytes_left / ch;  // bytes per channel in this call
  if (avail > kImaPacketBytes) avail = kImaPacketBytes;
  int32_t samples = (avail - 2) * 2;
  if (samples > room_frames(out, ch, out->interleave)) return kErrNoRoom;
  const uint8_t* p = in->data;
  for (int32_t c = 0; c < ch; ++c) {
    // A group cut short by the end of the input shares what is there evenly.
    const uint8_t* g = p + c * avail;
    int32_t header = (g[0] << 8) | g[1];
    ima_channel st{static_cast<int16_t>(header & 0xFF80), header & 0x7F};
    if (st.index > 88) st.index = 88;
    for (int32_t i = 0; i < samples; ++i) {
      int32_t b = g[2 + i / 2];
      put(out, ch, i, c, ima_expand4_terms(&st, (i & 1) ? (b >> 4) : (b & 15)));
    }
  }
  out->samples = samples;
  consume(in, ch * (samples / 2 + 2));
  return 0;
}

// ---- Microsoft ADPCM ----

struct ms_channel {
  int32_t coef1, coef2;
  int32_t delta;
  int32_t s1, s2;
};

int16_t ms_expand(ms_channel* c, int32_t nibble) {
  // The prediction divides toward zero, as the reference decoder does.
  int32_t pred = (c->s1 * c->coef1 + c->s2 * c->coef2) / 256;
  int64_t v = pred + static_cast<int64_t>((nibble & 8) ? nibble - 16 : nibble) * c->delta;
  c->s2 = c->s1;
  c->s1 = sat16(v);
  int64_t delta = (static_cast<int64_t>(ms_adpcm_adapt[nibble]) * c->delta) >> 8;
  // A corrupt block can grow the step without bound; keep it where the
  // products above stay in range.
  if (delta < 16) delta = 16;
  if (delta > 0x7FFFFFFF / 768) delta = 0x7FFFFFFF / 768;
  c->delta = static_cast<int32_t>(delta);
  return static_cast<int16_t>(c->s1);
}

int32_t pcm_dec_ms_adpcm(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  int32_t ch = d->channels;
  if (!output_ok(out, ch)) return kErrNoInstance;
  int32_t bytes = (d->block_align > 0 && in->bytes_left >= d->block_align) ? d->block_align : in->bytes_left;
  if (bytes < 7 * ch) return kErrNeedMore;
  int32_t samples = (bytes * 2 - 14 * ch) / ch + 2;
  if (samples > d->samples_per_block) samples = d->samples_per_block;
  if (samples < 1) return kErrParam;
  if (samples > room_frames(out, ch, out->interleave)) return kErrNoRoom;
  const uint8_t* p = in->data;
  ms_channel st[2];
  for (int32_t c = 0; c < ch; ++c) {
    if (p[c] > 6) return kErrParam;
    st[c].coef1 = ms_adpcm_coef[p[c]][0];
    st[c].coef2 = ms_adpcm_coef[p[c]][1];
  }
  p += ch;
  auto rd16 = [](const uint8_t* q) { return static_cast<int32_t>(static_cast<int16_t>(q[0] | (q[1] << 8))); };
  for (int32_t c = 0; c < ch; ++c) st[c].delta = rd16(p + 2 * c);
  p += 2 * ch;
  for (int32_t c = 0; c < ch; ++c) st[c].s1 = rd16(p + 2 * c);
  p += 2 * ch;
  for (int32_t c = 0; c < ch; ++c) st[c].s2 = rd16(p + 2 * c);
  p += 2 * ch;
  for (int32_t c = 0; c < ch; ++c) {
    put(out, ch, 0, c, static_cast<int16_t>(st[c].s2));
    if (samples > 1) put(out, ch, 1, c, static_cast<int16_t>(st[c].s1));
  }
  // Nibbles high first; in stereo they alternate between the channels.
  const uint8_t* end = in->data + bytes;
  int32_t n = 0;  // nibble counter over the codes
  int32_t total = (samples - 2) * ch;
  for (; n < total && p < end; ++n) {
    int32_t nib = (n & 1) ? (*p++ & 15) : (*p >> 4);
    int32_t c = n % ch;
    put(out, ch, 2 + n / ch, c, ms_expand(&st[c], nib));
  }
  for (; n < total; ++n) put(out, ch, 2 + n / ch, n % ch, static_cast<int16_t>(st[n % ch].s1));
  out->samples = samples;
  consume(in, d->block_align > 0 ? d->block_align : in->bytes_left);
  return 0;
}

// ---- channel mapping (more than two outputs, no fold-down) ----

// Stream order of roles by channel count, and by LPCM channel-assignment code.
// 'S' is a single surround channel, taken at the surround-left position.
constexpr int8_t kS = 8;
const int8_t kOrderByCount[9][8] = {
    {},
    {ADEC_ROLE_L},
    {ADEC_ROLE_L, ADEC_ROLE_R},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, kS},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_SL, ADEC_ROLE_SR},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_LFE, ADEC_ROLE_SL, ADEC_ROLE_SR},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_SL, ADEC_ROLE_SR, ADEC_ROLE_BL, ADEC_ROLE_BR},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_LFE, ADEC_ROLE_SL, ADEC_ROLE_SR, ADEC_ROLE_BL, ADEC_ROLE_BR},
};
const int8_t kCountByCode[12] = {0, 0, 0, 2, 3, 3, 4, 4, 5, 6, 7, 8};
const int8_t kOrderByCode[12][8] = {
    {},
    {},
    {},
    {ADEC_ROLE_L, ADEC_ROLE_R},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, kS},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_SL, ADEC_ROLE_SR},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_SL, ADEC_ROLE_SR},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_SL, ADEC_ROLE_SR, ADEC_ROLE_LFE},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_SL, ADEC_ROLE_BL, ADEC_ROLE_BR, ADEC_ROLE_SR},
    {ADEC_ROLE_L, ADEC_ROLE_R, ADEC_ROLE_C, ADEC_ROLE_SL, ADEC_ROLE_BL, ADEC_ROLE_BR, ADEC_ROLE_SR, ADEC_ROLE_LFE},
};

// The 0-based output position of each stream channel; false when a needed
// role has no position.
bool pcm_dec_channel_map(const pcm_dec_instance* d, const adec_output_t* out, int32_t* pos) {
  const int8_t* order;
  int32_t n = d->channels;
  bool coded = d->variant == 2;
  if (coded) {
    if (d->layout < 3 || d->layout > 11 || kCountByCode[d->layout] != n) return false;
    order = kOrderByCode[d->layout];
  } else {
    if (n > 8) return false;
    order = kOrderByCount[n];
  }
  bool back_fallback = !(coded && d->layout >= 10);
  for (int32_t i = 0; i < n; ++i) {
    int32_t role = order[i];
    int32_t p = out->position[role == kS ? ADEC_ROLE_SL : role];
    if (p == 0 && back_fallback) {
      if (role == kS || role == ADEC_ROLE_SL) p = out->position[ADEC_ROLE_BL];
      if (role == ADEC_ROLE_SR) p = out->position[ADEC_ROLE_BR];
    }
    if (p < 1 || p > n) return false;
    pos[i] = p - 1;
  }
  return true;
}

// ---- entry ----

void release(pcm_dec_instance* d) {
  if (d) d->free(d);
}

int32_t pcm_dec_create(void** handle, adec_init_t* init) {
  *handle = nullptr;
  if (!init->alloc || !init->free || !init->copy || !init->fill || !init->input || !init->output) return kErrNoInstance;
  auto* d = static_cast<pcm_dec_instance*>(init->alloc(sizeof(pcm_dec_instance)));
  if (!d) return kErrNoInstance;
  init->fill(d, 0, sizeof *d);
  adec_input_t* in = init->input;
  adec_output_t* out = init->output;
  d->alloc = init->alloc;
  d->free = init->free;
  d->copy = init->copy;
  d->format_tag = init->codec_word[ADEC_PCM_WORD_FORMAT_TAG];
  d->block_align = init->codec_word[ADEC_PCM_WORD_BLOCK_ALIGN];
  d->big_endian = init->codec_word[ADEC_PCM_WORD_BIG_ENDIAN];
  d->variant = init->codec_word[ADEC_PCM_WORD_VARIANT];
  d->stereo_output = init->stereo_output;
  d->interleave = static_cast<int16_t>(out->interleave);
  // A count that cannot be a stream's is refused before anything divides by it.
  if (in->channels < 1 || in->channels > 0x7FFF || out->bits_per_sample < 0 || out->bits_per_sample > 32) {
    release(d);
    return kErrParam;
  }
  d->channels = static_cast<int16_t>(in->channels);
  d->bits = static_cast<int16_t>(out->bits_per_sample);
  const uint8_t* cfg = init->config_len > 0 ? init->config : nullptr;
  int32_t cfg_len = cfg ? init->config_len : 0;
  auto cfg16 = [&](int32_t at) { return static_cast<int32_t>(cfg[at] | (cfg[at + 1] << 8)); };

  switch (d->format_tag) {
    case kTagImaAdpcm: {
      int32_t spb = cfg_len >= 2 ? cfg16(0) : 0;
      bool ok = d->channels <= 2 && (d->bits == 3 || d->bits == 4) && d->block_align >= 1 && d->block_align <= 4096 &&
                d->block_align >= 4 * d->channels;
      if (ok && spb == 0) spb = 1 + (d->block_align - 4 * d->channels) * 8 / (d->channels * d->bits);
      if (!ok || spb < 1 || spb > 4096) {
        release(d);
        return kErrParam;
      }
      d->samples_per_block = spb;
      d->routine = pcm_dec_ima_adpcm;
      break;
    }
    case PCM_DEC_TAG_IMA_PACKET:
      if (d->channels > 2) {
        release(d);
        return kErrParam;
      }
      d->samples_per_block = kImaPacketSamples;
      d->block_align = kImaPacketBytes * d->channels;
      d->routine = pcm_dec_ima_adpcm_packet;
      break;
    case kTagMsAdpcm: {
      bool ok = d->channels <= 2;
      if (cfg_len < 32) {
        // A block too short for its header (a predictor index, a delta and
        // two samples per channel) never decodes: the stream would stand
        // with nothing coming out.
        ok = ok && in->sample_rate <= 96100 && (d->block_align <= 0 || d->block_align >= 7 * d->channels);
        d->samples_per_block = 4084;
      } else {
        d->samples_per_block = cfg16(0);
        ok = ok && d->bits == 4 && d->block_align >= 1 && d->block_align <= 4096 && d->samples_per_block >= 1 &&
             d->samples_per_block <= 5460 && cfg16(2) == 7;
        for (int32_t i = 0; ok && i < 7; ++i) {
          int32_t c1 = static_cast<int16_t>(cfg16(4 + 4 * i));
          int32_t c2 = static_cast<int16_t>(cfg16(6 + 4 * i));
          ok = c1 == ms_adpcm_coef[i][0] && c2 == ms_adpcm_coef[i][1];
        }
      }
      if (!ok) {
        release(d);
        return kErrParam;
      }
      d->routine = pcm_dec_ms_adpcm;
      break;
    }
    case kTagAlaw: d->routine = pcm_dec_alaw; break;
    case kTagMulaw: d->routine = pcm_dec_mulaw; break;
    default:
      d->downmix = downmix_for_channels(d->channels);
      d->layout = d->channels;
      if (d->format_tag == kTagBigEndianPcm) d->big_endian = 1;
      d->linear = 1;
      d->routine = d->variant == 1 ? pcm_dec_linear_grouped : (d->big_endian ? pcm_dec_linear_be : pcm_dec_linear_le);
      break;
  }

  out->bits_per_sample = 16;
  out->sample_rate = in->sample_rate;
  out->samples = 4096;
  // No output has a buffer (nor a fold-down) for a ninth channel, and the
  // decoders hold one frame of at most eight samples.
  if (d->channels > ADEC_MAX_CHANNELS) {
    release(d);
    return kErrWidth;
  }
  out->channels = out_channels(d);
  *handle = d;
  return 0;
}

int32_t pcm_dec_decode(pcm_dec_instance* d, adec_input_t* in, adec_output_t* out) {
  if (!in->data || in->bytes_left < 0) in->bytes_left = 0;
  out->samples = 0;
  int32_t ch = d->channels;
  if (d->variant == 2 && d->big_endian && d->linear) {
    if (in->bytes_left < 4) return kErrNeedMore;
    int32_t code = in->data[2] >> 4;
    if (ch > 2) {
      const int32_t* table = downmix_for_code(code);
      if (!table) {
        consume(in, in->bytes_left);
        return kErrParam;
      }
      d->downmix = table;
      d->layout = code;
    }
    consume(in, 4);
  }
  int32_t out_ch = out_channels(d);
  bool scratch = false;
  if (d->linear) {
    if (!out->interleave && ch > 1) {
      // Separate channel buffers: decode interleaved frames into a scratch
      // buffer sized for the output (16-bit samples can outgrow the input).
      int64_t frames = static_cast<int64_t>(in->bytes_left) * 8 / (ch * linear_width(d->bits < 8 ? 8 : d->bits));
      if (frames > kLinearMaxFrames) frames = kLinearMaxFrames;
      int32_t per_channel = out->pcm_capacity / 2;
      if (frames > per_channel) frames = per_channel;
      d->work_capacity = static_cast<int32_t>(frames) * out_ch * 2;
      d->work = d->work_capacity > 0 ? static_cast<int16_t*>(d->alloc(d->work_capacity)) : nullptr;
      if (!d->work && d->work_capacity > 0) return kErrNoInstance;
      scratch = true;
    } else {
      if (!out->pcm[0]) return kErrNoInstance;
      d->work = out->pcm[0];
      d->work_capacity = out->pcm_capacity;
    }
  }
  int32_t r = d->routine(d, in, out);
  if (r == 0 && d->linear) {
    int32_t frames = out->samples;
    if (out_ch <= 2 || d->stereo_output) {
      if (scratch)
        for (int32_t f = 0; f < frames; ++f)
          for (int32_t c = 0; c < out_ch; ++c)
            if (out->pcm[c]) out->pcm[c][f] = d->work[f * out_ch + c];
    } else {
      int32_t pos[ADEC_MAX_CHANNELS];
      if (pcm_dec_channel_map(d, out, pos)) {
        if (scratch) {
          for (int32_t f = 0; f < frames; ++f)
            for (int32_t c = 0; c < ch; ++c)
              if (out->pcm[pos[c]]) out->pcm[pos[c]][f] = d->work[f * ch + c];
        } else {
          int16_t frame[ADEC_MAX_CHANNELS];
          for (int32_t f = 0; f < frames; ++f) {
            int16_t* s = d->work + f * ch;
            for (int32_t c = 0; c < ch; ++c) frame[pos[c]] = s[c];
            d->copy(s, frame, ch * sizeof(int16_t));
          }
        }
      } else if (scratch) {
        out->samples = 0;
      }
    }
  }
  if (scratch && d->work) d->free(d->work);
  d->work = nullptr;
  if (r != 0) return r;
  out->channels = out_ch;
  out->sample_rate = in->sample_rate;
  return 0;
}

}  // namespace

int32_t pcm_dec_entry(int32_t op, void** handle, void* in, void* out) {
  if (!handle) return kErrNoInstance;
  switch (op) {
    case ADEC_INIT:
      if (!in) return kErrNoInstance;
      return pcm_dec_create(handle, static_cast<adec_init_t*>(in));
    case ADEC_DECODE:
      if (!*handle || !in || !out) return kErrNoInstance;
      return pcm_dec_decode(static_cast<pcm_dec_instance*>(*handle), static_cast<adec_input_t*>(in),
                            static_cast<adec_output_t*>(out));
    case ADEC_CLOSE:
      release(static_cast<pcm_dec_instance*>(*handle));
      *handle = nullptr;
      return 0;
    default: return kErrNoInstance;
  }
}
