/*
 * Runs one process-wide audio encoder stream for the WAVE-format codec type. Init picks the entry
 * from the table, allocates the service record and both buffers through the context's callbacks,
 * and opens the library with records kept in the shared state `g`. Each encode call hands the
 * library one interleaved frame, copies the result to the caller and advances the sample counts.
 * The elapsed time and the WAVE headers are worked out from that same state, so init has to
 * succeed before them, and a header that carries sample totals belongs after the last frame.
 */
#include "media/record/audioenc/cdk_aenc.h"

#include <string.h>

#include "media/record/audioenc/aenc_lib.h"

namespace {

constexpr int32_t kPresetSamples = 4096;
constexpr int32_t kOutputBufferBytes = 16384;
constexpr int32_t kWaveChannels = 2;
constexpr int32_t kWaveBitRate = 16000;

// Indexed by codec type. Only the last slot, 16, has an entry; init refuses a type whose slot is
// null.
const cdk_entry_fn kEncoders[CDK_AENC_TYPES] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,      nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, aenc_lib_api,
};

// The library gets pointers into this record (`input`, `output`, `mem`), so it has to stay in
// place while an encoder is open.
struct Core {
  cdk_entry_fn entry;
  uint32_t sample_total;
  aenc_input_t input;
  aenc_output_t output;
  aenc_init_t init;
  aenc_mem_t* mem;
  uint8_t* out_buffer;
  int16_t* in_buffer;
  int32_t channels;
  // Grows by one block's samples per encode, and only for MS-ADPCM; the fact chunk of that header
  // takes it.
  uint32_t fact_total;
  int32_t samples_per_block;
  int32_t block_size;
  int32_t bytes_per_second;
};
Core g;

// Each pointer is nulled once freed, so finish followed by close frees nothing twice. With no
// callbacks the pointers are kept. Callers close the encoder first, because the library works
// through the service record in `g.mem`.
void free_buffers(const cdk_callback_t* cb) {
  if (cb == nullptr || cb->free == nullptr) return;
  if (g.in_buffer != nullptr) cb->free(g.in_buffer);
  g.in_buffer = nullptr;
  if (g.out_buffer != nullptr) cb->free(g.out_buffer);
  g.out_buffer = nullptr;
  g.output.buffer = nullptr;
  if (g.mem != nullptr) cb->free(g.mem);
  g.mem = nullptr;
  g.init.mem = nullptr;
}

// Nothing to close counts as success: 0 comes back when no entry is selected or the context holds
// no handle.
int32_t close_encoder(cdk_context_t* ctx) {
  if (g.entry == nullptr || ctx->lib_handle == nullptr) return 0;
  return g.entry(AENC_OP_CLOSE, &ctx->lib_handle, nullptr, nullptr);
}

template <typename T>
T* alloc(const cdk_callback_t* cb, size_t bytes) {
  return static_cast<T*>(cb->alloc(bytes));
}

}  // namespace

int32_t cdk_aenc_wave_rate(int32_t rate_index) {
  switch (rate_index) {
    case 1: return 8000;
    case 2: return 11025;
    case 3: return 22050;
    case 4: return 32000;
    default: return 44100;
  }
}

