/*
 * Encodes PCM audio frame by frame as MS ADPCM, A-law or mu-law, or passes it on as interleaved
 * PCM. Control enters through aenc_lib_api: an open fixes the frame length and the encoder,
 * encodes follow, and a close frees the instance. At an encode, interleaved stereo for the coded
 * formats is first split into per-channel buffers taken at open, while PCM goes straight to the
 * output. No signal state passes from one frame to the next, so frames can be decoded
 * independently. Instance memory comes from the client's function table.
 */
#include "media/record/audioenc/aenc_lib.h"

#include <stdlib.h>

// Predictor weights for the last two samples, in 1/256: {512, -256} predicts 2 * sample1 -
// sample2, a straight line through both.
const int16_t kMsAdpcmCoef[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
// Step-size factors in 1/256, indexed by the nibble's low four bits. Small nibbles shrink the step
// to about 0.9 of its size; -8, at index 8, triples it.
const int16_t kMsAdpcmAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

namespace {

struct Instance {
  // Null for PCM, which encode_frame copies itself.
  aenc_encode_fn encode;
  // The client's table is kept by address, so it must outlive the instance.
  const aenc_mem_t* mem;
  int32_t format_tag;
  int32_t samples_per_frame;
  int32_t block_size;
  int32_t bytes_per_second;
  // De-interleaving buffers, taken only when a coded format is opened with interleaved stereo.
  int16_t* split[2];
};

constexpr int32_t kPcmFrameSamples = 2048;
// The step is a divisor in adpcm_step, so this floor also keeps it from reaching 0.
constexpr int32_t kMinDelta = 16;

void release(Instance* inst) {
  // Read before the instance is freed, since the instance itself goes through this table.
  const aenc_mem_t* mem = inst->mem;
  for (int16_t*& b : inst->split) {
    if (b != nullptr) mem->free(b);
    b = nullptr;
  }
  mem->free(inst);
}

// Largest output of one frame, to hold the frame within the announced size.
int64_t frame_output_bytes(int32_t tag, int32_t channels, int32_t samples, int32_t bits) {
  switch (tag) {
    case AENC_TAG_PCM: return static_cast<int64_t>(samples) * channels * (bits / 8);
    // Seven header bytes per channel, which carry two samples, then a nibble for each further
    // sample. The 1 covers a half-used last byte, so the result may exceed the real size: mono
    // with 500 samples gives 257 for a 256-byte block.
    case AENC_TAG_MSADPCM: return 7LL * channels + (static_cast<int64_t>(samples) - 2) * channels / 2 + 1;
    default: return static_cast<int64_t>(samples) * channels;
  }
}

// Frame length and output size go back to the client through the input and output records and
// init. The handle is set last; after the record checks, a failure leaves it null.
int32_t open_instance(void** handle, aenc_init_t* init) {
  if (init == nullptr || init->mem == nullptr || init->input == nullptr || init->output == nullptr) {
    return AENC_ERR_NO_INSTANCE;
  }
  const aenc_mem_t* mem = init->mem;
  aenc_input_t* in = init->input;
  const int32_t tag = init->format_tag;
  const int32_t channels = in->channels;
  const int32_t rate = in->sample_rate;
  *handle = nullptr;

  // The coded formats take at most the two channel addresses of the input
  // record; more channels would read past them.
  if (channels < 1 || (tag != AENC_TAG_PCM && channels > 2)) return AENC_ERR_UNSUPPORTED;
  if (tag == AENC_TAG_IMA_ADPCM) return AENC_ERR_UNSUPPORTED;

  auto* inst = static_cast<Instance*>(mem->alloc(sizeof(Instance)));
  if (inst == nullptr) return AENC_ERR_NO_INSTANCE;
  mem->fill(inst, 0, sizeof(Instance));
  inst->mem = mem;
  inst->format_tag = tag;

  if (tag != AENC_TAG_PCM && in->interleaved == 1 && channels >= 2) {
    const size_t bytes = AENC_SPLIT_SAMPLES * sizeof(int16_t);
    inst->split[0] = static_cast<int16_t*>(mem->alloc(bytes));
    if (inst->split[0] != nullptr && channels == 2) inst->split[1] = static_cast<int16_t*>(mem->alloc(bytes));
    // release copes with a half-made pair, as it skips null buffers.
    if (inst->split[0] == nullptr || (channels == 2 && inst->split[1] == nullptr)) {
      release(inst);
      return AENC_ERR_NO_INSTANCE;
    }
  }

  const aenc_config_t* cfg = init->config;
  // A configuration counts only when its length matches the record exactly and both values are
  // non-zero; otherwise the defaults of the format apply.
  if (cfg != nullptr && init->config_len == static_cast<int32_t>(sizeof(aenc_config_t)) &&
      cfg->samples_per_block != 0 && cfg->bytes_per_second != 0) {
    inst->samples_per_frame = cfg->samples_per_block;
    inst->block_size = cfg->block_size;
    inst->bytes_per_second = cfg->bytes_per_second;
  } else if (tag == AENC_TAG_MSADPCM) {
    inst->block_size = aenc_msadpcm_block_size(rate);
    inst->samples_per_frame = aenc_msadpcm_samples_per_block(inst->block_size, channels);
    // The channel check above keeps the divisor at 244 or more. Stereo at 44100 Hz has 1024-byte
    // blocks of 1012 samples, hence 44100 * 1024 / 1012 = 44622 bytes/s; the product is formed in
    // 64 bits.
    inst->bytes_per_second =
        static_cast<int32_t>(static_cast<int64_t>(rate) * inst->block_size / inst->samples_per_frame);
  } else if (tag == AENC_TAG_PCM || tag == AENC_TAG_ALAW || tag == AENC_TAG_MULAW) {
    inst->samples_per_frame = kPcmFrameSamples;
    inst->bytes_per_second = rate * channels * 2;
  }

  // A tag outside the known ones keeps a null encoder and still opens; encode_frame then refuses
  // it.
  if (tag == AENC_TAG_MSADPCM) inst->encode = EncodeMSADPCM;
  if (tag == AENC_TAG_ALAW) inst->encode = ALAW_ENCLIB;
  if (tag == AENC_TAG_MULAW) inst->encode = MULAW_ENCLIB;

  // A configured frame must fit the split buffers and the announced output.
  const int32_t spf = inst->samples_per_frame;
  // An MS ADPCM block stores its first two samples in the header, so it cannot have fewer.
  if (spf < 0 || spf > AENC_SPLIT_SAMPLES || (tag == AENC_TAG_MSADPCM && spf < 2) ||
      frame_output_bytes(tag, channels, spf, in->bits_per_sample) > AENC_OUTPUT_SIZE) {
    release(inst);
    return AENC_ERR_UNSUPPORTED;
  }

  init->output->channels = channels;
  init->output->sample_rate = rate;
  init->output->samples_per_frame = spf;
  in->samples_per_frame = spf;
  init->output_size = AENC_OUTPUT_SIZE;
  *handle = inst;
  return AENC_OK;
}

int32_t encode_frame(Instance* inst, aenc_input_t* in, aenc_output_t* out) {
  if (in == nullptr || out == nullptr || out->buffer == nullptr || in->ch[0] == nullptr) return AENC_ERR_NO_INSTANCE;
  const int32_t channels = in->channels;
  // The length comes from the instance, not from the record's samples_per_frame, so the caller
  // must supply a whole frame at each call.
  const int32_t n = inst->samples_per_frame;
  switch (inst->format_tag) {
    case AENC_TAG_MSADPCM:
    case AENC_TAG_ALAW:
    case AENC_TAG_MULAW: {
      if (inst->encode == nullptr) return AENC_ERR_UNSUPPORTED;
      // The record is read afresh at every encode: a channel layout other
      // than the one opened would index past the two channel addresses or
      // into split buffers that were never allocated.
      if (channels < 1 || channels > 2) return AENC_ERR_UNSUPPORTED;
      const bool split = in->interleaved == 1 && channels == 2;
      // Interleaved stereo needs the buffers made at open, separate channels need a second
      // address, and mono needs neither.
      if (split ? inst->split[1] == nullptr : channels == 2 && in->ch[1] == nullptr) return AENC_ERR_UNSUPPORTED;
      const int16_t* ch[2] = {in->ch[0], in->ch[1]};
      if (split) {
        for (int32_t i = 0; i < n; ++i) {
          inst->split[0][i] = in->ch[0][2 * i];
          inst->split[1][i] = in->ch[0][2 * i + 1];
        }
        ch[0] = inst->split[0];
        ch[1] = inst->split[1];
      }
      out->length = inst->encode(channels, n, ch, out->buffer);
      return AENC_OK;
    }
    case AENC_TAG_PCM: {
      const int32_t bytes_per_sample = in->bits_per_sample / 8;
      // For example, 2048 samples in stereo at 16 bits give 2048 * 2 * 2 = 8192 bytes.
      out->length = n * channels * bytes_per_sample;
      // Mono has the same layout either way, so it is copied like interleaved input.
      if (in->interleaved == 1 || channels == 1) {
        inst->mem->copy(out->buffer, in->ch[0], static_cast<size_t>(out->length));
      } else {
        if (in->ch[1] == nullptr || bytes_per_sample != 2) return AENC_ERR_UNSUPPORTED;
        auto* dst = reinterpret_cast<int16_t*>(out->buffer);
        for (int32_t i = 0; i < n; ++i) {
          dst[2 * i] = in->ch[0][i];
          dst[2 * i + 1] = in->ch[1][i];
        }
      }
      return AENC_OK;
    }
    default: return AENC_ERR_UNSUPPORTED;
  }
}

// ---- MS ADPCM ---------------------------------------------------------------

struct AdpcmState {
  int32_t sample1;  // most recent
  int32_t sample2;
  // Current step size, at least kMinDelta.
  int32_t delta;
};

int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Codes one sample; gives the nibble and updates the state as a decoder would.
int32_t adpcm_step(AdpcmState& st, int32_t predictor, int32_t sample) {
  // With predictor 1 and the samples 1000 and 900 before it, the prediction is 1100. A sample of
  // 1150 at step 16 gives nibble 50 / 16 = 3 and decodes to 1148.
  const int32_t prediction = (kMsAdpcmCoef[predictor][0] * st.sample1 + kMsAdpcmCoef[predictor][1] * st.sample2) >> 8;
  int32_t nibble = (sample - prediction) / st.delta;
  if (nibble < -8) nibble = -8;
  if (nibble > 7) nibble = 7;
  const int32_t decoded = clamp16(prediction + nibble * st.delta);
  // The decoded value is kept, not the input, because a decoder has nothing else to predict from;
  // otherwise the two would drift apart.
  st.sample2 = st.sample1;
  st.sample1 = decoded;
  // The mask maps -8..-1 to the table's upper half, 8..15.
  st.delta = (st.delta * kMsAdpcmAdapt[nibble & 15]) >> 8;
  if (st.delta < kMinDelta) st.delta = kMinDelta;
  return nibble;
}

// Takes a quarter of the mean prediction error over samples 2 to 4: errors of 200, 100 and 180
// give 480 / 12 = 40. Dividing by 12 also keeps the result at 32767 or less, so it fits the 16-bit
// header field. Shorter input gets the minimum.
int32_t initial_delta(const int16_t* s, int32_t samples, int32_t predictor) {
  if (samples < 5) return kMinDelta;
  int32_t sum = 0;
  for (int k = 2; k <= 4; ++k) {
    const int32_t p = (kMsAdpcmCoef[predictor][0] * s[k - 1] + kMsAdpcmCoef[predictor][1] * s[k - 2]) >> 8;
    sum += abs(s[k] - p);
  }
  const int32_t delta = sum / 12;
  return delta < kMinDelta ? kMinDelta : delta;
}

// Writes low byte first and moves the caller's pointer on by two.
void put16(uint8_t*& p, int32_t v) {
  const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
  *p++ = static_cast<uint8_t>(u & 0xFF);
  *p++ = static_cast<uint8_t>(u >> 8);
}

}  // namespace

int32_t aenc_msadpcm_block_size(int32_t sample_rate) {
  if (sample_rate == 8000 || sample_rate == 11025) return 256;
  if (sample_rate == 22050) return 512;
  return 1024;
}

int32_t aenc_msadpcm_samples_per_block(int32_t block_size, int32_t channels) {
  if (channels < 1 || channels > 2) return 0;
  // Solves the block layout for the sample count: 2 * block / channels nibbles, less 14 for the
  // header, plus the 2 samples it holds. A stereo block of 1024 gives 1012, and 14 + 1010 bytes
  // make 1024 again.
  return ((block_size * 2) >> (channels - 1)) - 12;
}

// Codes the block once with each of the seven predictors per channel, keeps the one with the least
// squared error, then writes the header and codes the block again with the winner.
int32_t EncodeMSADPCM(int32_t channels, int32_t samples, const int16_t* const* in, uint8_t* out) {
  if (channels < 1 || channels > 2 || samples < 2) return 0;
  int32_t predictor[2] = {0, 0};
  int32_t delta[2] = {kMinDelta, kMinDelta};
  for (int32_t c = 0; c < channels; ++c) {
    const int16_t* s = in[c];
    uint32_t best = 0;
    for (int32_t p = 0; p < 7; ++p) {
      const int32_t d0 = initial_delta(s, samples, p);
      AdpcmState st{s[1], s[0], d0};
      uint32_t error = 0;
      for (int32_t i = 2; i < samples; ++i) {
        adpcm_step(st, p, s[i]);
        const int64_t diff = st.sample1 - s[i];
        error += static_cast<uint32_t>((diff * diff) >> 7);
      }
      // The first predictor seeds the comparison; on a tie the lower index stays.
      if (p == 0 || error < best) {
        best = error;
        predictor[c] = p;
        delta[c] = d0;
      }
    }
  }

  uint8_t* o = out;
  // The header goes field by field with the channels side by side: predictors, steps, second
  // samples, first samples. The later sample comes first, matching sample1 and sample2 of the
  // state.
  for (int32_t c = 0; c < channels; ++c) *o++ = static_cast<uint8_t>(predictor[c]);
  for (int32_t c = 0; c < channels; ++c) put16(o, delta[c]);
  for (int32_t c = 0; c < channels; ++c) put16(o, in[c][1]);
  for (int32_t c = 0; c < channels; ++c) put16(o, in[c][0]);

  AdpcmState st[2];
  // Starts from the same values as the winning trial, so this pass repeats its decisions exactly.
  for (int32_t c = 0; c < channels; ++c) st[c] = AdpcmState{in[c][1], in[c][0], delta[c]};
  bool high = true;
  for (int32_t i = 2; i < samples; ++i) {
    for (int32_t c = 0; c < channels; ++c) {
      const uint8_t nibble = static_cast<uint8_t>(adpcm_step(st[c], predictor[c], in[c][i]) & 15);
      // The high half is filled first, so in stereo channel 0 takes the high nibble and channel 1
      // the low one. The assignment also clears the low half, which the later OR relies on.
      if (high) {
        *o = static_cast<uint8_t>(nibble << 4);
      } else {
        *o++ |= nibble;
      }
      high = !high;
    }
  }
  if (!high) ++o;  // an odd nibble count leaves the last byte half used
  return static_cast<int32_t>(o - out);
}

// ---- G.711 ------------------------------------------------------------------

namespace {
const int32_t kSegmentEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};

// Gives 0 to 7, or 8 for a magnitude above 0x7FFF.
int32_t segment_of(int32_t magnitude) {
  for (int32_t s = 0; s < 8; ++s) {
    if (magnitude <= kSegmentEnd[s]) return s;
  }
  return 8;
}

// Moves the smallest magnitude to 132, so that the lowest segment starts at its first step: 132 >>
// 3 is 16, whose low four bits are 0.
constexpr int32_t kMulawBias = 132;
}  // namespace

