// Helpers of the AAC decoder tests: fixture files, the decoder driven the
// way the glue drives it, and ffmpeg's decoder as the reference.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/audio/aac/aac_dec.h"
#include "media/audio/aac/aac_parser.h"
#include "media/demux/cdk_adec.h"
#include "tests/support/adec_records.h"
#include "tests/support/run_tool.h"

namespace aactest {

inline std::string fixture(const std::string& name) { return std::string(AAC_TEST_DATA) + "/" + name; }

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline cdk_callback_t services() {
  cdk_callback_t s{};
  s.alloc = malloc;
  s.free = free;
  s.copy = memcpy;
  s.fill = memset;
  s.move = memmove;
  return s;
}

struct decoder_setup {
  int32_t format = 1;  // codec word 1: 1 ADTS, 0 raw
  int32_t rate = 0;
  int32_t channels = 0;
  int32_t stereo_output = 0;
  int32_t mono_to_stereo = 0;
  int32_t object_type = 0;  // codec word 0 (the hint without a configuration)
  const uint8_t* config = nullptr;
  int32_t config_len = 0;
};

// A decoder with ffmpeg's 5.1 output order: L R C LFE SL SR.
struct decoder {
  void* handle = nullptr;
  adec_input_t in{};
  adec_output_t out{};
  adec_init_t init{};
  std::vector<int16_t> pcm;
  int32_t create_result = 0;

  explicit decoder(const decoder_setup& s) : pcm(2048 * 8) {
    adectest::wire(init, in, out);
    init.stereo_output = s.stereo_output;
    init.config = s.config;
    init.config_len = s.config_len;
    init.codec_word[ADEC_AAC_WORD_FORMAT] = s.format;
    init.codec_word[ADEC_AAC_WORD_MONO_TO_STEREO] = s.mono_to_stereo;
    init.codec_word[ADEC_AAC_WORD_OBJECT_TYPE] = s.object_type;
    in.sample_rate = s.rate;
    in.channels = s.channels;
    out.interleave = 1;
    out.position[ADEC_ROLE_L] = 1;
    out.position[ADEC_ROLE_R] = 2;
    out.position[ADEC_ROLE_C] = 3;
    out.position[ADEC_ROLE_LFE] = 4;
    out.position[ADEC_ROLE_SL] = 5;
    out.position[ADEC_ROLE_SR] = 6;
    out.position[ADEC_ROLE_BL] = 7;
    out.position[ADEC_ROLE_BR] = 8;
    create_result = aac_dec_entry(ADEC_INIT, &handle, &init, nullptr);
  }
  ~decoder() {
    if (handle) aac_dec_entry(ADEC_CLOSE, &handle, nullptr, nullptr);
  }
  // Decodes one unit from data; the result code. Appends the PCM to all.
  int32_t decode(const uint8_t** data, int32_t* left, std::vector<int16_t>* all) {
    in.data = *data;
    in.bytes_left = *left;
    out.pcm[0] = pcm.data();
    out.pcm_capacity = (int32_t)(pcm.size() * 2);
    int32_t r = aac_dec_entry(ADEC_DECODE, &handle, &in, &out);
    *data = in.data;
    *left = in.bytes_left;
    if (r == 0 && all) all->insert(all->end(), pcm.begin(), pcm.begin() + out.samples * out.channels);
    return r;
  }
};

struct decoded {
  std::vector<int16_t> pcm;
  int32_t channels = 0;
  int32_t rate = 0;
  int32_t errors = 0;
  int32_t created_rate = 0, created_samples = 0;  // as the decoder's creation reported them
};

// An ADTS file straight into the decoder.
inline decoded decode_adts(const std::vector<uint8_t>& file, decoder_setup s = {}) {
  decoded r;
  decoder d(s);
  const uint8_t* p = file.data();
  int32_t left = (int32_t)file.size();
  while (left > 0) {
    if (d.decode(&p, &left, &r.pcm) != 0) r.errors++;
  }
  r.channels = d.out.channels;
  r.rate = d.out.sample_rate;
  return r;
}

// A transport stream (ADTS or LOAS/LATM) through the stream parser into a
// raw-configured decoder, in chunks as a demuxer hands them.
inline decoded decode_parsed(const std::vector<uint8_t>& file, decoder_setup s = {}, size_t chunk = 1536) {
  decoded r;
  cdk_callback_t svc = services();
  int32_t rate = 0, chcfg = 0;
  size_t first = file.size() < 4096 ? file.size() : 4096;
  void* probe = aac_parser_create(file.data(), (int32_t)first, &rate, &chcfg, &svc);
  if (!probe) return r;
  aac_parser_free(probe);
  void* parser = aac_parser_create(nullptr, 0, nullptr, nullptr, &svc);
  s.format = 0;
  s.rate = rate;
  s.channels = chcfg == 7 ? 8 : chcfg;
  decoder d(s);
  if (d.create_result != 0) {
    aac_parser_free(parser);
    return r;
  }
  r.created_rate = d.out.sample_rate;
  r.created_samples = d.out.samples;
  std::vector<uint8_t> held;
  // After the last chunk, empty calls take out what the parser still holds.
  for (size_t off = 0;; off += chunk) {
    size_t n = off >= file.size() ? 0 : file.size() - off < chunk ? file.size() - off : chunk;
    uint8_t* au;
    int32_t au_len;
    int32_t got = aac_parser_parse(parser, file.data() + (n ? off : 0), (int32_t)n, &au, &au_len, 0);
    if (n == 0 && got <= 0) break;
    if (got <= 0) continue;
    held.assign(au, au + au_len);
    const uint8_t* p = held.data();
    int32_t left = au_len;
    while (left > 0) {
      if (d.decode(&p, &left, &r.pcm) != 0) r.errors++;
    }
  }
  aac_parser_free(parser);
  r.channels = d.out.channels;
  r.rate = d.out.sample_rate;
  return r;
}

// ffmpeg's AAC decoder output of a file as interleaved 16-bit PCM (LOAS
// files through its LATM wrapper of the same decoder).
inline std::vector<int16_t> reference(const std::string& path, bool latm = false) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error"};
  if (latm)
    args.insert(args.end(), {"-f", "loas", "-c:a", "aac_latm"});
  else
    args.insert(args.end(), {"-c:a", "aac"});
  args.insert(args.end(), {"-i", path, "-f", "s16le", "-"});
  zeltest::ToolResult t = zeltest::run_tool(args);
  std::vector<int16_t> pcm(t.out.size() / 2);
  if (!pcm.empty()) memcpy(pcm.data(), t.out.data(), pcm.size() * 2);
  return pcm;
}

// SNR in dB of channel c of two interleaved signals.
inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int channels, int c) {
  double sig = 0, err = 0;
  size_t n = ref.size() < got.size() ? ref.size() : got.size();
  for (size_t i = c; i < n; i += channels) {
    double a = ref[i], b = got[i];
    sig += a * a;
    err += (a - b) * (a - b);
  }
  if (err == 0) return 200.0;
  return 10.0 * std::log10(sig / err);
}

}  // namespace aactest
