// Arbitrary streams through the WAVE-format decoder.
//
// Input: {format (index into the tags below), channels - 1 (low nibble) and
// flags (bit 4 fold to stereo, bit 5 interleaved, bits 6-7 container
// variant), bits per sample, block alignment (16-bit), output capacity in
// 64-byte units, configuration length}, the configuration, then the stream,
// decoded call by call until the decoder stops using input. Every output
// buffer is followed by a guard zone that must stay untouched.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "media/audio/pcm_dec.h"
#include "media/demux/cdk_adec.h"
#include "tests/support/adec_records.h"

namespace {

const int32_t kTags[] = {1, 2, 6, 7, 8, 0x11, 0x10011, 0xFFFE, 3};
constexpr int16_t kGuard = 0x5A5A;
constexpr size_t kGuardSamples = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  adec_init_t init{};
  adec_input_t in{};
  adec_output_t out{};
  adectest::wire(init, in, out);
  init.stereo_output = (data[1] >> 4) & 1;
  init.codec_word[ADEC_PCM_WORD_FORMAT_TAG] = kTags[data[0] % (sizeof kTags / sizeof kTags[0])];
  init.codec_word[ADEC_PCM_WORD_BLOCK_ALIGN] = data[3] | (data[4] << 8);
  init.codec_word[ADEC_PCM_WORD_VARIANT] = (data[1] >> 6) % 3;
  init.codec_word[ADEC_PCM_WORD_BIG_ENDIAN] = init.codec_word[ADEC_PCM_WORD_VARIANT] ? 1 : 0;
  in.channels = (data[1] & 15) + 1;
  in.sample_rate = 44100;
  out.bits_per_sample = data[2];
  out.interleave = (data[1] >> 5) & 1;
  out.position[ADEC_ROLE_L] = 1;
  out.position[ADEC_ROLE_R] = 2;
  out.position[ADEC_ROLE_C] = 3;
  out.position[ADEC_ROLE_SL] = 4;
  out.position[ADEC_ROLE_SR] = 5;
  out.position[ADEC_ROLE_LFE] = 6;
  out.position[ADEC_ROLE_BL] = 7;
  out.position[ADEC_ROLE_BR] = 8;
  size_t capacity = static_cast<size_t>(data[5]) * 64;
  size_t cfg_len = data[6];
  if (7 + cfg_len > size) return 0;
  std::vector<uint8_t> cfg(data + 7, data + 7 + cfg_len);
  init.config = cfg.empty() ? nullptr : cfg.data();
  init.config_len = static_cast<int32_t>(cfg.size());
  // The stream in a buffer of its own, so a read past it is caught.
  std::vector<uint8_t> stream(data + 7 + cfg_len, data + size);

  void* handle = nullptr;
  if (pcm_dec_entry(ADEC_INIT, &handle, &init, nullptr) != 0) {
    if (handle) abort();
    return 0;
  }
  if (out.channels < 1 || out.channels > 16 || out.bits_per_sample != 16) abort();
  std::vector<std::vector<int16_t>> bufs(ADEC_MAX_CHANNELS);
  for (int c = 0; c < ADEC_MAX_CHANNELS; ++c) {
    bufs[c].assign(capacity / 2 + kGuardSamples, kGuard);
    out.pcm[c] = bufs[c].data();
  }
  out.pcm_capacity = static_cast<int32_t>(capacity);
  in.data = stream.data();
  in.bytes_left = static_cast<int32_t>(stream.size());
  for (int calls = 0; calls < 4096 && in.bytes_left > 0; ++calls) {
    int32_t before = in.bytes_left;
    int32_t r = pcm_dec_entry(ADEC_DECODE, &handle, &in, &out);
    if (in.bytes_left < 0 || in.bytes_left > before) abort();
    if (r == 0 && out.samples < 0) abort();
    if (r != 0 && in.bytes_left == before) break;
    if (r == 0 && in.bytes_left == before && out.samples == 0) break;
  }
  for (int c = 0; c < ADEC_MAX_CHANNELS; ++c)
    for (size_t i = capacity / 2; i < bufs[c].size(); ++i)
      if (bufs[c][i] != kGuard) abort();  // written past the capacity
  pcm_dec_entry(ADEC_CLOSE, &handle, nullptr, nullptr);
  if (handle) abort();
  return 0;
}
