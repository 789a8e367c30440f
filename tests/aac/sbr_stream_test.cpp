// The SBR stage inside the decoder, on hand-built ADTS frames: a silent
// single-channel core followed by a fill element with an SBR payload from
// the test writer. Good and refused payloads alike give a frame at twice
// the core rate; a refused one keeps the last good SBR state.
#include <gtest/gtest.h>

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

}  // namespace