int32_t cdk_aenc_init(cdk_context_t* ctx, void*, int32_t type, int32_t channel_hint, int32_t rate_index,
                      int32_t format_tag) {
  // An encoder of an earlier stream that was never closed goes first.
  if (ctx != nullptr) close_encoder(ctx);
  // The close above goes through the old `g.entry`, so the entry may be replaced only after it.
  g.entry = type >= 0 && type < CDK_AENC_TYPES ? kEncoders[type] : nullptr;
  g.sample_total = 0;
  if (g.entry == nullptr || ctx == nullptr) return -1;
  const cdk_callback_t* cb = ctx->callbacks;
  if (cb == nullptr || cb->alloc == nullptr || cb->free == nullptr || cb->fill == nullptr) return -1;
  // Buffers of an earlier stream that was never finished go first.
  free_buffers(cb);

  cb->fill(&g.input, 0, sizeof g.input);
  cb->fill(&g.output, 0, sizeof g.output);
  cb->fill(&g.init, 0, sizeof g.init);
  g.channels = 0;
  g.fact_total = 0;

  ctx->audio_codec = type;
  ctx->mode = 2;
  ctx->sample_rate = cdk_aenc_wave_rate(rate_index);
  // A hint of 1 or 2 is taken as it is; 0, 6 or a negative value gives 2.
  ctx->channels = channel_hint == 1 || channel_hint == 2 ? channel_hint : kWaveChannels;
  ctx->bit_rate = kWaveBitRate;

  g.input.channels = ctx->channels;
  g.input.bits_per_sample = ctx->bits_per_sample != 0 ? ctx->bits_per_sample : 16;
  g.input.sample_rate = ctx->sample_rate;
  g.input.bit_rate = ctx->bit_rate;
  // Encode sets only `ch[0]`, which therefore has to hold both channels interleaved.
  g.input.interleaved = 1;

  // From here on a failed return leaves what was allocated in `g`; finish, close or the next init
  // releases it.
  g.mem = alloc<aenc_mem_t>(cb, sizeof(aenc_mem_t));
  if (g.mem == nullptr) return -1;
  *g.mem = aenc_mem_t{cb->alloc, cb->free, cb->copy, cb->fill, cb->resize, cb->move};
  g.init.input = &g.input;
  g.init.output = &g.output;
  g.init.mem = g.mem;

  ctx->format_tag = format_tag;
  g.output.channels = g.input.channels;
  g.input.samples_per_frame = kPresetSamples;
  g.init.format_tag = format_tag;
  if (format_tag == AENC_TAG_MSADPCM) {
    g.block_size = aenc_msadpcm_block_size(ctx->sample_rate);
    g.samples_per_block = aenc_msadpcm_samples_per_block(g.block_size, g.input.channels);
    // Rate times block size over samples per block, in unsigned arithmetic. With rate 8000, block
    // size 256 and 500 samples per block this is 2048000 / 500 = 4096. The divisor must not be 0.
    g.bytes_per_second =
        static_cast<int32_t>(static_cast<uint32_t>(ctx->sample_rate) * static_cast<uint32_t>(g.block_size) /
                             static_cast<uint32_t>(g.samples_per_block));
  }

  g.out_buffer = alloc<uint8_t>(cb, kOutputBufferBytes);
  if (g.out_buffer == nullptr) return -1;
  // Two bytes per sample: stereo takes 2 x 4096 x 2 = 16384 bytes.
  g.in_buffer = alloc<int16_t>(cb, static_cast<size_t>(g.input.channels) * kPresetSamples * 2);
  if (g.in_buffer == nullptr) return -1;
  g.output.buffer = g.out_buffer;

  int32_t r = g.entry(AENC_OP_OPEN, &ctx->lib_handle, &g.init, nullptr);
  if (r < 0) {
    g.entry(AENC_OP_CLOSE, &ctx->lib_handle, nullptr, nullptr);
    return r;
  }
  // Open reports the format it settled on in the output record. A zero in any of the three would
  // make frame sizes or times meaningless, so init fails and `g.channels` stays 0.
  if (g.output.sample_rate == 0 || g.output.channels == 0 || g.output.samples_per_frame == 0) return -1;
  // The library's values replace the requested ones, so frame size, elapsed time and headers
  // follow what is really encoded.
  g.input.sample_rate = g.output.sample_rate;
  g.input.channels = g.output.channels;
  g.input.samples_per_frame = g.output.samples_per_frame;
  g.channels = g.input.channels;
  return 0;
}

// 1024 samples in 2 channels need 1024 x 2 x 2 = 4096 bytes per call.
int32_t cdk_aenc_get_frame_bytes() { return g.input.samples_per_frame * g.channels * 2; }

// The input must hold `cdk_aenc_get_frame_bytes()` bytes, as no length is passed. The library
// writes to `g.out_buffer`, and the length is checked against that buffer before the copy. A
// failed call leaves both sample counts as they were.
int32_t cdk_aenc_encode_buffer(cdk_context_t* ctx, const void* input, uint8_t* dst) {
  if (g.entry == nullptr || ctx == nullptr || ctx->callbacks == nullptr || g.out_buffer == nullptr) return -1;
  g.input.ch[0] = static_cast<const int16_t*>(input);
  if (g.entry(AENC_OP_ENCODE, &ctx->lib_handle, &g.input, &g.output) < 0) return -1;
  const int32_t length = g.output.length;
  if (length < 0 || length > kOutputBufferBytes) return -1;
  ctx->callbacks->copy(dst, g.out_buffer, static_cast<size_t>(length));
  if (ctx->format_tag == AENC_TAG_MSADPCM) g.fact_total += static_cast<uint32_t>(g.samples_per_block);
  g.sample_total += static_cast<uint32_t>(g.input.samples_per_frame);
  return length;
}

void cdk_aenc_get_elapsed_ms(uint32_t* out) {
  if (out == nullptr) return;
  // Whole seconds and the remainder are scaled apart, since n x 1000 would overflow 32 bits after
  // about 97 s at 44100. For n = 100000: 11800 x 1000 / 44100 = 267, plus 2 x 1000, gives 2267 ms.
  const uint32_t r = static_cast<uint32_t>(g.input.sample_rate);
  const uint32_t n = g.sample_total;
  *out = r == 0 ? 0 : (n % r) * 1000u / r + (n / r) * 1000u;
}

