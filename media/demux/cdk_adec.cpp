// The audio decoding glue: one decoder at a time, its records kept here.
#include "media/demux/cdk_adec.h"

#include <string.h>

// Constant-initialised, so the decoders' library (media/audio/cdk_adec_table.cpp)
// fills them as the program starts, whatever order the initialisers run in.
cdk_entry_fn cdk_adec_table[CDK_ADEC_TABLE_SIZE] = {};
// While this is null, cdk_adec_init refuses AAC in LOAS/LATM or ADTS form; raw AAC does not need
// it.
const cdk_aac_parser_ops* cdk_aac_parser = nullptr;

namespace {

constexpr size_t kWorkBufferBytes = 0x24000;
constexpr int32_t kAccumulationBytes = 0x18000;
// Indexed by fade_state - 1, so state 2 takes 80 and state 1 takes 90; apply_fade reaches no other
// entries.
constexpr int32_t kFadeGain[10] = {90, 80, 70, 60, 50, 40, 30, 20, 10, 0};

// Everything that lasts between calls. Init fills the records and hands the decoder pointers to
// input and output, so the decoder's answers appear here and the getters read them. Without a
// parser, input points at the caller's data during a decode call; with one, it points into acc,
// and its bytes_left carries unused access-unit bytes over to the next call.
struct glue_state {
  adec_init_t init;
  adec_input_t input;
  adec_output_t output;
  cdk_entry_fn entry;
  int32_t threshold;
  void* parser;
  uint8_t* acc;  // parsed access units waiting for the decoder
  int32_t acc_capacity;
  int32_t fade_state;  // 0 mute, 2 at 80 %, 1 at 90 %
  int32_t fade_left;   // bytes left in the current step
  int32_t fade_step;   // bytes of one step: a third of a second
};

glue_state g;

int32_t pcm_bits(int32_t bits) { return bits == 0 ? 16 : bits; }

// Silence, then 80 %, then 90 % of the level after a flush, one third of a
// second each, every step running to the end of the frame in which it ends.
void apply_fade(int16_t* pcm, int32_t bytes) {
  if (g.fade_left <= 0 || bytes <= 0) return;
  // Only the part inside the current step is counted. At 48 kHz stereo a step is 64000 bytes; with
  // frames of 4096 bytes the 16th has 2560 left in the step, and its other 1536 bytes get the same
  // treatment.
  int32_t m = bytes < g.fade_left ? bytes : g.fade_left;
  if (g.fade_state == 0) {
    memset(pcm, 0, static_cast<size_t>(m));
    g.fade_left -= m;
    if (g.fade_left <= 0) {
      g.fade_state = 2;
      g.fade_left = g.fade_step;
      memset(reinterpret_cast<uint8_t*>(pcm) + m, 0, static_cast<size_t>(bytes - m));
    }
    return;
  }
  float gain = static_cast<float>(kFadeGain[g.fade_state - 1]) / 100.0f;
  int32_t n = m / 2;
  for (int32_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(static_cast<float>(pcm[i]) * gain);
  g.fade_left -= m;
  if (g.fade_left <= 0) {
    // State 2 goes to 1 with a new step. State 1 goes to 0 with nothing left, which ends the fade:
    // state 0 mutes only while fade_left is above 0.
    g.fade_state -= 1;
    g.fade_left = g.fade_state != 0 ? g.fade_step : 0;
    for (int32_t i = n; i < bytes / 2; ++i) pcm[i] = static_cast<int16_t>(static_cast<float>(pcm[i]) * gain);
  }
}

// Gives the caller the place where the decoder stopped, so the rest can be offered again.
void hand_back(adec_stream_t* s) {
  s->data = g.input.data;
  s->bytes = g.input.bytes_left;
}

// The threshold itself is not enough: with 4, five bytes go on and four stop, unless decode_all
// asks for the rest.
bool keep_going(const adec_stream_t* s) {
  return g.input.bytes_left > g.threshold || (g.input.bytes_left > 0 && s->decode_all);
}

// AAC through the stream parser: access units gather in the accumulation
// buffer, and the decoder runs over them until too little is left.
int32_t decode_parsed(cdk_context_t* ctx, adec_stream_t* s, int16_t* pcm, int32_t capacity, int32_t* produced) {
  uint8_t* au = nullptr;
  int32_t au_len = 0;
  int32_t r = cdk_aac_parser->parse(g.parser, s->data, s->bytes, &au, &au_len, 0);
  if (r < 0) return r;
  if (au_len <= 0 || !au) {
    s->bytes = 0;
    return 1;
  }
  // Bytes the decoder left last time; they lie at the start of acc because the end of this
  // function moves them there.
  int32_t pending = g.input.bytes_left;
  // The buffer grows to exactly the size needed, and the pending bytes are copied before the old
  // block is freed. A failed allocation leaves the old buffer and its content in place.
  if (static_cast<int64_t>(pending) + au_len > g.acc_capacity) {
    int32_t size = pending + au_len;
    auto* bigger = static_cast<uint8_t*>(g.init.alloc(static_cast<size_t>(size)));
    if (!bigger) return ADEC_ERR_NO_MEMORY;
    if (pending > 0) g.init.copy(bigger, g.acc, static_cast<size_t>(pending));
    g.init.free(g.acc);
    g.acc = bigger;
    g.acc_capacity = size;
  }
  g.init.copy(g.acc + pending, au, static_cast<size_t>(au_len));
  g.input.data = g.acc;
  g.input.bytes_left = pending + au_len;
  s->samples = 0;
  for (;;) {
    // Each decoded unit goes behind the previous one. After 1024 stereo samples used is 4096
    // bytes, so the next starts at pcm + 2048, and the capacity shrinks by the same amount.
    int32_t used = s->samples * g.output.channels * 2;
    g.output.pcm[0] = pcm + used / 2;
    g.output.pcm_capacity = capacity - used;
    int32_t before = g.input.bytes_left;
    r = g.entry(ADEC_DECODE, &ctx->lib_handle, &g.input, &g.output);
    if (r == 0) {
      s->samples += g.output.samples;
      *produced += g.output.samples * g.output.channels * 2;
    } else if (r == ADEC_ERR_NEED_MORE || r == ADEC_ERR_NEED_MORE_2) {
      break;
    } else if (r < 0) {
      // A real failure drops the gathered units too, so the next call does not meet the same bad
      // data again.
      s->bytes = 0;
      g.input.bytes_left = 0;
      *produced = 0;
      return r;
    }
    // A call that neither used input nor produced anything would repeat forever.
    if (g.input.bytes_left == before && (r != 0 || g.output.samples == 0)) break;
    if (!keep_going(s)) break;
  }
  if (g.input.bytes_left > 0)
    g.init.move(g.acc, g.input.data, static_cast<size_t>(g.input.bytes_left));
  else
    g.input.bytes_left = 0;
  g.input.data = g.acc;
  s->bytes = 0;
  return (r == ADEC_ERR_NEED_MORE || r == ADEC_ERR_NEED_MORE_2) ? 1 : 0;
}

}  // namespace

int32_t cdk_adec_init(cdk_context_t* ctx, const cdmx_info_t* info, int32_t codec_type, int32_t container) {
  cdk_entry_fn entry = cdk_adec_get_codec(codec_type);
  if (!entry || !ctx || !info || !ctx->callbacks) return -1;
  g.entry = entry;
  const cdk_callback_t* cb = ctx->callbacks;
  // Allocated once per context: a later init with the same context finds it and keeps it.
  if (!ctx->audio_work_buffer && cb->alloc) ctx->audio_work_buffer = cb->alloc(kWorkBufferBytes);

  const cdmx_audio_info_t& a = info->m_sAudioInfo;
  g.input = adec_input_t{};
  memset(g.init.codec_word, 0, sizeof g.init.codec_word);
  g.input.sample_rate = a.m_iSamplePerSec;
  g.input.channels = a.m_iChannels;
  g.output = adec_output_t{};
  g.output.sample_rate = a.m_iSamplePerSec;
  g.output.channels = a.m_iChannels;
  g.output.bits_per_sample = pcm_bits(a.m_iBitsPerSample);
  g.output.position[ADEC_ROLE_L] = 1;
  g.output.position[ADEC_ROLE_R] = 2;
  g.output.interleave = 1;
  // Makes cdk_adec_decode drop the input after a real failure instead of leaving it to be offered
  // again.
  g.output.discard_on_error = 1;
  g.threshold = 0;
  g.init.config = a.m_pExtraData;
  g.init.config_len = a.m_iExtraDataLen;
  g.init.input = &g.input;
  g.init.output = &g.output;
  g.init.stereo_output = 1;
  g.init.alloc = cb->alloc;
  g.init.free = cb->free;
  g.init.copy = cb->copy;
  g.init.fill = cb->fill;
  g.init.resize = cb->resize;
  g.init.move = cb->move;
  memset(g.init.reserved, 0, sizeof g.init.reserved);
  // The size acc is first allocated with; decode_parsed raises it when it replaces the buffer.
  g.acc_capacity = kAccumulationBytes;

  switch (codec_type) {
    case CDK_ADEC_AAC:
      g.init.codec_word[ADEC_AAC_WORD_OBJECT_TYPE] = 0;
      g.init.codec_word[ADEC_AAC_WORD_FORMAT] = 0;
      g.init.codec_word[ADEC_AAC_WORD_IMPLICIT_SBR] = 1;
      g.init.codec_word[ADEC_AAC_WORD_MONO_TO_STEREO] = 1;
      g.threshold = 4;
      if (container == CDK_CONTAINER_WAV && a.input_threshold != 0) g.threshold = a.input_threshold;
      // Comes after the WAV case and sets 0, so decoding goes on while a single byte is left.
      if (container == CDK_CONTAINER_MP4) g.threshold = 0;
      if (a.aac_transport == 1 || a.aac_transport == 2) {
        bool has_config = a.m_pExtraData && a.m_iExtraDataLen > 0;
        // The parser needs a starting point: either configuration bytes or at least a sample rate.
        if (!has_config && a.m_iSamplePerSec == 0) return -1;
        if (!cdk_aac_parser) return -1;
        g.parser = cdk_aac_parser->create(has_config ? a.m_pExtraData : nullptr, has_config ? a.m_iExtraDataLen : 0,
                                          &g.input.sample_rate, &g.input.channels, cb);
        if (!g.parser) return -1;
        // The configuration went to the parser, so the decoder is created without one and works on
        // the access units the parser delivers.
        g.init.config = nullptr;
        g.init.config_len = 0;
        if (!g.acc) {
          g.acc = static_cast<uint8_t*>(cb->alloc(kAccumulationBytes));
          if (!g.acc) return -1;
        }
      }
      break;
    case CDK_ADEC_MP3: g.threshold = 32; break;
    case CDK_ADEC_PCM: {
      int32_t* w = g.init.codec_word;
      w[ADEC_PCM_WORD_FORMAT_TAG] = a.m_iFormatId;
      w[ADEC_PCM_WORD_BLOCK_ALIGN] = a.m_iBlockAlign;
      if (container == CDK_CONTAINER_MPG) {
        w[ADEC_PCM_WORD_BIG_ENDIAN] = 1;
        w[ADEC_PCM_WORD_VARIANT] = 1;
      } else if (container == CDK_CONTAINER_TS) {
        w[ADEC_PCM_WORD_BIG_ENDIAN] = 1;
        w[ADEC_PCM_WORD_VARIANT] = 2;
      }
      if (a.m_iFormatId == 8) w[ADEC_PCM_WORD_BIG_ENDIAN] = 1;
      // Four sample frames in bytes: channels * bits / 8 is one frame, so 16-bit stereo gives 2 *
      // 16 / 2 = 16.
      if (a.m_iFormatId == 1) g.threshold = a.m_iChannels * pcm_bits(a.m_iBitsPerSample) / 2;
      break;
    }
    default: break;
  }

  // In other modes no decoder is created, and init succeeds with only the records filled.
  if (ctx->mode == 1 || ctx->mode == 2) {
    int32_t r = g.entry(ADEC_INIT, &ctx->lib_handle, &g.init, nullptr);
    // The handle is cleared after this close, so cdk_adec_close does not close the decoder a
    // second time.
    if (r < 0) {
      g.entry(ADEC_CLOSE, &ctx->lib_handle, nullptr, nullptr);
      ctx->lib_handle = nullptr;
      return r;
    }
    // Mode 1 expects the decoder to know its full format once created. On this error the decoder
    // stays open until cdk_adec_close.
    if (ctx->mode == 1 &&
        (g.output.channels == 0 || g.output.bits_per_sample == 0 || g.output.sample_rate == 0 || g.output.samples == 0))
      return ADEC_ERR_BAD_FORMAT;
  }
  g.fade_state = 0;
  g.fade_left = 0;
  // Must follow creation, since the decoder may have changed the format. 44100 Hz stereo gives
  // 14700 * 2 * 2 = 58800 bytes.
  g.fade_step = (g.output.sample_rate / 3) * g.output.channels * 2;
  return 0;
}

int32_t cdk_adec_decode(cdk_context_t* ctx, adec_stream_t* s, int32_t codec_type, int32_t flush, int16_t* pcm,
                        int32_t pcm_capacity, int32_t* produced) {
  if (!ctx || !s || !produced || !g.entry) return -1;
  // Restarts the fade from silence and forgets gathered access units, which belong to the position
  // before the flush; the decoder then resets its own state.
  if (flush) {
    g.fade_left = g.fade_step;
    g.fade_state = 0;
    g.input.bytes_left = 0;
    g.entry(ADEC_FLUSH, &ctx->lib_handle, nullptr, nullptr);
  }
  if (s->bytes < 0 || !s->data) s->bytes = 0;
  if (codec_type == CDK_ADEC_AAC && g.parser && cdk_aac_parser)
    return decode_parsed(ctx, s, pcm, pcm_capacity, produced);

  g.input.data = s->data;
  g.input.bytes_left = s->bytes;
  s->samples = 0;
  int32_t r;
  // Ends at the first successful call. It repeats only after calls that gave no PCM, which is why
  // output starts at the front of pcm each time.
  for (;;) {
    g.output.pcm[0] = pcm;
    g.output.pcm_capacity = pcm_capacity;
    int32_t before = g.input.bytes_left;
    r = g.entry(ADEC_DECODE, &ctx->lib_handle, &g.input, &g.output);
    // For these two types the input counts as used up whatever the decoder reports, so nothing is
    // handed back.
    if (codec_type == 8 || codec_type == 12) g.input.bytes_left = 0;
    if (r == 0) break;
    // A call that used no input would give the same answer again.
    bool stuck = g.input.bytes_left == before;
    if (r > 0) {
      if (!stuck && keep_going(s)) continue;
      hand_back(s);
      return r;
    }
    bool need_more = r == ADEC_ERR_NEED_MORE || r == ADEC_ERR_NEED_MORE_2;
    // With decode_all, a request for more data is retried on the remaining input as long as the
    // last call used some.
    if (need_more && s->decode_all) {
      if (!stuck && keep_going(s)) continue;
      hand_back(s);
      return g.output.discard_on_error ? 2 : r;
    }
    // These codes are no failure: the unused input goes back to the caller, who can offer it again
    // with more data behind it.
    if (need_more || r == ADEC_ERR_DROPPED || r == ADEC_ERR_DROPPED_2 || r == ADEC_ERR_KEEP_INPUT ||
        r == ADEC_ERR_KEEP_INPUT_2) {
      hand_back(s);
      *produced = 0;
      return 1;
    }
    if (g.output.discard_on_error) {
      s->bytes = 0;
      *produced = 0;
    }
    return r;
  }
  s->samples += g.output.samples;
  int32_t bytes = g.output.channels * g.output.samples * 2;
  // The PCM codec is left out of the fade after a flush, so its sound starts at full level.
  if (codec_type != CDK_ADEC_PCM) apply_fade(pcm, bytes);
  *produced += bytes;
  hand_back(s);
  // Input left over counts as progress even without sound, so 1 is returned only when both are
  // exhausted.
  if (g.input.bytes_left > 0) return 0;
  return bytes == 0 ? 1 : 0;
}

int32_t cdk_adec_close(cdk_context_t* ctx) {
  int32_t r = 0;
  if (g.parser && cdk_aac_parser) cdk_aac_parser->free(g.parser);
  g.parser = nullptr;
  // Closes only what init could have created, and clears the handle so that a second close does
  // nothing.
  if (ctx && g.entry && (ctx->mode == 1 || ctx->mode == 2) && ctx->lib_handle) {
    r = g.entry(ADEC_CLOSE, &ctx->lib_handle, nullptr, nullptr);
    ctx->lib_handle = nullptr;
  }
  // Freed after the decoder is closed, because g.input, which the decoder was given, may still
  // point into it.
  if (g.acc) {
    if (ctx && ctx->callbacks && ctx->callbacks->free) ctx->callbacks->free(g.acc);
    g.acc = nullptr;
  }
  return r;
}

// These read the live records, so values can change with a decode call. The sample count is that
// of the decoder's last call, not the total in the stream record.
int32_t cdk_adec_get_samplerate() { return g.output.sample_rate; }
int32_t cdk_adec_get_channels() { return g.output.channels; }
int32_t cdk_adec_get_samples() { return g.output.samples; }
int32_t cdk_adec_get_delay() { return g.output.delay; }
int32_t cdk_adec_get_bitspersample() { return g.output.bits_per_sample; }
int32_t cdk_adec_get_input_threshold() { return g.threshold; }
int32_t cdk_adec_get_pcm_big_endian() { return g.init.codec_word[ADEC_PCM_WORD_BIG_ENDIAN]; }

int32_t cdk_adec_set_codec(int32_t codec_type, cdk_entry_fn entry) {
  if (codec_type < 0 || codec_type >= CDK_ADEC_TABLE_SIZE) return -1;
  // Replaces what the slot held; a null entry empties it. A decoder already initialised keeps
  // running, as the glue holds its own copy of the entry.
  cdk_adec_table[codec_type] = entry;
  return 0;
}

cdk_entry_fn cdk_adec_get_codec(int32_t codec_type) {
  // An outside type and an empty slot look the same to cdk_adec_init, which answers -1 for both.
  if (codec_type < 0 || codec_type >= CDK_ADEC_TABLE_SIZE) return nullptr;
  return cdk_adec_table[codec_type];
}
