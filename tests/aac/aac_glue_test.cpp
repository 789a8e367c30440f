// The decoder in the player's chain: an ADTS file through the audio-file
// demuxer and the decoding glue (stereo output, mono to stereo), against
// ffmpeg's decoder.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/aac/aac_test_util.h"
#include "tests/audio_glue/audio_support.h"

namespace {

TEST(AacGlue, AdtsFilesPlayThroughTheDemuxerAndTheGlue) {
  struct row {
    const char* file;
    int ref_channels;
    bool doubled;  // a core of 24 kHz or less is resynthesised at twice its rate
  } rows[] = {{"s44k_stereo.adts", 2, false},
              {"s8k_mono.adts", 1, true},
              {"s48k_51.adts", 6, false},
              {"s24k_51.adts", 6, true}};
  for (const row& r : rows) {
    audiotest::decoded got;
    std::string why;
    ASSERT_TRUE(audiotest::decode_file(aactest::fixture(r.file), CDK_ADEC_AAC, &got, &why)) << r.file << ": " << why;
    EXPECT_EQ(got.channels, 2) << r.file;  // the glue asks for stereo, mono doubled
    std::vector<int16_t> ref6 = aactest::reference(aactest::fixture(r.file));
    // The reference as the glue's stereo: mono doubled, 5.1 folded.
    std::vector<int16_t> ref;
    size_t frames = ref6.size() / r.ref_channels;
    for (size_t i = 0; i < frames; i++) {
      const int16_t* f = &ref6[i * r.ref_channels];
      if (r.ref_channels == 1) {
        ref.push_back(f[0]);
        ref.push_back(f[0]);
      } else if (r.ref_channels == 2) {
        ref.push_back(f[0]);
        ref.push_back(f[1]);
      } else {
        ref.push_back((int16_t)std::clamp(std::lround(f[0] + (f[2] + f[4]) * 23170.0 / 32768.0), -32768L, 32767L));
        ref.push_back((int16_t)std::clamp(std::lround(f[1] + (f[2] + f[5]) * 23170.0 / 32768.0), -32768L, 32767L));
      }
    }
    if (r.doubled) {
      // The glue asks for implicit SBR: without SBR data the core comes out
      // at twice the rate, delayed by the QMF banks; every second sample
      // from there is the core's.
      const size_t delay = 962;  // 6 QMF slots of the frame loop + 578 of the banks
      EXPECT_EQ(got.delay, 962) << r.file << ": the lag the player takes off the time stamps";
      EXPECT_EQ(got.pcm.size(), 2 * ref.size()) << r.file;
      std::vector<int16_t> picked;
      for (size_t i = 0; 2 * (delay + 2 * i) + 1 < got.pcm.size(); i++) {
        picked.push_back(got.pcm[2 * (delay + 2 * i)]);
        picked.push_back(got.pcm[2 * (delay + 2 * i) + 1]);
      }
      ref.resize(picked.size());
      for (int ch = 0; ch < 2; ch++) EXPECT_GE(aactest::snr_db(ref, picked, 2, ch), 40.0) << r.file << " " << ch;
      continue;
    }
    EXPECT_EQ(got.delay, 0) << r.file;
    EXPECT_EQ(got.pcm.size(), ref.size()) << r.file;
    for (int ch = 0; ch < 2; ch++) EXPECT_GE(aactest::snr_db(ref, got.pcm, 2, ch), 55.0) << r.file << " " << ch;
  }
}

}  // namespace
