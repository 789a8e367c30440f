// Accuracy of the decoder against ffmpeg's (floating-point) AAC decoder on
// streams made by ffmpeg's encoder: every channel at 60 dB SNR or better
// over the whole file, the same sample count and the same channel order.
#include <gtest/gtest.h>

#include "tests/aac/aac_test_util.h"

using namespace aactest;

namespace {

// Each row pairs a fixture with the format its decode must report. One parameterised test body
// decodes the fixture with this decoder and with the reference, then compares the two sample
// arrays channel by channel, so covering another stream only takes another row.
struct accuracy_case {
  const char* file;
  int channels;
  int rate;
  // Selects decode_parsed over decode_adts and is also passed to reference(), so both sides read
  // the fixture the same way.
  bool latm;
};

class AacAccuracy : public ::testing::TestWithParam<accuracy_case> {};

TEST_P(AacAccuracy, MatchesTheReferenceDecoder) {
  const accuracy_case& c = GetParam();
  std::vector<uint8_t> file = read_file(fixture(c.file));
  // Fatal, unlike the EXPECT checks below: with no input there is nothing to compare.
  ASSERT_FALSE(file.empty());
  decoded got = c.latm ? decode_parsed(file) : decode_adts(file);
  std::vector<int16_t> ref = reference(fixture(c.file), c.latm);
  ASSERT_FALSE(ref.empty());
  // These checks don't stop the test, so a wrong count or rate still leaves the per-channel SNR
  // figures in the log.
  EXPECT_EQ(got.errors, 0);
  EXPECT_EQ(got.channels, c.channels);
  EXPECT_EQ(got.rate, c.rate);
  EXPECT_EQ(got.pcm.size(), ref.size());
  // Loops over the expected channel count, not the decoded one.
  for (int ch = 0; ch < c.channels; ch++) {
    double snr = snr_db(ref, got.pcm, c.channels, ch);
    RecordProperty("snr_ch" + std::to_string(ch), std::to_string(snr));
    printf("%s channel %d: %.1f dB\n", c.file, ch, snr);
    EXPECT_GE(snr, 60.0) << c.file << " channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AacAccuracy,
                         ::testing::Values(accuracy_case{"s8k_mono.adts", 1, 8000, false},
                                           accuracy_case{"s16k_stereo.adts", 2, 16000, false},
                                           accuracy_case{"s22k_mono.adts", 1, 22050, false},
                                           accuracy_case{"s32k_stereo.adts", 2, 32000, false},
                                           accuracy_case{"s44k_stereo.adts", 2, 44100, false},
                                           accuracy_case{"s44k_51.adts", 6, 44100, false},
                                           accuracy_case{"s48k_51.adts", 6, 48000, false},
                                           accuracy_case{"s8k_stereo.latm", 2, 8000, true},
                                           accuracy_case{"s22k_stereo.latm", 2, 22050, true},
                                           accuracy_case{"s32k_mono.latm", 1, 32000, true},
                                           accuracy_case{"s48k_stereo.latm", 2, 48000, true}),
                         [](const ::testing::TestParamInfo<accuracy_case>& i) {
                           std::string n = i.param.file;
                           // GoogleTest names allow only letters, digits and underscores, and must
                           // be unique: s8k_mono.adts becomes s8k_mono_adts.
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

}  // namespace