uint8_t aenc_linear_to_mulaw(int16_t sample) {
  int32_t v = sample;
  int32_t mask;
  if (v < 0) {
    v = kMulawBias - v;
    mask = 0x7F;
  } else {
    v += kMulawBias;
    mask = 0xFF;
  }
  const int32_t seg = segment_of(v);
  // The bias lifts magnitudes above 32635 beyond the last segment; they take the largest code,
  // 0x80 for positive and 0x00 for negative samples.
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  // Sample 1000 becomes 1132, in segment 3; 1132 >> 6 is 17, low bits 1, so 0x31 ^ 0xFF = 0xCE.
  // For -1000 only the sign bit differs: 0x4E.
  return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 3)) & 0xF)) ^ mask);
}

// Negative samples code their plain magnitude: the decision intervals of the
// two signs mirror each other around zero.
uint8_t aenc_linear_to_alaw(int16_t sample) {
  int32_t v = sample;
  int32_t mask;
  if (v >= 0) {
    mask = 0xD5;
  } else {
    // A negative sample's magnitude is its one's complement, as in the
    // ITU-T reference coder: the decision levels of both signs then lie on
    // the same grid (-16 codes like -1..-15, not like -17..-31).
    mask = 0x55;
    v = -v - 1;
  }
  const int32_t seg = segment_of(v);
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  // Segments 0 and 1 share a step of 16; from segment 2 on the step doubles each time. Sample 1000
  // lies in segment 2, 1000 >> 5 has low bits 15, and 0x2F ^ 0xD5 = 0xFA.
  const int32_t shift = seg < 2 ? 4 : seg + 3;
  return static_cast<uint8_t>(((seg << 4) | ((v >> shift) & 0xF)) ^ mask);
}

