// Arbitrary bytes as an AAC transport stream (ADTS or LOAS/LATM): through
// the stream parser (probed at creation, then in chunks) into a decoder
// for raw access units, and the same bytes straight into a decoder that
// detects its transport (ADTS or ADIF).
//
// Input: one control byte {bits 0-2 the chunk size as 1 << (n + 3), bit 3
// stereo fold-down}, then the stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "media/audio/aac/aac_dec.h"
#include "media/audio/aac/aac_parser.h"
#include "media/demux/cdk_adec.h"
#include "tests/fuzz/fuzz_max_len.h"
#include "tests/support/adec_records.h"

namespace {

struct dec {
  void* handle = nullptr;
  adec_input_t in{};
  adec_output_t out{};
  std::vector<int16_t> pcm = std::vector<int16_t>(2048 * 8);
  dec(int32_t format, int32_t rate, int32_t channels, int32_t fold) {
    adec_init_t init{};
    adectest::wire(init, in, out);
    init.stereo_output = fold;
    init.codec_word[ADEC_AAC_WORD_FORMAT] = format;
    in.sample_rate = rate;
    in.channels = channels;
    out.interleave = 1;
    for (int i = 0; i < ADEC_MAX_CHANNELS; i++) out.position[i] = i + 1;
    if (aac_dec_entry(ADEC_INIT, &handle, &init, nullptr) != 0) handle = nullptr;
  }
  ~dec() {
    if (handle) aac_dec_entry(ADEC_CLOSE, &handle, nullptr, nullptr);
  }
  void run(const uint8_t* data, int32_t len) {
    if (!handle) return;
    in.data = data;
    in.bytes_left = len;
    for (int guard = 0; in.bytes_left > 0 && guard < 100000; guard++) {
      out.pcm[0] = pcm.data();
      out.pcm_capacity = (int32_t)(pcm.size() * 2);
      const int32_t before = in.bytes_left;
      aac_dec_entry(ADEC_DECODE, &handle, &in, &out);
      if (in.bytes_left < 0 || in.bytes_left > before) abort();
      if (in.bytes_left == before) break;  // the decoder consumed nothing
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A few frames of each transport are enough.
  fuzzlen::default_max_len(argc, argv, 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  data++;
  size--;
  const size_t chunk = (size_t)1 << ((ctl & 7) + 3);
  const int32_t fold = (ctl >> 3) & 1;
  cdk_callback_t svc{};
  svc.alloc = malloc;
  svc.free = free;
  svc.copy = memcpy;
  svc.fill = memset;
  svc.move = memmove;

  int32_t rate = 0, chcfg = 0;
  void* probe = aac_parser_create(data, (int32_t)size, &rate, &chcfg, &svc);
  if (probe) aac_parser_free(probe);
  void* parser = aac_parser_create(nullptr, 0, nullptr, nullptr, &svc);
  if (parser) {
    dec raw(0, rate ? rate : 44100, chcfg > 0 && chcfg < 8 ? chcfg : 2, fold);
    for (size_t off = 0; off < size; off += chunk) {
      size_t n = size - off < chunk ? size - off : chunk;
      uint8_t* au = nullptr;
      int32_t au_len = 0;
      int32_t got = aac_parser_parse(parser, data + off, (int32_t)n, &au, &au_len, 0);
      if (got != au_len) abort();
      if (got > 0) raw.run(au, au_len);
    }
    aac_parser_free(parser);
  }
  dec detect(3, 48000, 2, fold);
  detect.run(data, (int32_t)size);
  return 0;
}
