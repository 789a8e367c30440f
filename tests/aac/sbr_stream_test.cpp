// The SBR stage inside the decoder, on hand-built ADTS frames: a silent
// single-channel core followed by a fill element with an SBR payload from
// the test writer. Good and refused payloads alike give a frame at twice
// the core rate; a refused one keeps the last good SBR state.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "tests/aac/aac_test_util.h"
#include "tests/aac/sbr_writer.h"

using namespace sbrtest;

namespace {

// One ADTS frame (LC, 22.05 kHz, mono) holding a silent SCE, a fill
// element with `sbr` (when not empty) and the end element.
std::vector<uint8_t> adts_frame(const std::vector<uint8_t>& sbr, int sces = 1) {
  bit_writer w;
  for (int tag = 0; tag < sces; tag++) {
    w.put(0, 3);  // SCE
    w.put((uint32_t)tag, 4);
    w.put(100, 8);  // global gain
    w.put(0, 1);    // ics_info: reserved, long window, sine, max_sfb 0, no prediction
    w.put(0, 2);
    w.put(0, 1);
    w.put(0, 6);
    w.put(0, 1);
    w.put(0, 1);  // pulse
    w.put(0, 1);  // tns
    w.put(0, 1);  // gain control
  }
  if (!sbr.empty()) put_fill(w, sbr);
  w.put(7, 3);  // END
  w.align();
  std::vector<uint8_t> f;
  int len = 7 + (int)w.bytes.size();
  bit_writer h;
  h.put(0xFFF, 12);
  h.put(0, 1);
  h.put(0, 2);
  h.put(1, 1);  // no CRC
  h.put(1, 2);  // LC
  h.put(7, 4);  // 22050 Hz
  h.put(0, 1);
  h.put(1, 3);  // mono
  h.put(0, 4);
  h.put((uint32_t)len, 13);
  h.put(0x7FF, 11);
  h.put(0, 2);
  f = h.bytes;
  f.insert(f.end(), w.bytes.begin(), w.bytes.end());
  return f;
}

// A valid FIXFIX payload with one envelope at high resolution.
std::vector<uint8_t> payload(const sbr_header& h, int first_value) {
  sbr_state s{};
  sbr_start(&s, 22050);
  sbr_freq_tables t{};
  EXPECT_EQ(sbr_build_freq_tables(&h, &t, 4), 0);
  frame_spec f;
  f.header = h;
  f.frame_class = 0;
  f.grid_fields = {0, 2, 1, 1};
  channel_spec& c = f.ch[0];
  c.env.push_back(std::vector<int32_t>((size_t)t.N_high, 20));
  c.env[0][0] = first_value;
  c.df_env = {0};
  c.noise.push_back(std::vector<int32_t>((size_t)t.N_Q, 5));
  c.df_noise = {0};
  c.invf.assign((size_t)t.N_Q, 1);
  return write_payload(f);
}

TEST(SbrStream, RefusedPayloadsStillGiveFramesAtTwiceTheRate) {
  std::vector<uint8_t> file;
  std::vector<uint8_t> good = payload(test_header(), 20);
  std::vector<uint8_t> bad = payload(test_header(), 71);  // beyond the 1.5 dB range
  std::vector<uint8_t> truncated = good;
  truncated.pop_back();  // the payload's bits run past its length
  for (const std::vector<uint8_t>* p : {&good, &bad, &truncated, &good}) {
    std::vector<uint8_t> f = adts_frame(*p);
    file.insert(file.end(), f.begin(), f.end());
  }
  aactest::decoded d = aactest::decode_adts(file);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.pcm.size(), 4u * 2048);
  // A silent core still gets the transmitted envelope as noise in its high
  // band: the good frames are not silent.
  EXPECT_TRUE(std::any_of(d.pcm.begin(), d.pcm.end(), [](int16_t v) { return v != 0; }));
}

// A single channel element with SBR and PS data (IID +4 dB over all bins).
std::vector<uint8_t> ps_stream_payload() {
  const sbr_header h = test_header();
  sbr_freq_tables t{};
  EXPECT_EQ(sbr_build_freq_tables(&h, &t, 4), 0);
  frame_spec f;
  f.header = h;
  f.grid_fields = {0, 2, 1, 1};
  f.ch[0].env.push_back(std::vector<int32_t>((size_t)t.N_high, 20));
  f.ch[0].df_env = {0};
  f.ch[0].noise.push_back(std::vector<int32_t>((size_t)t.N_Q, 5));
  f.ch[0].df_noise = {0};
  f.ch[0].invf.assign((size_t)t.N_Q, 1);
  f.with_ps = true;
  f.ps.iid = {std::vector<int>(20, 2)};
  f.ps.icc = {std::vector<int>(20, 0)};
  f.ps.iid_dt = f.ps.icc_dt = {0};
  return write_payload(f);
}