// Writes one byte per sample with the channels interleaved, whatever the input layout was, and
// returns the byte count.
int32_t ALAW_ENCLIB(int32_t channels, int32_t samples, const int16_t* const* in, uint8_t* out) {
  for (int32_t i = 0; i < samples; ++i) {
    for (int32_t c = 0; c < channels; ++c) *out++ = aenc_linear_to_alaw(in[c][i]);
  }
  return channels * samples;
}

int32_t MULAW_ENCLIB(int32_t channels, int32_t samples, const int16_t* const* in, uint8_t* out) {
  for (int32_t i = 0; i < samples; ++i) {
    for (int32_t c = 0; c < channels; ++c) *out++ = aenc_linear_to_mulaw(in[c][i]);
  }
  return channels * samples;
}

// record is the init record at open and the input record at encode; output serves the encode
// alone. Close clears the handle, so a second close returns AENC_ERR_NO_INSTANCE instead of
// freeing twice.
int32_t aenc_lib_api(int32_t op, void** handle, void* record, void* output) {
  if (handle == nullptr) return AENC_ERR_NO_INSTANCE;
  switch (op) {
    case AENC_OP_OPEN: return open_instance(handle, static_cast<aenc_init_t*>(record));
    case AENC_OP_ENCODE: {
      auto* inst = static_cast<Instance*>(*handle);
      if (inst == nullptr) return AENC_ERR_NO_INSTANCE;
      return encode_frame(inst, static_cast<aenc_input_t*>(record), static_cast<aenc_output_t*>(output));
    }
    case AENC_OP_CLOSE: {
      auto* inst = static_cast<Instance*>(*handle);
      if (inst == nullptr) return AENC_ERR_NO_INSTANCE;
      release(inst);
      *handle = nullptr;
      return AENC_OK;
    }
    default: return AENC_ERR_UNSUPPORTED;
  }
}
