// The SBR stage inside the decoder, on hand-built ADTS frames: a silent
// single-channel core followed by a fill element with an SBR payload from
// the test writer. Good and refused payloads alike give a frame at twice
// the core rate; a refused one keeps the last good SBR state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "tests/aac/aac_test_util.h"
#include "tests/aac/sbr_writer.h"

using namespace sbrtest;

namespace {

// One ADTS frame (LC, 22.05 kHz, mono) holding a silent SCE, a fill
// element with `sbr` (when not empty) and the end element.
std::vector<uint8_t> adts_frame(const std::vector<uint8_t>& sbr) {
  bit_writer w;
  w.put(0, 3);  // SCE
  w.put(0, 4);
  w.put(100, 8);  // global gain
  w.put(0, 1);    // ics_info: reserved, long window, sine, max_sfb 0, no prediction
  w.put(0, 2);
  w.put(0, 1);
  w.put(0, 6);
  w.put(0, 1);
  w.put(0, 1);  // pulse
  w.put(0, 1);  // tns
  w.put(0, 1);  // gain control
  if (!sbr.empty()) {
    w.put(6, 3);  // FIL
    int n = (int)sbr.size();
    if (n >= 15) {
      w.put(15, 4);
      w.put((uint32_t)(n - 14), 8);
    } else {
      w.put((uint32_t)n, 4);
    }
    for (uint8_t b : sbr) w.put(b, 8);
  }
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

sbr_header good_header() {
  sbr_header h{};
  h.bs_amp_res = 1;
  h.bs_start_freq = 5;
  h.bs_stop_freq = 9;
  h.bs_freq_scale = 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = 2;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  h.bs_interpol_freq = 1;
  h.bs_smoothing_mode = 1;
  return h;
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
  std::vector<uint8_t> good = payload(good_header(), 20);
  std::vector<uint8_t> bad = payload(good_header(), 71);  // beyond the 1.5 dB range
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
  for (int16_t v : d.pcm) ASSERT_EQ(v, 0);  // silent core, no high band yet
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

// Adds a fill element with `sbr` in front of the end element of every
// frame of an ADTS file without CRC (the end element is the last set bit of
// a frame: only byte-alignment zeros follow it).
std::vector<uint8_t> with_sbr(const std::vector<uint8_t>& file, const std::vector<uint8_t>& sbr) {
  std::vector<uint8_t> out;
  size_t p = 0;
  while (p + 7 <= file.size()) {
    const uint8_t* h = &file[p];
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || !(h[1] & 1)) break;
    size_t len = ((size_t)(h[3] & 3) << 11) | ((size_t)h[4] << 3) | (h[5] >> 5);
    if (len < 7 || p + len > file.size()) break;
    int32_t last = -1;
    for (int32_t bit = (int32_t)(len - 7) * 8 - 1; bit >= 0; bit--)
      if ((h[7 + bit / 8] >> (7 - bit % 8)) & 1) {
        last = bit;
        break;
      }
    bit_writer w;
    for (int32_t bit = 0; bit < last - 2; bit++) w.put((h[7 + bit / 8] >> (7 - bit % 8)) & 1, 1);
    w.put(6, 3);
    int n = (int)sbr.size();
    if (n >= 15) {
      w.put(15, 4);
      w.put((uint32_t)(n - 14), 8);
    } else {
      w.put((uint32_t)n, 4);
    }
    for (uint8_t b : sbr) w.put(b, 8);
    w.put(7, 3);
    w.align();
    size_t nl = 7 + w.bytes.size();
    std::vector<uint8_t> hdr(h, h + 7);
    hdr[3] = (uint8_t)((hdr[3] & 0xFC) | (nl >> 11));
    hdr[4] = (uint8_t)(nl >> 3);
    hdr[5] = (uint8_t)((hdr[5] & 0x1F) | ((nl & 7) << 5));
    out.insert(out.end(), hdr.begin(), hdr.end());
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    p += len;
  }
  return out;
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

struct low_band_case {
  const char* core;
  int32_t rate;      // output
  int channels;
  int pair_mode;     // 0 single channel, 1 pair, 2 coupled pair
  int32_t crossover;  // Hz, from k_x of the header
};

class SbrLowBand : public ::testing::TestWithParam<low_band_case> {};

TEST_P(SbrLowBand, MatchesFfmpegBelowTheCrossover) {
  const low_band_case& c = GetParam();
  std::vector<uint8_t> core = aactest::read_file(aactest::fixture(c.core));
  ASSERT_FALSE(core.empty());
  std::vector<uint8_t> sbr =
      c.pair_mode == 0 ? payload(good_header(), 20) : pair_payload(good_header(), c.pair_mode == 2, c.rate / 2);
  std::vector<uint8_t> file = with_sbr(core, sbr);
  ASSERT_GT(file.size(), core.size());
  char path[] = "/tmp/sbr_stream_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
  close(fd);
  // ffmpeg's decoder gives mono HE-AAC as two equal channels (it allows
  // for parametric stereo arriving later): the left one is the reference.
  std::vector<int16_t> all = aactest::reference(path);
  unlink(path);
  aactest::decoded got = aactest::decode_adts(file);
  EXPECT_EQ(got.errors, 0);
  EXPECT_EQ(got.rate, c.rate);
  ASSERT_EQ(got.channels, c.channels);
  const double cutoff = 0.8 * c.crossover / c.rate;
  for (int ch = 0; ch < c.channels; ch++) {
    std::vector<int16_t> ref, ours;
    for (size_t i = (size_t)ch; i < all.size(); i += 2) ref.push_back(all[i]);
    for (size_t i = (size_t)ch; i < got.pcm.size(); i += (size_t)c.channels) ours.push_back(got.pcm[i]);
    ASSERT_GT(ref.size(), 20000u);
    std::vector<double> a = low_pass(ref, cutoff), b = low_pass(ours, cutoff);
    double sig = 0, err = 0;  // same delay as ffmpeg's decoder
    for (size_t i = 8192; i < a.size() - 1024 && i < b.size(); i++) {
      sig += a[i] * a[i];
      err += (a[i] - b[i]) * (a[i] - b[i]);
    }
    double snr = 10 * std::log10(sig / (err + 1e-9));
    printf("%s channel %d: SNR below the crossover %.1f dB\n", c.core, ch, snr);
    EXPECT_GE(snr, 40.0) << c.core << " " << ch;
  }
}

// header(5, 9): k_x 14 at 44.1 kHz (4.8 kHz), 13 at 48 kHz (4.9 kHz).
INSTANTIATE_TEST_SUITE_P(Cores, SbrLowBand,
                         ::testing::Values(low_band_case{"s22k_mono.adts", 44100, 1, 0, 4823},
                                           low_band_case{"s24k_stereo.adts", 48000, 2, 1, 4875},
                                           low_band_case{"s24k_stereo.adts", 48000, 2, 2, 4875}));

}  // namespace