TEST(SbrStream, TwoCoreChannelsInAParametricStereoStreamAreRefused) {
  const std::vector<uint8_t> ps = ps_stream_payload();
  std::vector<uint8_t> file;
  for (int sces : {1, 1, 2, 1}) {
    std::vector<uint8_t> f = adts_frame(ps, sces);
    file.insert(file.end(), f.begin(), f.end());
  }
  aactest::decoded d = aactest::decode_adts(file);
  EXPECT_EQ(d.errors, 1);  // the frame of two channels
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.channels, 2);
  ASSERT_EQ(d.pcm.size(), 3u * 2048 * 2);
  // The silent core's high band is noise at the envelope's level, louder on
  // the left than on the right.
  double l = 0, r = 0;
  for (size_t i = 2 * 2048 * 2; i < d.pcm.size(); i += 2) {
    l += (double)d.pcm[i] * d.pcm[i];
    r += (double)d.pcm[i + 1] * d.pcm[i + 1];
  }
  EXPECT_GT(l, 1.5 * r);
}

TEST(SbrStream, WithoutSbrDataOrImplicitFlagTheCoreRateStays) {
  std::vector<uint8_t> file;
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> f = adts_frame({});
    file.insert(file.end(), f.begin(), f.end());
  }
  aactest::decoded plain = aactest::decode_adts(file);
  EXPECT_EQ(plain.rate, 22050);  // no SBR data, no implicit flag: the core rate
  EXPECT_EQ(plain.pcm.size(), 3u * 1024);
}

// ffmpeg's decoding of an ADTS (or LOAS) stream held in memory (two channels).
std::vector<int16_t> ffmpeg_decode(const std::vector<uint8_t>& file, bool loas = false) {
  char path[] = "/tmp/sbr_stream_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  bool written = write(fd, file.data(), file.size()) == (ssize_t)file.size();
  close(fd);
  std::vector<int16_t> pcm = written ? aactest::reference(path, loas) : std::vector<int16_t>{};
  unlink(path);
  return pcm;
}

std::vector<double> low_pass(const std::vector<int16_t>& x, double cutoff) {
  const int taps = 255, mid = taps / 2;
  std::vector<double> h(taps);
  for (int i = 0; i < taps; i++) {
    double t = i - mid;
    double sinc = t == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
    h[(size_t)i] = sinc * (0.54 - 0.46 * std::cos(2 * M_PI * i / (taps - 1)));
  }
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = (size_t)mid; n + (size_t)mid < x.size(); n++) {
    double acc = 0;
    for (int i = 0; i < taps; i++) acc += h[(size_t)i] * x[n + (size_t)i - (size_t)mid];
    y[n] = acc;
  }
  return y;
}

// A channel-pair payload: both channels FIXFIX with one envelope, coupled
// or not.
std::vector<uint8_t> pair_payload(const sbr_header& h, bool coupled, int32_t core_rate) {
  sbr_freq_tables t{};
  EXPECT_EQ(sbr_build_freq_tables(&h, &t, sbr_rate_index(2 * core_rate)), 0);
  frame_spec f;
  f.header = h;
  f.pair = true;
  f.coupling = coupled;
  f.frame_class = 0;
  f.grid_fields = {0, 2, 1, 1};
  for (int c = 0; c < 2; c++) {
    channel_spec& ch = f.ch[c];
    ch.env.push_back(std::vector<int32_t>((size_t)t.N_high, coupled && c == 1 ? 24 : 20));
    ch.df_env = {0};
    ch.noise.push_back(std::vector<int32_t>((size_t)t.N_Q, coupled && c == 1 ? 12 : 5));
    ch.df_noise = {0};
    ch.invf.assign((size_t)t.N_Q, 1);
  }
  return write_payload(f);
}

