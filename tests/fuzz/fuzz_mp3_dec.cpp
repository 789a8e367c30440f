// Arbitrary bytes through the Layer III decoder, fed the way the decoding
// glue feeds it: chunks of varying size, the bytes it did not use offered
// again in front of the next chunk, and now and then a flush.
//
// Input: one control byte {bits 0-5 chunk size in 64-byte steps (0: all at
// once), bit 6 separate channel buffers instead of interleaved, bit 7 flush
// after every fourth call}, then the stream.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <vector>

#include "media/audio/mp3/mp3_dec.h"
#include "media/demux/cdk_adec.h"
#include "tests/fuzz/fuzz_max_len.h"
#include "tests/support/adec_records.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A few frames reach the bit reservoir and every block type.
  fuzzlen::default_max_len(argc, argv, 1600);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  data++;
  size--;
  adec_input_t in{};
  adec_output_t out{};
  adec_init_t init{};
  adectest::wire(init, in, out);
  in.sample_rate = 44100;
  in.channels = 2;
  out.position[ADEC_ROLE_L] = 1;
  out.position[ADEC_ROLE_R] = 2;
  out.interleave = (control & 0x40) ? 0 : 1;
  void* handle = nullptr;
  if (mp3_dec_entry(ADEC_INIT, &handle, &init, nullptr) != 0) return 0;
  std::vector<int16_t> pcm(1152 * 2), right(1152);
  out.pcm[0] = pcm.data();
  out.pcm[1] = right.data();
  out.pcm_capacity = out.interleave ? 1152 * 2 * 2 : 1152 * 2;

  const size_t chunk = (control & 0x3f) ? (control & 0x3f) * 64u : size;
  std::vector<uint8_t> pending;
  size_t at = 0;
  int calls = 0;
  while (at < size || pending.size() > 4) {
    const size_t take = size - at < chunk ? size - at : chunk;
    pending.insert(pending.end(), data + at, data + at + take);
    at += take;
    in.data = pending.data();
    in.bytes_left = static_cast<int32_t>(pending.size());
    const int32_t before = in.bytes_left;
    mp3_dec_entry(ADEC_DECODE, &handle, &in, &out);
    if (in.bytes_left < 0 || in.bytes_left > before) abort();
    pending.erase(pending.begin(), pending.begin() + (before - in.bytes_left));
    if (take == 0 && in.bytes_left == before) break;  // no more input and no progress
    if ((control & 0x80) && ++calls % 4 == 0) mp3_dec_entry(ADEC_FLUSH, &handle, nullptr, nullptr);
  }
  mp3_dec_entry(ADEC_CLOSE, &handle, nullptr, nullptr);
  return 0;
}
