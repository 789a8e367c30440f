/*
 * Decodes whole streams twice, once through mp3_dec_entry and once through ffmpeg's mp3float
 * decoder, so that tests can measure how far the two PCM results differ. decode_all drives a
 * Records, whose handle and records persist from call to call, and create has to succeed before
 * decode is used. Each decode call writes into the same buffer, so the samples are copied out
 * before the next one.
 */
#include "tests/mp3/mp3_test_util.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "media/audio/mp3/mp3_dec.h"
#include "tests/support/run_tool.h"

namespace mp3test {

Records::Records(int32_t rate, int32_t channels) {
  init.input = &in;
  init.output = &out;
  init.stereo_output = 1;
  init.alloc = malloc;
  init.free = free;
  init.copy = memcpy;
  init.fill = memset;
  init.resize = realloc;
  init.move = memmove;
  in.sample_rate = rate;
  in.channels = channels;
  out.sample_rate = rate;
  out.channels = channels;
  out.bits_per_sample = 16;
  out.position[ADEC_ROLE_L] = 1;
  out.position[ADEC_ROLE_R] = 2;
  out.interleave = 1;
  out.discard_on_error = 1;
}

Records::~Records() {
  if (handle) mp3_dec_entry(ADEC_CLOSE, &handle, nullptr, nullptr);
}

int32_t Records::create() { return mp3_dec_entry(ADEC_INIT, &handle, &init, nullptr); }

// The input record works both ways: decode_all reads data and bytes_left back after the call to
// learn how much was consumed. The capacity is in bytes, 2304 samples * 2 = 4608.
int32_t Records::decode(const uint8_t* data, int32_t len) {
  in.data = data;
  in.bytes_left = len;
  out.pcm[0] = buffer.data();
  out.pcm_capacity = static_cast<int32_t>(buffer.size() * sizeof(int16_t));
  return mp3_dec_entry(ADEC_DECODE, &handle, &in, &out);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::string data_path(const std::string& name) { return std::string(ZEL_MP3_DATA_DIR) + "/" + name; }

Decoded decode_all(const std::vector<uint8_t>& bytes, int32_t rate, int32_t channels) {
  Decoded d;
  Records r(rate, channels);
  if (r.create() != 0) return d;
  const uint8_t* p = bytes.data();
  int32_t left = static_cast<int32_t>(bytes.size());
  while (left > 4) {
    int32_t res = r.decode(p, left);
    int32_t used = static_cast<int32_t>(r.in.data - p);
    p = r.in.data;
    left = r.in.bytes_left;
    if (res == 0) {
      d.frames++;
      d.rate = r.out.sample_rate;
      d.channels = r.out.channels;
      // The sample count is per channel, so a stereo frame of 1152 copies 2304 interleaved values.
      d.pcm.insert(d.pcm.end(), r.buffer.begin(), r.buffer.begin() + r.out.samples * r.out.channels);
    } else if (res == ADEC_ERR_DROPPED) {
      d.dropped++;
    } else if (res == ADEC_ERR_NEED_MORE) {
      if (used == 0) break;  // the rest is a cut frame
    } else {
      d.failures++;
      // An error that consumed nothing would come back unchanged on the next turn and loop
      // forever.
      if (used == 0) break;
    }
  }
  return d;
}

std::vector<int16_t> ffmpeg_decode(const std::string& path) {
  zeltest::ToolResult t = zeltest::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-flags2", "+skip_manual",
                                             "-c:a", "mp3float", "-i", path, "-f", "s16le", "-"});
  std::vector<int16_t> pcm(t.out.size() / 2);
  if (t.status == 0)
    memcpy(pcm.data(), t.out.data(), pcm.size() * 2);
  else
    pcm.clear();
  // A failed run gives an empty vector, which a caller can tell from real output.
  return pcm;
}

bool first_frame_is_tag(const std::vector<uint8_t>& b, int32_t* frame_samples) {
  if (b.size() < 64 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const bool mpeg1 = ((b[1] >> 3) & 3) == 3;
  const bool mono = (b[3] >> 6) == 3;
  *frame_samples = mpeg1 ? 1152 : 576;
  // The tag follows the 4 header bytes and the side information: 4 + 32 = 36 for MPEG-1 stereo, 4
  // + 9 = 13 for lower-rate mono. VBRI is looked for at 36 in either case, and the 64-byte minimum
  // above covers these reads.
  const size_t at = mpeg1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
  return memcmp(&b[at], "Xing", 4) == 0 || memcmp(&b[at], "Info", 4) == 0 || memcmp(&b[36], "VBRI", 4) == 0;
}

// Differences of 3 and 4 give sqrt((9 + 16) / 2), about 3.54.
double rms_lsb(const int16_t* a, const int16_t* b, size_t n) {
  if (n == 0) return 0.0;
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  return sqrt(sum / static_cast<double>(n));
}

}  // namespace mp3test