// Each channel below the crossover (after a low-pass at 0.8 x crossover)
// against ffmpeg's two-channel output, at the same delay: 40 dB or better.
void expect_low_band(const std::vector<int16_t>& all, const aactest::decoded& got, int32_t crossover,
                     const char* name) {
  const double cutoff = 0.8 * crossover / got.rate;
  for (int ch = 0; ch < got.channels; ch++) {
    std::vector<int16_t> ref, ours;
    for (size_t i = (size_t)ch; i < all.size(); i += 2) ref.push_back(all[i]);
    for (size_t i = (size_t)ch; i < got.pcm.size(); i += (size_t)got.channels) ours.push_back(got.pcm[i]);
    ASSERT_GT(ref.size(), 20000u);
    std::vector<double> a = low_pass(ref, cutoff), b = low_pass(ours, cutoff);
    double sig = 0, err = 0;
    for (size_t i = 8192; i < a.size() - 1024 && i < b.size(); i++) {
      sig += a[i] * a[i];
      err += (a[i] - b[i]) * (a[i] - b[i]);
    }
    double snr = 10 * std::log10(sig / (err + 1e-9));
    printf("%s channel %d: SNR below the crossover %.1f dB\n", name, ch, snr);
    EXPECT_GE(snr, 40.0) << name << " " << ch;
  }
}

struct low_band_case {
  const char* core;
  int32_t rate;  // output
  int channels;
  int pair_mode;      // 0 single channel, 1 pair, 2 coupled pair
  int32_t crossover;  // Hz, from k_x of the header
};

class SbrLowBand : public ::testing::TestWithParam<low_band_case> {};

TEST_P(SbrLowBand, MatchesFfmpegBelowTheCrossover) {
  const low_band_case& c = GetParam();
  std::vector<uint8_t> core = aactest::read_file(aactest::fixture(c.core));
  ASSERT_FALSE(core.empty());
  std::vector<uint8_t> sbr = c.pair_mode == 0 ? payload(test_header(), 20)
                                              : pair_payload(test_header(), c.pair_mode == 2, c.rate / 2);
  std::vector<uint8_t> file = with_sbr(core, sbr);
  ASSERT_GT(file.size(), core.size());
  // ffmpeg's decoder gives mono HE-AAC as two equal channels (it allows
  // for parametric stereo arriving later): the left one is the reference.
  std::vector<int16_t> all = ffmpeg_decode(file);
  aactest::decoded got = aactest::decode_adts(file);
  EXPECT_EQ(got.errors, 0);
  EXPECT_EQ(got.rate, c.rate);
  ASSERT_EQ(got.channels, c.channels);
  expect_low_band(all, got, c.crossover, c.core);
}

// header(5, 9): k_x 14 at 44.1 kHz (4.8 kHz), 13 at 48 kHz (4.9 kHz).
INSTANTIATE_TEST_SUITE_P(Cores, SbrLowBand,
                         ::testing::Values(low_band_case{"s22k_mono.adts", 44100, 1, 0, 4823},
                                           low_band_case{"s24k_stereo.adts", 48000, 2, 1, 4875},
                                           low_band_case{"s24k_stereo.adts", 48000, 2, 2, 4875}));

// Energy of each high-resolution SBR band over the whole signal (after the
// first second), from the power spectra of Hann-windowed 2048-sample blocks.
void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / (double)len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> v = 1;
      for (size_t k = 0; k < len / 2; k++, v *= w) {
        std::complex<double> x = a[i + k], y = a[i + k + len / 2] * v;
        a[i + k] = x + y;
        a[i + k + len / 2] = x - y;
      }
    }
  }
}

std::vector<double> band_energies(const std::vector<int16_t>& x, int32_t rate, const std::vector<int32_t>& edges_hz,
                                  size_t from = 0) {
  const size_t n = 2048;
  std::vector<double> e(edges_hz.size() - 1, 0.0);
  for (size_t at = from ? from : (size_t)rate; at + n <= x.size(); at += n / 2) {
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; i++) a[i] = x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * (double)i / n));
    fft(a);
    for (size_t b = 0; b + 1 < edges_hz.size(); b++) {
      size_t lo = (size_t)((double)edges_hz[b] * n / rate), hi = (size_t)((double)edges_hz[b + 1] * n / rate);
      for (size_t k = lo; k < hi && k < n / 2; k++) e[b] += std::norm(a[k]);
    }
  }
  return e;
}

struct high_band_case {
  const char* name;
  const char* core;
  int32_t rate;  // output
  int channels;
  bool pair, coupled;
  int frame_class;
  std::vector<uint32_t> grid_fields;
  std::vector<int> freq_res;  // per envelope; empty: FIXFIX
  int invf;
  bool harmonics;
  int interpol_freq, smoothing_mode, limiter_gains;
};

