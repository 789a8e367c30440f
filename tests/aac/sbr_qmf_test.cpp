// QMF banks: a core signal analysed into 32 bands and synthesised with 64
// bands comes back at twice the rate, delayed by the banks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/audio/aac/sbr_qmf.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Output samples (at twice the core rate) by which the two banks delay the signal.
constexpr int kDelay = 578;

// Upsampled output of `in` (core rate) through analysis and synthesis.
std::vector<int32_t> round_trip(const std::vector<int32_t>& in, int32_t bands) {
  sbr_qmf_analysis_state ana{};
  sbr_qmf_synthesis_state syn{};
  std::vector<int32_t> out(in.size() * 2);
  sbr_cplx rows[32][64];
  for (size_t f = 0; f + 1024 <= in.size(); f += 1024) {
    sbr_qmf_analysis(in.data() + f, &ana, rows, bands, 32);
    for (int s = 0; s < 32; s++) sbr_qmf_synthesis(rows[s], bands, &syn, out.data() + 2 * f + 64 * s);
  }
  return out;
}

double snr_at(const std::vector<int32_t>& out, const std::vector<double>& want, int delay, int from) {
  double sig = 0, err = 0;
  for (size_t i = (size_t)from; i + (size_t)delay < out.size() && i < want.size(); i++) {
    double d = out[i + (size_t)delay] - want[i];
    sig += want[i] * want[i];
    err += d * d;
  }
  return 10 * std::log10(sig / (err + 1e-9));
}

TEST(SbrQmf, AnalysisThenSynthesisGivesTheSignalAtTwiceTheRate) {
  // Three tones at a 22.05 kHz core, 14 fractional bits: the sum is not
  // periodic within the search range, so the delay is unambiguous.
  const int n = 8192;
  const double freqs[3] = {441.7, 3003.1, 9011.3};
  const double amp = 6000.0 * 16384.0;
  std::vector<int32_t> in(n);
  std::vector<double> want(2 * n);
  for (int i = 0; i < n; i++) {
    double v = 0;
    for (double f : freqs) v += amp * std::sin(2 * kPi * f * i / 22050.0);
    in[(size_t)i] = (int32_t)std::lround(v / 3);
  }
  for (int i = 0; i < 2 * n; i++) {
    double v = 0;
    for (double f : freqs) v += amp * std::sin(2 * kPi * f * i / 44100.0);
    want[(size_t)i] = v / 3;
  }
  std::vector<int32_t> out = round_trip(in, 32);
  int best = 0;
  double best_snr = -100;
  for (int d = 0; d < 1200; d += 1) {
    double s = snr_at(out, want, d, 2048);
    if (s > best_snr) best_snr = s, best = d;
  }
  EXPECT_EQ(best, kDelay);
  EXPECT_GT(best_snr, 50.0);
}

}  // namespace
