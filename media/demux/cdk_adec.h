// The audio decoding glue.
//
// Every audio decoder (media/demux/adec/cdk_adec_codec.h) is reached only
// through the glue: the glue picks the decoder for a codec type from
// cdk_adec_table, fills the records from the demuxer's stream information,
// creates the decoder into the CDK context's handle slot and feeds it
// demuxed audio.
//
// There is one decoder at a time in the process (the glue's state is
// module-level, not locked: one caller at a time).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/core/cdk_core.h"
#include "media/demux/adec/cdk_adec_codec.h"
#include "media/demux/cdmx.h"

// One decode call's stream, owned by the caller.
struct adec_stream_t {
  const uint8_t* data;
  int32_t bytes;  // in: bytes offered; out: bytes not consumed, to offer again
  int32_t caller[4];
  int32_t decode_all;  // 1: keep decoding while any input remains
  int32_t samples;     // out: samples per channel decoded in this call
};

// The audio-codec table, indexed by codec type; empty slots are null. The
// decoders sit above the demuxers, so the table starts empty here and the
// decoders' library fills it as the program starts (media/audio/
// cdk_adec_table.cpp, linked whole): a program that links the decoders finds
// them in the table before its main() runs.
extern cdk_entry_fn cdk_adec_table[CDK_ADEC_TABLE_SIZE];
// Fills a slot; 0, or -1 for a codec type outside the table.
int32_t cdk_adec_set_codec(int32_t codec_type, cdk_entry_fn entry);

// The AAC stream parser (LOAS/LATM and ADTS into raw access units), reached
// through this record so the glue builds without it; null until registered.
struct cdk_aac_parser_ops {
  void* (*create)(const uint8_t* data, int32_t length, int32_t* rate, int32_t* channel_config,
                  const cdk_callback_t* services);
  int32_t (*parse)(void* parser, const uint8_t* data, int32_t length, uint8_t** au, int32_t* au_length, int32_t probe);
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
int32_t cdk_adec_decode(cdk_context_t* ctx, adec_stream_t* stream, int32_t codec_type, int32_t flush, int16_t* pcm,
                        int32_t pcm_capacity, int32_t* produced);

// The decoder's close result, or 0 when none was open.
int32_t cdk_adec_close(cdk_context_t* ctx);

int32_t cdk_adec_get_samplerate();
int32_t cdk_adec_get_channels();
int32_t cdk_adec_get_samples();
// Samples per channel by which the decoded sound lags its time stamps.
int32_t cdk_adec_get_delay();
int32_t cdk_adec_get_bitspersample();
int32_t cdk_adec_get_input_threshold();
int32_t cdk_adec_get_pcm_big_endian();
// The table entry of a codec type (null for an empty or outside slot).
cdk_entry_fn cdk_adec_get_codec(int32_t codec_type);