int32_t cdk_aenc_finish(cdk_context_t* ctx, uint8_t*, int32_t) {
  if (ctx == nullptr) return 0;
  int32_t r = close_encoder(ctx);
  free_buffers(ctx->callbacks);
  return r;
}

int32_t cdk_aenc_close(cdk_context_t* ctx) {
  if (ctx == nullptr) return 0;
  int32_t r = 0;
  // Init sets mode 2; in a mode other than 1 or 2 the library is not called, but the buffers still
  // go.
  if (ctx->mode == 1 || ctx->mode == 2) r = close_encoder(ctx);
  free_buffers(ctx->callbacks);
  return r;
}

int32_t cdk_aenc_get_channels() { return g.channels; }
uint32_t cdk_aenc_get_fact_total() { return g.fact_total; }

void cdk_aenc_write_pcm_wav_header(uint8_t* dst, uint32_t data_size) {
  const uint32_t rate = static_cast<uint32_t>(g.input.sample_rate);
  const uint16_t channels = static_cast<uint16_t>(g.channels);
  cdk_pcm_wav_header_t h;
  memcpy(h.riff, "RIFF", 4);
  // RIFF sizes leave out the 8 bytes of the tag and the size itself: 44 - 8 = 36.
  h.riff_size = data_size + 36;
  memcpy(h.wave, "WAVE", 4);
  memcpy(h.fmt, "fmt ", 4);
  h.fmt_size = 16;
  h.format_tag = 1;
  h.channels = channels;
  h.sample_rate = rate;
  h.bytes_per_second = rate * channels * 2;
  h.block_align = static_cast<uint16_t>(channels * 2);
  h.bits_per_sample = 16;
  memcpy(h.data, "data", 4);
  h.data_size = data_size;
  memcpy(dst, &h, sizeof h);
}

void cdk_aenc_write_msadpcm_wav_header(uint8_t* dst, uint32_t data_size) {
  cdk_msadpcm_wav_header_t h;
  memcpy(h.riff, "RIFF", 4);
  h.riff_size = data_size + 82;
  memcpy(h.wave, "WAVE", 4);
  memcpy(h.fmt, "fmt ", 4);
  // 18 bytes up to and including `extra_size`, then the 32 it announces: two 16-bit counts and 7 x
  // 2 coefficients of 2 bytes.
  h.fmt_size = 50;
  h.format_tag = 2;
  h.channels = static_cast<uint16_t>(g.channels);
  h.sample_rate = static_cast<uint32_t>(g.input.sample_rate);
  h.bytes_per_second = static_cast<uint32_t>(g.bytes_per_second);
  h.block_size = static_cast<uint16_t>(g.block_size);
  h.bits_per_sample = 4;
  h.extra_size = 32;
  h.samples_per_block = static_cast<uint16_t>(g.samples_per_block);
  h.coef_count = 7;
  memcpy(h.coef, kMsAdpcmCoef, sizeof h.coef);
  memcpy(h.fact, "fact", 4);
  h.fact_size = 4;
  h.fact_samples = g.fact_total;
  memcpy(h.data, "data", 4);
  h.data_size = data_size;
  memcpy(dst, &h, sizeof h);
}

void cdk_aenc_write_g711_wav_header(uint8_t* dst, uint32_t data_size, uint16_t format_tag) {
  const uint32_t rate = static_cast<uint32_t>(g.input.sample_rate);
  const uint16_t channels = static_cast<uint16_t>(g.channels);
  cdk_g711_wav_header_t h;
  memcpy(h.riff, "RIFF", 4);
  h.riff_size = data_size + 50;
  memcpy(h.wave, "WAVE", 4);
  memcpy(h.fmt, "fmt ", 4);
  h.fmt_size = 18;
  h.format_tag = format_tag;
  h.channels = channels;
  h.sample_rate = rate;
  h.bytes_per_second = rate * channels;
  h.block_align = channels;
  h.bits_per_sample = 8;
  h.extra_size = 0;
  memcpy(h.fact, "fact", 4);
  h.fact_size = 4;
  // One byte per sample, so 8000 data bytes in 2 channels are 4000 samples per channel. The test
  // avoids a division by zero before init.
  h.fact_samples = channels != 0 ? data_size / channels : 0;
  memcpy(h.data, "data", 4);
  h.data_size = data_size;
  memcpy(dst, &h, sizeof h);
}