// Envelope values falling with frequency, so that each band's level is its
// own; coupled pairs carry a balance of 12 (equal levels) in channel 1.
std::vector<uint8_t> high_band_payload(const high_band_case& c, const sbr_header& h, const sbr_freq_tables& t) {
  frame_spec f;
  f.header = h;
  f.pair = c.pair;
  f.coupling = c.coupled;
  f.frame_class = c.frame_class;
  f.grid_fields = c.grid_fields;
  f.freq_res = c.freq_res;
  const size_t envs = c.frame_class == 0 ? (size_t)1 << c.grid_fields[0] : c.freq_res.size();
  const bool fixfix_one = c.frame_class == 0 && envs == 1;
  const int step = fixfix_one || !h.bs_amp_res ? 2 : 1;  // 1.5 dB units need twice the values
  for (int ch = 0; ch < (c.pair ? 2 : 1); ch++) {
    channel_spec& cs = f.ch[ch];
    for (size_t l = 0; l < envs; l++) {
      const int res = c.frame_class == 0 ? (int)c.grid_fields[2] : c.freq_res[l];
      const int32_t n = res ? t.N_high : t.N_low;
      std::vector<int32_t> v((size_t)n);
      for (int32_t k = 0; k < n; k++)
        v[(size_t)k] = c.coupled && ch == 1 ? 12 * step : step * (13 - (int32_t)(k * 4 / n) + (int32_t)(l % 2));
      cs.env.push_back(v);
      cs.df_env.push_back(0);
    }
    const size_t floors = envs > 1 ? 2 : 1;
    for (size_t l = 0; l < floors; l++) {
      cs.noise.push_back(std::vector<int32_t>((size_t)t.N_Q, c.coupled && ch == 1 ? 12 : 6 + (int)l * 2));
      cs.df_noise.push_back(0);
    }
    cs.invf.assign((size_t)t.N_Q, c.invf);
    if (c.harmonics) {
      cs.harmonics.assign((size_t)t.N_high, 0);
      cs.harmonics[(size_t)t.N_high / 2] = 1;
    }
  }
  return write_payload(f);
}

// Each high-resolution SBR band's energy against ffmpeg's two-channel
// output: within 1.5 dB; the full-band SNR is reported beside it.
void expect_band_energies(const std::vector<int16_t>& all, const aactest::decoded& got, const sbr_freq_tables& t,
                          const char* name) {
  const int32_t rate = got.rate;
  std::vector<int32_t> edges;
  for (int32_t i = 0; i <= t.N_high; i++) edges.push_back(t.f_high[i] * rate / 128);
  for (int ch = 0; ch < got.channels; ch++) {
    std::vector<int16_t> ref, ours;
    for (size_t i = (size_t)ch; i < all.size(); i += 2) ref.push_back(all[i]);
    for (size_t i = (size_t)ch; i < got.pcm.size(); i += (size_t)got.channels) ours.push_back(got.pcm[i]);
    std::vector<double> a = band_energies(ref, rate, edges), b = band_energies(ours, rate, edges);
    double worst = 0;
    for (size_t k = 0; k < a.size(); k++) {
      const double db = 10 * std::log10((b[k] + 1) / (a[k] + 1));
      worst = std::max(worst, std::fabs(db));
      EXPECT_LE(std::fabs(db), 1.5) << name << " channel " << ch << " band " << k;
    }
    double sig = 0, err = 0;
    for (size_t i = (size_t)rate; i < ref.size() && i < ours.size(); i++) {
      sig += (double)ref[i] * ref[i];
      err += ((double)ref[i] - ours[i]) * ((double)ref[i] - ours[i]);
    }
    printf("%s channel %d: largest band energy difference %.2f dB over %zu bands; full-band SNR %.1f dB\n", name, ch,
           worst, a.size(), 10 * std::log10(sig / (err + 1e-9)));
  }
}

class SbrHighBand : public ::testing::TestWithParam<high_band_case> {};

TEST_P(SbrHighBand, EachBandsEnergyMatchesFfmpeg) {
  const high_band_case& c = GetParam();
  sbr_header h = test_header();
  h.bs_amp_res = 1;
  h.bs_interpol_freq = (uint8_t)c.interpol_freq;
  h.bs_smoothing_mode = (uint8_t)c.smoothing_mode;
  h.bs_limiter_gains = (uint8_t)c.limiter_gains;
  sbr_freq_tables t{};
  ASSERT_EQ(sbr_build_freq_tables(&h, &t, sbr_rate_index(c.rate)), 0);
  std::vector<uint8_t> core = aactest::read_file(aactest::fixture(c.core));
  ASSERT_FALSE(core.empty());
  std::vector<uint8_t> file = with_sbr(core, high_band_payload(c, h, t));
  std::vector<int16_t> all = ffmpeg_decode(file);
  ASSERT_FALSE(all.empty());
  aactest::decoded got = aactest::decode_adts(file);
  EXPECT_EQ(got.errors, 0);
  ASSERT_EQ(got.rate, c.rate);
  ASSERT_EQ(got.channels, c.channels);
  expect_band_energies(all, got, t, c.name);
}

