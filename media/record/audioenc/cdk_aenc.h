// The CDK audio-encoder core: selects the encoder by codec type, sets up its
// records and buffers through the CDK context's hook record, encodes one
// frame per call, keeps the encoded duration and writes the WAVE headers.
// Its records are process-wide, so one audio encoder exists at a time; only
// the audio encoder component's buffer thread calls it.
#pragma once

#include <stdint.h>
#include <bit>

#include "media/core/cdk_core.h"

constexpr int32_t CDK_AENC_TYPES = 17;
constexpr int32_t CDK_AENC_TYPE_WAVE = 16;

// rate index -> sample rate for the WAVE-format encoders (16-bit, 16000 bit/s).
int32_t cdk_aenc_wave_rate(int32_t rate_index);

// channel_hint 1 or 2 gives the channel count of the input; any other value
// takes the rate table's (2).
int32_t cdk_aenc_init(cdk_context_t* ctx, void* params, int32_t type, int32_t channel_hint, int32_t rate_index,
                      int32_t format_tag);
// Input bytes per frame: samples per frame x channels x 2 (0 before init).
int32_t cdk_aenc_get_frame_bytes();
// Bytes written to dst (at most the encoder's output size), or -1.
int32_t cdk_aenc_encode_buffer(cdk_context_t* ctx, const void* input, uint8_t* dst);
void cdk_aenc_get_elapsed_ms(uint32_t* out);
int32_t cdk_aenc_finish(cdk_context_t* ctx, uint8_t* closing, int32_t value);
int32_t cdk_aenc_close(cdk_context_t* ctx);

// The channel count the encoder was set up with (0 before init).
int32_t cdk_aenc_get_channels();
// Samples per channel written in MS-ADPCM blocks since init.
uint32_t cdk_aenc_get_fact_total();

static_assert(std::endian::native == std::endian::little, "the WAVE records are written in host order");

#pragma pack(push, 1)
struct cdk_pcm_wav_header_t {
  char riff[4];
  uint32_t riff_size;  // D + 36
  char wave[4];
  char fmt[4];
  uint32_t fmt_size;    // 16
  uint16_t format_tag;  // 1
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t bytes_per_second;
  uint16_t block_align;
  uint16_t bits_per_sample;
  char data[4];
  uint32_t data_size;
};
static_assert(sizeof(cdk_pcm_wav_header_t) == 44);

struct cdk_msadpcm_wav_header_t {
  char riff[4];
  uint32_t riff_size;  // D + 82
  char wave[4];
  char fmt[4];
  uint32_t fmt_size;    // 50
  uint16_t format_tag;  // 2
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t bytes_per_second;
  uint16_t block_size;
  uint16_t bits_per_sample;  // 4
  uint16_t extra_size;       // 32
  uint16_t samples_per_block;
  uint16_t coef_count;  // 7
  int16_t coef[7][2];
  char fact[4];
  uint32_t fact_size;  // 4
  uint32_t fact_samples;
  char data[4];
  uint32_t data_size;
};
static_assert(sizeof(cdk_msadpcm_wav_header_t) == 90);

// G.711 A-law (tag 6) and µ-law (tag 7): a non-PCM WAVE format, so the fmt
// chunk carries its (empty) extension and a fact chunk gives the length.
struct cdk_g711_wav_header_t {
  char riff[4];
  uint32_t riff_size;  // D + 50
  char wave[4];
  char fmt[4];
  uint32_t fmt_size;    // 18
  uint16_t format_tag;  // 6 or 7
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t bytes_per_second;  // rate x channels
  uint16_t block_align;       // channels
  uint16_t bits_per_sample;   // 8
  uint16_t extra_size;        // 0
  char fact[4];
  uint32_t fact_size;     // 4
  uint32_t fact_samples;  // D / channels
  char data[4];
  uint32_t data_size;
};
static_assert(sizeof(cdk_g711_wav_header_t) == 58);
#pragma pack(pop)

// Headers for the stream the core was set up with (rate, channels, blocks).
void cdk_aenc_write_pcm_wav_header(uint8_t* dst, uint32_t data_size);
void cdk_aenc_write_msadpcm_wav_header(uint8_t* dst, uint32_t data_size);
// format_tag 6 (A-law) or 7 (µ-law).
void cdk_aenc_write_g711_wav_header(uint8_t* dst, uint32_t data_size, uint16_t format_tag);
