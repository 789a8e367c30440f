// The audio codec convention and its decoding glue.
//
// Every audio decoder is one cdk_entry_fn (operation, handle slot, input,
// output) with the operations below, reached only through the glue: the glue
// picks the decoder for a codec type from cdk_adec_table, fills the records
// from the demuxer's stream information, creates the decoder into the CDK
// context's handle slot and feeds it demuxed audio.
//
// A decoder takes all its memory from the services of adec_init_t at
// creation and allocates nothing while decoding. There is one decoder at a
// time in the process (the glue's state is module-level, not locked: one
// caller at a time).
//
// The records hold pointers and stay in the process: host layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/core/cdk_core.h"
#include "media/demux/cdmx.h"

// Operation codes of a decoder entry.
enum : int32_t {
  ADEC_INIT = 0,    // in: adec_init_t; out: unused (the format goes to the output record)
  ADEC_DECODE = 1,  // in: adec_input_t; out: adec_output_t
  ADEC_CLOSE = 3,
  ADEC_FLUSH = 4,   // forget all history (after a seek)
};

// Results. 0 is success; every negative code not listed here is a failure.
enum : int32_t {
  ADEC_OK = 0,
  ADEC_ERR_NEED_MORE = -13,    // the bytes left are not a whole unit
  ADEC_ERR_NEED_MORE_2 = -4,
  ADEC_ERR_DROPPED = -14,      // frame dropped, no PCM from this call
  ADEC_ERR_DROPPED_2 = -15,
  ADEC_ERR_NO_ROOM = -16,      // the output buffer cannot hold one unit
  ADEC_ERR_KEEP_INPUT = -101,  // offer the input again with the next call
  ADEC_ERR_KEEP_INPUT_2 = -102,
  ADEC_ERR_BAD_FORMAT = -100,  // glue: the decoder reported a zero format word
  ADEC_ERR_NO_MEMORY = -4097,  // glue: the accumulation buffer cannot grow
};

// Codec types: the slots of cdk_adec_table.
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
  int32_t unused;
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

// One decode call's stream, owned by the caller.
struct adec_stream_t {
  const uint8_t* data;
  int32_t bytes;  // in: bytes offered; out: bytes not consumed, to offer again
  int32_t caller[4];
  int32_t decode_all;  // 1: keep decoding while any input remains
  int32_t samples;     // out: samples per channel decoded in this call
};

// The audio-codec table, indexed by codec type; empty slots are null.
extern cdk_entry_fn cdk_adec_table[CDK_ADEC_TABLE_SIZE];
// Fills a slot; 0, or -1 for a codec type outside the table.
int32_t cdk_adec_set_codec(int32_t codec_type, cdk_entry_fn entry);

// The AAC stream parser (LOAS/LATM and ADTS into raw access units), reached
// through this record so the glue builds without it; null until linked.
struct cdk_aac_parser_ops {
  void* (*create)(const uint8_t* data, int32_t length, int32_t* rate, int32_t* channel_config,
                  const cdk_callback_t* services);
  int32_t (*parse)(void* parser, const uint8_t* data, int32_t length, uint8_t** au, int32_t* au_length,
                   int32_t probe);
  int32_t (*get_type)(void* parser);  // 2 ADTS, 1 LOAS/LATM, 0 not known
  int32_t (*free)(void* parser);
};
extern const cdk_aac_parser_ops* cdk_aac_parser;

// Selects and creates the decoder for codec_type (in decoding mode 1 or 2 of
// the context); container is the probe's container type. 0, -1 for a codec
// type without a decoder or a missing parser/buffer, the decoder's own code
// when creation fails, ADEC_ERR_BAD_FORMAT when it reports a zero format word.
int32_t cdk_adec_init(cdk_context_t* ctx, const cdmx_info_t* info, int32_t codec_type, int32_t container);

// Decodes from stream into pcm (pcm_capacity bytes). Adds the PCM bytes placed
// to *produced. 0: PCM produced or input left; 1 or 2: nothing produced and
// the input used up; negative: failure.
int32_t cdk_adec_decode(cdk_context_t* ctx, adec_stream_t* stream, int32_t codec_type, int32_t flush,
                        int16_t* pcm, int32_t pcm_capacity, int32_t* produced);

// The decoder's close result, or 0 when none was open.
int32_t cdk_adec_close(cdk_context_t* ctx);

int32_t cdk_adec_get_samplerate();
int32_t cdk_adec_get_channels();
int32_t cdk_adec_get_samples();
int32_t cdk_adec_get_bitspersample();
int32_t cdk_adec_get_input_threshold();
int32_t cdk_adec_get_pcm_big_endian();
// The table entry of a codec type (null for an empty or outside slot).
cdk_entry_fn cdk_adec_get_codec(int32_t codec_type);