// Grids: FIXFIX (2 bits envelopes as a power of two, 1 bit resolution);
// FIXVAR (trailing border 16 + 0, one relative border 4 slots before it,
// pointer 2 bits); VARFIX (leading border 0, one relative border after 4
// slots, pointer 2 bits); VARVAR (both outer borders 0, one relative border
// from each side, pointer 2 bits).
INSTANTIATE_TEST_SUITE_P(
    Streams, SbrHighBand,
    ::testing::Values(
        high_band_case{"mono_fixfix", "s22k_mono.adts", 44100, 1, false, false, 0, {0, 2, 1, 1}, {}, 1, false, 1, 1, 2},
        high_band_case{
            "mono_fixfix2_smooth", "s22k_mono.adts", 44100, 1, false, false, 0, {1, 2, 1, 1}, {}, 2, false, 0, 0, 1},
        high_band_case{"mono_fixvar",
                       "s22k_mono.adts",
                       44100,
                       1,
                       false,
                       false,
                       1,
                       {0, 2, 1, 2, 1, 2, 1, 2},
                       {1, 0},
                       3,
                       true,
                       1,
                       0,
                       2},
        high_band_case{"mono_varfix",
                       "s22k_mono.adts",
                       44100,
                       1,
                       false,
                       false,
                       2,
                       {0, 2, 1, 2, 1, 2, 2, 2},
                       {1, 1},
                       1,
                       false,
                       1,
                       1,
                       0},
        high_band_case{"mono_varvar",
                       "s22k_mono.adts",
                       44100,
                       1,
                       false,
                       false,
                       3,
                       {0, 2, 0, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2},
                       {1, 0, 1},
                       0,
                       true,
                       0,
                       0,
                       3},
        high_band_case{
            "stereo_pair", "s24k_stereo.adts", 48000, 2, true, false, 0, {0, 2, 1, 1}, {}, 1, false, 1, 1, 2},
        high_band_case{
            "stereo_coupled", "s24k_stereo.adts", 48000, 2, true, true, 0, {1, 2, 1, 1}, {}, 2, true, 1, 0, 2}));

// Parametric stereo on ffmpeg's mono core: one SBR payload with PS data in
// every frame. ffmpeg's decoder (which decodes PS) is the reference for
// each parameter bin's left/right level ratio.
struct ps_case {
  const char* name;
  int iid_mode, icc_mode;
  int frame_class, num_env_idx;
  std::vector<int> borders;
  std::vector<int> dt;  // per envelope: time-coded (same values as the envelope before)
  int icc_kind = 0;     // ICC values 0..3, all 0 (no decorrelated part) or 4..7 (strong decorrelation)
};

constexpr int kParBands[3] = {10, 20, 34};

// IID values that differ from bin to bin (fine ones three times as large)
// and ICC values 0..3 (`icc_kind` 1: all 0; 2: 4..7). 34-band rows spread 10-band values,
// constant over each pair of 20-band bins, so that the mapping onto 20 bands
// (this decoder) and the native 34-band processing (ffmpeg) meet the same
// value in every bin.
int ps_base(int k, bool icc, int icc_kind) {
  return icc ? (icc_kind == 1 ? 0 : (k * 3) % 4 + (icc_kind == 2 ? 4 : 0)) : (k * 3) % 7 - 3;
}
std::vector<int> ps_row(int mode, bool icc, int icc_kind, bool paired = false) {
  const bool none = icc && icc_kind == 1;
  const int n = kParBands[mode % 3];
  const int scale = !icc && mode > 2 ? 3 : 1;
  std::vector<int> v((size_t)n);
  for (int k = 0; k < n; k++) {
    int b10 = n == 10 ? k : n == 20 ? (icc || paired ? k / 2 : -1) : -2;
    if (b10 == -1)
      v[(size_t)k] = none ? 0 : scale * ((k * 5) % 9 - 4);  // 20 bands: each bin its own
    else if (b10 == -2)
      v[(size_t)k] = scale * ps_base(ZL_psMap20To34[9 * k] / 2, icc, icc_kind);
    else
      v[(size_t)k] = scale * ps_base(b10, icc, icc_kind);
  }
  return v;
}

