// Streams from the test-only writer for what encoders at hand do not write
// (intensity stereo, mixed blocks), judged against ffmpeg's float decoder,
// and the decoder's handling of damaged side information.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/mp3/mp3_test_util.h"
#include "tests/mp3/mp3_writer.h"

namespace {

using namespace mp3test;

struct Lcg {
  uint32_t s;
  int32_t next(int32_t range) {  // -range..range
    s = s * 1664525u + 1013904223u;
    return static_cast<int32_t>((s >> 8) % static_cast<uint32_t>(2 * range + 1)) - range;
  }
};

struct Case {
  const char* name;
  int32_t version;
  int32_t rate_index;
  int32_t mode;
  int32_t mode_ext;
  const char* blocks;  // block type per frame: 0..3, 'm' for mixed short
  int32_t intensity_scale;
};

// Long-band boundaries of the rates used here (the writer's streams are
// judged by ffmpeg; these only place the zero right-channel lines).
int32_t long_bound(int32_t version, int32_t rate_index, int32_t sfb) {
  static const int16_t k44[23] = {0,  4,  8,   12,  16,  20,  24,  30,  36,  44,  52, 62,
                                  74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576};
  static const int16_t k22[23] = {0,   6,   12,  18,  24,  30,  36,  44,  54,  66,  80, 96,
                                  116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576};
  static const int16_t k8[23] = {0,   12,  24,  36,  48,  60,  72,  88,  108, 132, 160, 192,
                                 232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576};
  if (version == 1 && rate_index == 0) return k44[sfb];
  if (version == 2 && rate_index == 2) return k8[sfb];
  return k22[sfb];
}

int32_t short_bound(int32_t version, int32_t rate_index, int32_t sfb) {
  static const int16_t k44[14] = {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192};
  static const int16_t k22[14] = {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192};
  static const int16_t k8[14] = {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192};
  if (version == 1 && rate_index == 0) return k44[sfb];
  if (version == 2 && rate_index == 2) return k8[sfb];
  return k22[sfb];
}

// A granule of random lines with a falling envelope. With `is_from` the
// right channel of an intensity frame: zero from that long band (or short
// band, shifted per window) up, with positions as scale factors there.
void fill_granule(Lcg& rng, const Case& c, int32_t block, mp3w_granule& g, int32_t is_from) {
  const bool mpeg1 = c.version == 1;
  g.block_type = block == 'm' ? 2 : block;
  g.mixed = block == 'm';
  g.global_gain = 168 + rng.next(4);
  g.intensity_scale = c.intensity_scale;
  for (int32_t i = 0; i < 576; i++) {
    // Loud enough for escapes in the low lines, small enough to fit a frame.
    double env = mpeg1 ? 24.0 * exp(-i / 60.0) : 20.0 * exp(-i / 40.0);
    g.q[i] = i < 360 ? rng.next(static_cast<int32_t>(env) + 1) : 0;
  }
  for (int32_t sfb = 0; sfb < 22; sfb++) g.sfl[sfb] = static_cast<uint8_t>(rng.next(1) + 1);
  for (int32_t sfb = 0; sfb < 13; sfb++)
    for (int32_t w = 0; w < 3; w++) g.sfs[sfb][w] = static_cast<uint8_t>(rng.next(1) + 1);
  if (g.block_type == 2) {
    for (int32_t w = 0; w < 3; w++) g.subblock_gain[w] = w;
  }
  if (is_from < 0) return;
  // Positions cycle through every value, the illegal one included (7 for
  // MPEG-1, the largest coded value for the lower rates).
  const int32_t npos = mpeg1 ? 8 : 16;
  if (g.block_type != 2 || g.mixed) {
    const int32_t long_end = g.block_type == 2 ? long_bound(c.version, c.rate_index, g.mixed ? (mpeg1 ? 8 : 6) : 0)
                                               : 576;
    if (g.block_type != 2) {
      for (int32_t i = long_bound(c.version, c.rate_index, is_from); i < 576; i++) g.q[i] = 0;
      for (int32_t sfb = is_from; sfb < 21; sfb++) g.sfl[sfb] = static_cast<uint8_t>((sfb * 3) % npos);
      return;
    }
    (void)long_end;
  }
  const int32_t first = g.mixed ? 3 : 0;
  for (int32_t w = 0; w < 3; w++) {
    const int32_t from = is_from / 2 + w;  // a different bound in each window
    for (int32_t sfb = first; sfb < 13; sfb++) {
      const int32_t width = short_bound(c.version, c.rate_index, sfb + 1) - short_bound(c.version, c.rate_index, sfb);
      const int32_t start = 3 * short_bound(c.version, c.rate_index, sfb) + w * width;
      if (sfb >= from) {
        for (int32_t k = 0; k < width; k++) g.q[start + k] = 0;
        if (sfb < 12) g.sfs[sfb][w] = static_cast<uint8_t>((sfb * 5 + w) % npos);
      }
    }
  }
}

std::vector<uint8_t> make_stream(const Case& c) {
  Lcg rng{12345};
  std::vector<uint8_t> s;
  const int32_t ngr = c.version == 1 ? 2 : 1;
  for (const char* b = c.blocks; *b; b++) {
    const int32_t block = *b == 'm' ? 'm' : *b - '0';
    mp3w_frame f;
    f.version = c.version;
    f.rate_index = c.rate_index;
    f.mode = c.mode;
    f.mode_ext = c.mode_ext;
    f.bitrate_index = 14;
    for (int32_t gr = 0; gr < ngr; gr++) {
      fill_granule(rng, c, block, f.gr[gr][0], -1);
      fill_granule(rng, c, block, f.gr[gr][1], (c.mode_ext & 1) ? 10 + rng.next(3) : -1);
    }
    EXPECT_TRUE(mp3w_write_frame(f, &s)) << "frame does not fit";
  }
  return s;
}

std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = ::testing::TempDir() + "/mp3_" + name + "_" + std::to_string(getpid()) + ".mp3";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

class Mp3Crafted : public ::testing::TestWithParam<Case> {};

TEST_P(Mp3Crafted, MatchesTheFloatReference) {
  const Case& c = GetParam();
  std::vector<uint8_t> bytes = make_stream(c);
  const std::string path = temp_file(c.name, bytes);
  std::vector<int16_t> ref = ffmpeg_decode(path);
  if (!getenv("MP3_KEEP")) unlink(path.c_str());
  ASSERT_FALSE(ref.empty());
  Decoded d = decode_all(bytes);
  EXPECT_EQ(d.failures + d.dropped, 0);
  ASSERT_EQ(d.pcm.size(), ref.size());
  double rms = rms_lsb(d.pcm.data(), ref.data(), ref.size());
  printf("%s: %d frames, RMS error %.4f LSB\n", c.name, d.frames, rms);
  RecordProperty("rms_lsb", std::to_string(rms));
  EXPECT_LE(rms, 4.6);
}

INSTANTIATE_TEST_SUITE_P(Writer, Mp3Crafted,
                         ::testing::Values(Case{"mpeg1_intensity_long", 1, 0, 1, 1, "0000", 0},
                                           Case{"mpeg1_intensity_mid_side", 1, 0, 1, 3, "0000", 0},
                                           Case{"mpeg1_intensity_short", 1, 0, 1, 1, "01223", 0},
                                           Case{"mpeg1_mixed_stereo", 1, 0, 0, 0, "01mm3", 0},
                                           Case{"mpeg1_mixed_mid_side", 1, 0, 1, 2, "1mm30", 0},
                                           Case{"mpeg2_intensity_long", 0, 0, 1, 1, "000000", 0},
                                           Case{"mpeg2_intensity_scale", 0, 0, 1, 3, "000000", 1},
                                           Case{"mpeg2_intensity_short", 0, 0, 1, 1, "012230", 0},
                                           Case{"mpeg2_mixed", 0, 0, 0, 0, "01mm30", 0},
                                           Case{"mpeg25_mixed_11k", 2, 0, 0, 0, "01mm30", 0}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
