// The audio codec convention: what every audio decoder implements and the
// decoding glue calls. A decoder is one cdk_entry_fn (operation, handle slot,
// input, output) with the operations below, chosen by codec type from the
// glue's audio-codec table. It takes all its memory from the services of
// adec_init_t at creation and allocates nothing while decoding.
//
// The convention stands apart from the glue so that a decoder builds against
// it alone, without the demuxers that feed the glue.
//
// The records hold pointers and stay in the process: host layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/core/cdk_core.h"

// Operation codes of a decoder entry.
enum : int32_t {
  ADEC_INIT = 0,    // in: adec_init_t; out: unused (the format goes to the output record)
  ADEC_DECODE = 1,  // in: adec_input_t; out: adec_output_t
  ADEC_CLOSE = 3,
  ADEC_FLUSH = 4,  // forget all history (after a seek)
};

// Results. 0 is success; every negative code not listed here is a failure.
enum : int32_t {
  ADEC_OK = 0,
  ADEC_ERR_NEED_MORE = -13,  // the bytes left are not a whole unit
  ADEC_ERR_NEED_MORE_2 = -4,
  ADEC_ERR_DROPPED = -14,  // frame dropped, no PCM from this call
  ADEC_ERR_DROPPED_2 = -15,
  ADEC_ERR_NO_ROOM = -16,      // the output buffer cannot hold one unit
  ADEC_ERR_KEEP_INPUT = -101,  // offer the input again with the next call
  ADEC_ERR_KEEP_INPUT_2 = -102,
  ADEC_ERR_BAD_FORMAT = -100,  // glue: the decoder reported a zero format word
  ADEC_ERR_NO_MEMORY = -4097,  // glue: the accumulation buffer cannot grow
};

// Codec types: the slots of the audio-codec table.
enum : int32_t {
  CDK_ADEC_AAC = 0,
  CDK_ADEC_MP3 = 1,
  CDK_ADEC_PCM = 16,  // WAVE-format PCM, ADPCM and G.711
};
constexpr int32_t CDK_ADEC_TABLE_SIZE = 32;

constexpr int32_t ADEC_MAX_CHANNELS = 8;
constexpr int32_t ADEC_CODEC_WORDS = 32;

// Codec words of the PCM decoder (codec type 16).
enum : int32_t {
  ADEC_PCM_WORD_FORMAT_TAG = 0,
  ADEC_PCM_WORD_BLOCK_ALIGN = 1,
  ADEC_PCM_WORD_BIG_ENDIAN = 2,
  ADEC_PCM_WORD_VARIANT = 3,  // 0 plain, 1 program-stream LPCM, 2 transport-stream LPCM
};
// Codec words of the AAC decoder (codec type 0).
enum : int32_t {
  ADEC_AAC_WORD_OBJECT_TYPE = 0,  // 0, or 5 for SBR
  ADEC_AAC_WORD_FORMAT = 1,       // 0 raw access units
  ADEC_AAC_WORD_IMPLICIT_SBR = 2,
  ADEC_AAC_WORD_MONO_TO_STEREO = 3,
};

struct adec_input_t {
  const uint8_t* data;  // the decoder advances it by what it consumed
  int32_t bytes_left;   // the decoder lowers it by what it consumed
  int32_t sample_rate;
  int32_t channels;
  int32_t bit_rate;
  int32_t frame_length;  // samples per channel; 0: the decoder's default
  int32_t extra;
};

// Channel roles of adec_output_t::position.
enum : int32_t {
  ADEC_ROLE_L = 0,
  ADEC_ROLE_C = 1,
  ADEC_ROLE_R = 2,
  ADEC_ROLE_SL = 3,
  ADEC_ROLE_SR = 4,
  ADEC_ROLE_BL = 5,
  ADEC_ROLE_BR = 6,
  ADEC_ROLE_LFE = 7,
};

struct adec_output_t {
  // pcm[0] receives interleaved 16-bit PCM; a decoder writing separate
  // channel buffers takes one pointer per output position.
  int16_t* pcm[ADEC_MAX_CHANNELS];
  int32_t offset[ADEC_MAX_CHANNELS];    // byte offset of each position in a frame
  int32_t position[ADEC_MAX_CHANNELS];  // 1-based output position per role, 0 unwanted
  int32_t sample_rate;
  int32_t channel_mask;
  int32_t interleave;  // 1: interleaved PCM into pcm[0]
  int32_t channels;
  int32_t samples;          // per channel, of the last decoded unit
  int32_t bits_per_sample;  // preset with the stream's; decoders write 16
  // Samples per channel by which the decoder's output lags what the
  // stream's time stamps say, written by the AAC decoder (below).
  int32_t delay;
  int32_t discard_on_error;  // read by the glue only
  // Bytes each PCM buffer holds. A decoder never writes more: it decodes
  // fewer samples (the input it did not use stays in adec_input_t), or
  // returns ADEC_ERR_NO_ROOM when not even one unit fits.
  int32_t pcm_capacity;
};

struct adec_init_t {
  const uint8_t* config;  // codec configuration bytes (AAC: AudioSpecificConfig)
  int32_t config_len;
  adec_input_t* input;
  adec_output_t* output;
  int32_t stereo_output;  // 1: fold more than two channels down to two
  void* (*alloc)(size_t size);
  void (*free)(void* block);
  void* (*copy)(void* dst, const void* src, size_t bytes);
  void* (*fill)(void* block, int value, size_t bytes);
  void* (*resize)(void* block, size_t size);
  void* (*move)(void* dst, const void* src, size_t bytes);
  int32_t reserved[6];
  int32_t codec_word[ADEC_CODEC_WORDS];  // cleared at every initialisation
};
