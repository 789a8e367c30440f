// Arbitrary raw data blocks into decoders configured by an
// AudioSpecificConfig, as an MP4 track hands them over.
//
// Input: config length (1 byte), the config, then access units, each with
// a 16-bit big-endian length in front. A flush after every 16th unit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "media/audio/aac/aac_dec.h"
#include "media/demux/cdk_adec.h"
#include "tests/fuzz/fuzz_max_len.h"
#include "tests/support/adec_records.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A few access units are enough to reach every element.
  fuzzlen::default_max_len(argc, argv, 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cfg_len = data[0];
  if (1 + cfg_len > size) return 0;
  const uint8_t* cfg = data + 1;
  data += 1 + cfg_len;
  size -= 1 + cfg_len;

  adec_input_t in{};
  adec_output_t out{};
  adec_init_t init{};
  adectest::wire(init, in, out);
  init.config = cfg;
  init.config_len = (int32_t)cfg_len;
  init.stereo_output = cfg_len & 1;
  init.codec_word[ADEC_AAC_WORD_FORMAT] = 0;
  init.codec_word[ADEC_AAC_WORD_MONO_TO_STEREO] = 1;
  in.sample_rate = 44100;
  in.channels = 2;
  out.interleave = 1;
  for (int i = 0; i < ADEC_MAX_CHANNELS; i++) out.position[i] = i + 1;
  void* handle = nullptr;
  if (aac_dec_entry(ADEC_INIT, &handle, &init, nullptr) != 0) return 0;
  std::vector<int16_t> pcm(2048 * 8);
  int units = 0;
  while (size >= 2) {
    size_t n = (size_t)data[0] << 8 | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    in.data = data;
    in.bytes_left = (int32_t)n;
    out.pcm[0] = pcm.data();
    out.pcm_capacity = (int32_t)(pcm.size() * 2);
    aac_dec_entry(ADEC_DECODE, &handle, &in, &out);
    if (in.bytes_left < 0 || in.bytes_left > (int32_t)n) abort();
    data += n;
    size -= n;
    if (++units % 16 == 0) aac_dec_entry(ADEC_FLUSH, &handle, nullptr, nullptr);
  }
  aac_dec_entry(ADEC_CLOSE, &handle, nullptr, nullptr);
  return 0;
}