// `as20`: the same parameters at 20 bands, as a 34-band row maps onto them.
std::vector<uint8_t> ps_payload(const ps_case& c, const sbr_header& h, const sbr_freq_tables& t, bool as20 = false) {
  frame_spec f;
  f.header = h;
  f.grid_fields = {0, 2, 1, 1};
  channel_spec& ch = f.ch[0];
  ch.env.push_back(std::vector<int32_t>((size_t)t.N_high, 20));
  ch.df_env = {0};
  ch.noise.push_back(std::vector<int32_t>((size_t)t.N_Q, 5));
  ch.df_noise = {0};
  ch.invf.assign((size_t)t.N_Q, 1);
  f.with_ps = true;
  ps_spec& p = f.ps;
  p.iid_mode = as20 ? c.iid_mode - 1 : c.iid_mode;
  p.icc_mode = as20 ? c.icc_mode - 1 : c.icc_mode;
  p.frame_class = c.frame_class;
  p.num_env_idx = c.num_env_idx;
  p.borders = c.borders;
  const size_t envs = c.dt.size();
  for (size_t e = 0; e < envs; e++) {
    p.iid.push_back(ps_row(p.iid_mode, false, 0, as20));
    p.icc.push_back(ps_row(p.icc_mode, true, c.icc_kind, as20));
  }
  p.iid_dt = p.icc_dt = c.dt;
  return write_payload(f);
}

// Each parameter bin's left/right level ratio against ffmpeg's output.
void expect_ps_ratios(const std::vector<int16_t>& ref, const aactest::decoded& got, const sbr_freq_tables& t,
                      const char* name) {
  // Bin edges in Hz: the hybrid sub-bands of QMF bands 0..2 (a quarter and
  // a half of a QMF band), then groups of QMF bands up to k_x + M.
  const double qmf = 44100.0 / 128;
  std::vector<double> lo = {0, 0.25, 0.5, 0.75, 1, 1.5, 2, 2.5}, hi = {0.25, 0.5, 0.75, 1, 1.5, 2, 2.5, 3};
  const int borders[13] = {3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35, 64};
  const int usb = t.k_x + t.M;
  for (int i = 0; i + 1 < 13 && borders[i] < usb; i++) {
    lo.push_back(borders[i]);
    hi.push_back(std::min(borders[i + 1], usb));
  }
  // Energies over the middle half of each bin, away from its neighbours.
  std::vector<std::vector<double>> e[2][2];  // [ours/ref][channel]
  for (int who = 0; who < 2; who++)
    for (int ch = 0; ch < 2; ch++) {
      const std::vector<int16_t>& all = who ? ref : got.pcm;
      std::vector<int16_t> x;
      for (size_t i = (size_t)ch; i < all.size(); i += 2) x.push_back(all[i]);
      std::vector<int32_t> ed;  // the bins' middles, with the gaps between them as bands of their own
      for (size_t b = 0; b < lo.size(); b++) {
        const double w = hi[b] - lo[b];
        ed.push_back((int32_t)((lo[b] + w / 4) * qmf));
        ed.push_back((int32_t)((hi[b] - w / 4) * qmf));
      }
      std::vector<double> all_bands = band_energies(x, 44100, ed, 8192), per;
      for (size_t b = 0; b < lo.size(); b++) per.push_back(all_bands[2 * b]);
      e[who][ch].push_back(per);
    }
  double worst = 0, top = 0;
  for (size_t b = 0; b < lo.size(); b++) top = std::max(top, e[1][0][0][b] + e[1][1][0][b]);
  int compared = 0;
  for (size_t b = 0; b < lo.size(); b++) {
    const double lr_ref = e[1][0][0][b], rr_ref = e[1][1][0][b];
    if (lr_ref + rr_ref < top * 1e-6) continue;  // no signal to judge in this bin
    const double ref_db = 10 * std::log10((lr_ref + 1) / (rr_ref + 1));
    const double our_db = 10 * std::log10((e[0][0][0][b] + 1) / (e[0][1][0][b] + 1));
    worst = std::max(worst, std::fabs(our_db - ref_db));
    compared++;
    // The same fixed-point choices as ffmpeg's float decoder leave under
    // 0.1 dB; a wrong angle, gain or phase moves whole bins by decibels.
    EXPECT_LE(std::fabs(our_db - ref_db), 0.3)
        << name << " bin " << b << ": ffmpeg " << ref_db << " dB, ours " << our_db << " dB";
  }
  printf("%s: %d bins, largest left/right ratio difference to ffmpeg %.2f dB\n", name, compared, worst);
  EXPECT_GE(compared, 12);
}

