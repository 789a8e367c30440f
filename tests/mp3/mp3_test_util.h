// Helpers of the Layer III decoder tests: decoding a whole stream through the
// decoder entry, the reference decode by ffmpeg, and the error measure.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "media/demux/cdk_adec.h"

namespace mp3test {

struct Decoded {
  std::vector<int16_t> pcm;  // interleaved
  int32_t rate = 0;
  int32_t channels = 0;
  int32_t frames = 0;    // frames that gave PCM
  int32_t dropped = 0;   // -14 results
  int32_t failures = 0;  // other negative results than need-more
};

// The decoder's records, filled the way the decoding glue fills them.
struct Records {
  adec_init_t init{};
  adec_input_t in{};
  adec_output_t out{};
  std::vector<int16_t> buffer = std::vector<int16_t>(1152 * 2);
  void* handle = nullptr;
  explicit Records(int32_t rate = 44100, int32_t channels = 2);
  ~Records();
  int32_t create();
  int32_t decode(const uint8_t* data, int32_t len);  // one entry call
};

std::vector<uint8_t> read_file(const std::string& path);
std::string data_path(const std::string& name);

// Decodes every frame of `bytes`, handing the unused rest back like the glue.
Decoded decode_all(const std::vector<uint8_t>& bytes, int32_t rate = 44100, int32_t channels = 2);

// ffmpeg's float decoder, without its own trimming of the encoder delay.
std::vector<int16_t> ffmpeg_decode(const std::string& path);

// True when the first frame carries a Xing/Info or VBRI tag: ffmpeg's reader
// consumes that frame, the decoder outputs it as one frame of silence.
bool first_frame_is_tag(const std::vector<uint8_t>& bytes, int32_t* frame_samples);

// Root-mean-square difference in 16-bit LSB.
double rms_lsb(const int16_t* a, const int16_t* b, size_t n);

}  // namespace mp3test
