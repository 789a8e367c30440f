// The WAVE-format audio encoder library: 16-bit PCM frames to linear PCM,
// Microsoft ADPCM, or ITU-T G.711 A-law / µ-law, chosen by the WAVE format
// tag. One entry in the encoder calling convention; all memory comes from
// the service record the caller hands in.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : int32_t {
  AENC_TAG_PCM = 1,
  AENC_TAG_MSADPCM = 2,
  AENC_TAG_ALAW = 6,
  AENC_TAG_MULAW = 7,
  AENC_TAG_IMA_ADPCM = 17,  // refused
};

enum : int32_t {
  AENC_OK = 0,
  AENC_ERR_NO_INSTANCE = -1,  // also: no memory
  AENC_ERR_UNSUPPORTED = -3,
};

enum : int32_t {
  AENC_OP_OPEN = 0,
  AENC_OP_ENCODE = 2,
  AENC_OP_CLOSE = 3,
};

// Output bytes one encode may produce, announced in the initialisation record.
constexpr int32_t AENC_OUTPUT_SIZE = 8192;
// Samples per channel the split buffers hold.
constexpr int32_t AENC_SPLIT_SAMPLES = 4096;

struct aenc_mem_t {
  void* (*alloc)(size_t size);
  void (*free)(void* block);
  void* (*copy)(void* dst, const void* src, size_t bytes);
  void* (*fill)(void* block, int value, size_t bytes);
  void* (*resize)(void* block, size_t size);
  void* (*move)(void* dst, const void* src, size_t bytes);
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(aenc_mem_t) == 24, "the 32-bit target's memory-service record");
#endif

struct aenc_input_t {
  const int16_t* ch[2];  // channel 0 (or the interleaved frame), channel 1
  int32_t sample_rate;
  int32_t interleaved;  // 1: one interleaved buffer
  int32_t channels;
  int32_t samples_per_frame;  // written by open, read by encode
  int32_t bits_per_sample;
  int32_t bit_rate;
};

struct aenc_output_t {
  uint8_t* buffer;
  int32_t length;       // bytes, written by encode
  int32_t sample_rate;  // these three written by open
  int32_t channels;
  int32_t samples_per_frame;
};

// Optional block configuration (three int32 words).
struct aenc_config_t {
  int32_t samples_per_block;
  int32_t block_size;
  int32_t bytes_per_second;
};
static_assert(sizeof(aenc_config_t) == 12);

struct aenc_init_t {
  aenc_input_t* input;
  aenc_output_t* output;
  const aenc_config_t* config;
  int32_t config_len;
  int32_t output_size;  // the library writes AENC_OUTPUT_SIZE
  const aenc_mem_t* mem;
  int32_t format_tag;
};

// (operation, handle slot, record, output record); AENC_OK or a negative code.
// Open: record is aenc_init_t. Encode: record is aenc_input_t, output the
// aenc_output_t whose buffer receives the frame. Close: no records.
int32_t aenc_lib_api(int32_t op, void** handle, void* record, void* output);

// Encoders: (channels, samples per channel, channel sample addresses, output)
// give the bytes written.
typedef int32_t (*aenc_encode_fn)(int32_t channels, int32_t samples, const int16_t* const* in, uint8_t* out);
int32_t EncodeMSADPCM(int32_t channels, int32_t samples, const int16_t* const* in, uint8_t* out);
int32_t ALAW_ENCLIB(int32_t channels, int32_t samples, const int16_t* const* in, uint8_t* out);
int32_t MULAW_ENCLIB(int32_t channels, int32_t samples, const int16_t* const* in, uint8_t* out);

// One sample of each law.
uint8_t aenc_linear_to_alaw(int16_t sample);
uint8_t aenc_linear_to_mulaw(int16_t sample);

// The MS-ADPCM block layout for a block size and channel count (1 or 2).
int32_t aenc_msadpcm_samples_per_block(int32_t block_size, int32_t channels);
// Block size by sample rate.
int32_t aenc_msadpcm_block_size(int32_t sample_rate);

// The seven standard predictor pairs and the step adaptation table.
extern const int16_t kMsAdpcmCoef[7][2];
extern const int16_t kMsAdpcmAdapt[16];