class PsStereo : public ::testing::TestWithParam<ps_case> {};

TEST_P(PsStereo, EachBinsLevelRatioMatchesFfmpeg) {
  const ps_case& c = GetParam();
  const sbr_header h = test_header();
  sbr_freq_tables t{};
  ASSERT_EQ(sbr_build_freq_tables(&h, &t, sbr_rate_index(44100)), 0);
  std::vector<uint8_t> core = aactest::read_file(aactest::fixture("s22k_mono.adts"));
  ASSERT_FALSE(core.empty());
  std::vector<uint8_t> file = with_sbr(core, ps_payload(c, h, t));
  // 34-band parameters are processed at 20 bands: the reference decodes the
  // same parameters sent at 20 bands.
  const bool is34 = c.iid_mode % 3 == 2;
  std::vector<int16_t> ref = ffmpeg_decode(is34 ? with_sbr(core, ps_payload(c, h, t, true)) : file);
  ASSERT_FALSE(ref.empty());
  aactest::decoded got = aactest::decode_adts(file);
  EXPECT_EQ(got.errors, 0);
  ASSERT_EQ(got.rate, 44100);
  ASSERT_EQ(got.channels, 2);
  expect_ps_ratios(ref, got, t, c.name);
}

// Modes 0..2: 10, 20, 34 bands coarse; 3..5 the same fine. Class 1 borders
// are envelope ends in QMF slots; a last border below 32 adds an envelope.
INSTANTIATE_TEST_SUITE_P(
    Modes, PsStereo,
    ::testing::Values(ps_case{"fixed_20_coarse", 1, 1, 0, 1, {}, {0}}, ps_case{"fixed_10_coarse", 0, 0, 0, 1, {}, {0}},
                      ps_case{"fixed_34_coarse", 2, 2, 0, 1, {}, {0}}, ps_case{"fixed_20_fine", 4, 1, 0, 1, {}, {0}},
                      ps_case{"fixed_10_fine_4env_time", 3, 0, 0, 3, {}, {0, 1, 1, 1}},
                      ps_case{"var_34_fine_2env_time", 5, 2, 1, 1, {12, 32}, {0, 1}},
                      ps_case{"var_20_last_border_20", 1, 1, 1, 0, {20}, {0}},
                      ps_case{"fixed_20_no_decorrelation", 1, 1, 0, 1, {}, {0}, 1},
                      ps_case{"fixed_20_strong_decorrelation", 1, 1, 0, 1, {}, {0}, 2},
                      ps_case{"fixed_10_fine_strong_decorrelation_time", 3, 0, 0, 2, {}, {0, 1}, 2},
                      ps_case{"var_34_strong_decorrelation", 2, 2, 1, 2, {9, 20, 32}, {0, 0, 1}, 2}),
    [](const ::testing::TestParamInfo<ps_case>& i) { return std::string(i.param.name); });

// The same writer's streams carried in LOAS/LATM: each ADTS frame's raw
// data block becomes one AudioMuxElement. The first carries the
// StreamMuxConfig (version 0, one program, one layer, byte-sized
// payloads), the others use the same mux. Its AudioSpecificConfig either
// signals SBR (object type 5 or 29, extension rate twice the core rate)
// or names the LC core alone, so SBR is found in the fill elements.
struct latm_asc {
  std::vector<uint8_t> bytes;  // padded to whole bytes, as the decoder's configuration
  int bits = 0;
};

latm_asc audio_specific_config(int object_type, int core_index, int channels) {
  bit_writer w;
  w.put((uint32_t)object_type, 5);
  w.put((uint32_t)core_index, 4);
  w.put((uint32_t)channels, 4);
  if (object_type != 2) {
    w.put((uint32_t)(core_index - 3), 4);  // twice the rate
    w.put(2, 5);                           // the LC core
  }
  w.put(0, 3);  // 1024-sample frames, no core coder, no extension flag
  return {w.bytes, (int)w.bits};
}

