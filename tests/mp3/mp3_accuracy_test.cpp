// Accuracy of the Layer III decoder against ffmpeg's float decoder on
// encoder-made fixtures (tests/mp3/data/make_fixtures.sh).
#include <gtest/gtest.h>
#include <stdio.h>

#include "tests/mp3/mp3_test_util.h"

namespace {

using namespace mp3test;

// Decodes each fixture with decode_all and with ffmpeg, then measures the RMS difference of the
// two PCM streams. Each Fixture row names a file with the rate and channel count the decoder has
// to report, and the suite at the end runs the one test body per row. A leading tag frame is cut
// from the decoder's output first, since the reference has no samples for it and the streams would
// otherwise be out of step.
struct Fixture {
  const char* file;
  int32_t rate;
  int32_t channels;
};

class Mp3Accuracy : public ::testing::TestWithParam<Fixture> {};

// The standard's limit of a decoder of "limited accuracy", in LSB of 16 bits.
constexpr double kLimitedAccuracyLsb = 4.6;

TEST_P(Mp3Accuracy, MatchesTheFloatReference) {
  const Fixture& f = GetParam();
  const std::string path = data_path(f.file);
  std::vector<uint8_t> bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  Decoded d = decode_all(bytes);
  std::vector<int16_t> ref = ffmpeg_decode(path);
  ASSERT_FALSE(ref.empty()) << "ffmpeg could not decode " << path;
  EXPECT_EQ(d.rate, f.rate);
  EXPECT_EQ(d.channels, f.channels);
  EXPECT_EQ(d.failures, 0);
  int32_t frame_samples = 0;
  size_t skip = 0;
  // The PCM is interleaved, so a tag frame of 1152 samples in stereo takes 2304 values.
  if (first_frame_is_tag(bytes, &frame_samples)) skip = static_cast<size_t>(frame_samples) * f.channels;
  ASSERT_GE(d.pcm.size(), skip);
  for (size_t i = 0; i < skip; i++) ASSERT_EQ(d.pcm[i], 0) << "the tag frame decodes as silence";
  // The RMS pairs values by position over ref.size() entries, so unequal lengths must stop the
  // test here.
  ASSERT_EQ(d.pcm.size() - skip, ref.size()) << "sample counts differ";
  double rms = rms_lsb(d.pcm.data() + skip, ref.data(), ref.size());
  printf("%s: %d frames, RMS error %.4f LSB\n", f.file, d.frames, rms);
  RecordProperty("rms_lsb", std::to_string(rms));
  EXPECT_LE(rms, kLimitedAccuracyLsb);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Mp3Accuracy,
    ::testing::Values(Fixture{"cbr128_joint_44k.mp3", 44100, 2}, Fixture{"cbr320_stereo_48k.mp3", 48000, 2},
                      Fixture{"cbr32_mono_32k.mp3", 32000, 1}, Fixture{"vbr_xing_44k.mp3", 44100, 2},
                      Fixture{"crc_cbr128_joint_44k.mp3", 44100, 2}, Fixture{"mpeg2_cbr64_joint_22k.mp3", 22050, 2},
                      Fixture{"mpeg2_vbr_stereo_24k.mp3", 24000, 2}, Fixture{"mpeg2_cbr32_mono_16k.mp3", 16000, 1},
                      Fixture{"mpeg25_cbr32_joint_11k.mp3", 11025, 2}, Fixture{"mpeg25_cbr24_mono_12k.mp3", 12000, 1},
                      Fixture{"mpeg25_cbr8_mono_8k.mp3", 8000, 1}),
    [](const ::testing::TestParamInfo<Fixture>& i) {
      // GoogleTest allows no dot in a parameter name, so "cbr128_joint_44k.mp3" becomes
      // "cbr128_joint_44k".
      std::string n = i.param.file;
      return n.substr(0, n.find('.'));
    });

}  // namespace
