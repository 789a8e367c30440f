// Level meter and spectrum analyser on known signals.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "media/audio/adec_meter.h"

namespace {

// Feeds generated sines, constants and silence to the level meter and the spectrum analyser and
// checks the words they write. Expected meter levels are recomputed from the same sampled points,
// while spectrum checks use frequencies given as a bin over 512, the frame length. Nothing is
// shared between the cases: each fills its own buffers through the sine helper or with constants.
std::vector<int16_t> sine(int n, double amplitude, double cycles_per_sample) {
  std::vector<int16_t> s(n);
  for (int i = 0; i < n; ++i) s[i] = static_cast<int16_t>(lround(amplitude * sin(2 * M_PI * cycles_per_sample * i)));
  return s;
}

TEST(LevelMeter, AverageMagnitudeOfTheSampledPoints) {
  std::vector<int16_t> l = sine(1024, 20000, 1000.0 / 44100), r = sine(1024, 5000, 1000.0 / 44100);
  uint32_t lv = 0, rv = 0;
  adec_energy_volume(l.data(), r.data(), 1024, 2, &lv, &rv);
  // Step 102: points 0, 102, ..., 1020 (11 of them).
  uint32_t sl = 0, sr = 0;
  for (int i = 0; i < 1024; i += 102) {
    // A negative sample counts as -x - 1, so -32768 gives 32767 and still fits 16 bits; -1000
    // gives 999.
    sl += l[i] >= 0 ? l[i] : -l[i] - 1;
    sr += r[i] >= 0 ? r[i] : -r[i] - 1;
  }
  EXPECT_EQ(lv, sl / 11);
  EXPECT_EQ(rv, sr / 11);
  // The amplitudes differ by a factor of 4, so 3 leaves room for rounding.
  EXPECT_GT(lv, 3 * rv);
}

TEST(LevelMeter, ConstantsSilenceAndEmptyBlocks) {
  std::vector<int16_t> pos(1024, 1000), neg(1024, -1000), low(1024, -32768);
  uint32_t lv = 7, rv = 7;
  adec_energy_volume(pos.data(), neg.data(), 1024, 2, &lv, &rv);
  EXPECT_EQ(lv, 1000u);
  EXPECT_EQ(rv, 999u);
  adec_energy_volume(low.data(), low.data(), 10, 1, &lv, &rv);
  EXPECT_EQ(lv, 32767u);
  EXPECT_EQ(rv, 999u) << "one channel leaves the right word alone";
  adec_energy_volume(pos.data(), pos.data(), 0, 2, &lv, &rv);
  EXPECT_EQ(lv, 32767u) << "an empty block writes nothing";
}

TEST(Spectrum, ASineLandsInItsBand) {
  // Bin 22 of 512 (band 10 covers bins 20-27).
  std::vector<int16_t> s = sine(1024, 16000, 22.0 / 512);
  uint32_t bands[16];
  adec_power_spectrum_left(s.data(), 1024, bands);
  int loudest = 0;
  for (int b = 1; b < 16; ++b)
    if (bands[b] > bands[loudest]) loudest = b;
  EXPECT_EQ(loudest, 10);
  EXPECT_GT(bands[10], 0u);
  EXPECT_EQ(bands[15], 0u);
}

TEST(Spectrum, ShortBlocksSilenceAndTheMaximumOverFrames) {
  uint32_t bands[16];
  std::vector<int16_t> s = sine(1023, 16000, 3.0 / 512);
  // 511 samples are one short of a frame, yet the bands must still be written, as zeros.
  adec_power_spectrum_right(s.data(), 511, bands);
  for (uint32_t b : bands) EXPECT_EQ(b, 0u);
  std::vector<int16_t> quiet(1024, 0);
  adec_power_spectrum_left(quiet.data(), 1024, bands);
  for (uint32_t b : bands) EXPECT_EQ(b, 0u);
  // A loud frame then a silent one: the loud frame's bands stay.
  uint32_t one[16], both[16];
  adec_power_spectrum_left(s.data(), 512, one);
  std::vector<int16_t> mixed(s.begin(), s.begin() + 512);
  // 1535 samples make two whole frames and a tail of 511 that is too short to count.
  mixed.resize(1024 + 511, 0);
  adec_power_spectrum_left(mixed.data(), static_cast<uint32_t>(mixed.size()), both);
  for (int b = 0; b < 16; ++b) EXPECT_EQ(both[b], one[b]) << "band " << b;
  // Without this, two all-zero results would pass the comparison above.
  EXPECT_GT(one[3], 0u);
}

TEST(Spectrum, FftOfAConstantIsAllInBinZero) {
  std::vector<int16_t> c(512, 4000);
  std::vector<int32_t> p(512);
  adec_power_spectrum_fft(c.data(), p.data());
  EXPECT_GT(p[0], 0);
  // Exact zeros hold only if no window shapes the block first, as a window would spread the
  // constant into neighbouring bins.
  for (int i = 1; i < 512; ++i) EXPECT_EQ(p[i], 0) << "bin " << i;
}

}  // namespace