std::vector<uint8_t> as_loas(const std::vector<uint8_t>& adts, const latm_asc& asc) {
  std::vector<uint8_t> out;
  for (size_t p = 0; p + 7 <= adts.size();) {
    const size_t len = ((size_t)(adts[p + 3] & 3) << 11) | ((size_t)adts[p + 4] << 3) | (adts[p + 5] >> 5);
    if (len < 7 || p + len > adts.size()) break;
    bit_writer e;
    const bool first = p == 0;
    e.put(first ? 0 : 1, 1);  // useSameStreamMux
    if (first) {
      e.put(0, 1);  // audioMuxVersion
      e.put(1, 1);  // allStreamsSameTimeFraming
      e.put(0, 6);  // numSubFrames
      e.put(0, 4);  // numProgram
      e.put(0, 3);  // numLayer
      for (int i = 0; i < asc.bits; i++) e.put((asc.bytes[(size_t)i / 8] >> (7 - i % 8)) & 1, 1);
      e.put(0, 3);     // frameLengthType: byte lengths
      e.put(0xFF, 8);  // latmBufferFullness
      e.put(0, 1);     // otherDataPresent
      e.put(0, 1);     // crcCheckPresent
    }
    size_t n = len - 7;
    for (size_t left = n;; left -= 255) {
      e.put(left >= 255 ? 255 : (uint32_t)left, 8);
      if (left < 255) break;
    }
    for (size_t i = 0; i < n; i++) e.put(adts[p + 7 + i], 8);
    e.align();
    out.push_back(0x56);
    out.push_back((uint8_t)(0xE0 | (e.bytes.size() >> 8)));
    out.push_back((uint8_t)e.bytes.size());
    out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    p += len;
  }
  return out;
}

struct latm_case {
  const char* name;
  bool ps;          // the PS stream on the mono core, else the stereo SBR pair
  int object_type;  // of the configuration: 2 (SBR found in the stream), 5 or 29
};

class SbrLatm : public ::testing::TestWithParam<latm_case> {};

TEST_P(SbrLatm, MatchesFfmpegOnTheSameStream) {
  const latm_case& c = GetParam();
  const int32_t rate = c.ps ? 44100 : 48000;
  const high_band_case pair{"", "s24k_stereo.adts", 48000, 2, true, false, 0, {0, 2, 1, 1}, {}, 1, false, 1, 1, 2};
  const ps_case ps{"", 1, 1, 0, 1, {}, {0}};
  sbr_header h = test_header();
  sbr_freq_tables t{};
  ASSERT_EQ(sbr_build_freq_tables(&h, &t, sbr_rate_index(rate)), 0);
  std::vector<uint8_t> core = aactest::read_file(aactest::fixture(c.ps ? "s22k_mono.adts" : pair.core));
  ASSERT_FALSE(core.empty());
  const latm_asc asc = audio_specific_config(c.object_type, c.ps ? 7 : 6, c.ps ? 1 : 2);
  const std::vector<uint8_t> loas =
      as_loas(with_sbr(core, c.ps ? ps_payload(ps, h, t) : high_band_payload(pair, h, t)), asc);
  const std::vector<int16_t> ref = ffmpeg_decode(loas, true);
  ASSERT_FALSE(ref.empty());
  aactest::decoder_setup s;
  s.config = asc.bytes.data();
  s.config_len = (int32_t)asc.bytes.size();
  aactest::decoded got = aactest::decode_parsed(loas, s);
  // A configuration that signals SBR announces the doubled rate and frame
  // at creation; an LC one (no implicit-SBR flag here) the core's.
  const bool signalled = c.object_type != 2;
  EXPECT_EQ(got.created_rate, signalled ? rate : rate / 2);
  EXPECT_EQ(got.created_samples, signalled ? 2048 : 1024);
  EXPECT_EQ(got.errors, 0);
  ASSERT_EQ(got.rate, rate);
  ASSERT_EQ(got.channels, 2);
  EXPECT_EQ(got.pcm.size(), ref.size());
  if (c.ps) {
    expect_ps_ratios(ref, got, t, c.name);
  } else {
    expect_low_band(ref, got, t.f_high[0] * rate / 128, c.name);
    expect_band_energies(ref, got, t, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Signalling, SbrLatm,
                         ::testing::Values(latm_case{"stereo_explicit", false, 5},
                                           latm_case{"stereo_implicit", false, 2},
                                           latm_case{"ps_explicit_sbr", true, 5}, latm_case{"ps_explicit_ps", true, 29},
                                           latm_case{"ps_implicit", true, 2}),
                         [](const ::testing::TestParamInfo<latm_case>& i) { return std::string(i.param.name); });

}  // namespace
