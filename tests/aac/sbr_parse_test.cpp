// SBR band tables and the parse of SBR payloads made by the test writer:
// known tables, the table limits, envelope/noise values and their
// dequantisation, coupled pairs, and the refusal of out-of-range data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/aac/sbr_writer.h"

using namespace sbrtest;

namespace {

sbr_header header(int start, int stop, int freq_scale = 2, int alter = 1, int noise_bands = 2, int xover = 0) {
  sbr_header h{};
  h.bs_amp_res = 1;
  h.bs_start_freq = (uint8_t)start;
  h.bs_stop_freq = (uint8_t)stop;
  h.bs_xover_band = (uint8_t)xover;
  h.bs_freq_scale = (uint8_t)freq_scale;
  h.bs_alter_scale = (uint8_t)alter;
  h.bs_noise_bands = (uint8_t)noise_bands;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  h.bs_interpol_freq = 1;
  h.bs_smoothing_mode = 1;
  return h;
}

std::vector<int> master_of(const sbr_freq_tables& t) {
  return std::vector<int>(t.f_master, t.f_master + t.N_master + 1);
}

// ------------------------------------------------------------ band tables

TEST(SbrFreqTables, MasterTablesMatchTheFloatingPointConstruction) {
  // Expected tables from the standard's floating-point formulas.
  struct row {
    int rate_index, start, stop, freq_scale, alter;
    std::vector<int> master;
  } rows[] = {
      {4, 5, 9, 2, 1, {14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 30, 33, 36, 39, 43, 47}},
      {3, 5, 9, 3, 1, {13, 14, 15, 16, 18, 20, 22, 24, 26, 30, 34, 39, 45}},
      {4, 5, 9, 0, 0, {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30,
                       31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 47}},
  };
  for (const row& r : rows) {
    sbr_header h = header(r.start, r.stop, r.freq_scale, r.alter);
    sbr_freq_tables t{};
    ASSERT_EQ(sbr_build_freq_tables(&h, &t, r.rate_index), 0) << r.start;
    EXPECT_EQ(master_of(t), r.master) << r.start << " " << r.stop;
  }
}

TEST(SbrFreqTables, DerivedTablesAreConsistent) {
  for (int stop = 0; stop < 14; stop++)
    for (int start = 0; start < 16; start++) {
      sbr_header h = header(start, stop);
      sbr_freq_tables t{};
      if (sbr_build_freq_tables(&h, &t, 4) != 0) continue;
      EXPECT_EQ(t.k_x, t.f_high[0]);
      EXPECT_EQ(t.M, t.f_high[t.N_high] - t.k_x);
      EXPECT_EQ(t.f_low[0], t.f_high[0]);
      EXPECT_EQ(t.f_low[t.N_low], t.f_high[t.N_high]);
      EXPECT_EQ(t.f_noise[t.N_Q], t.f_low[t.N_low]);
      EXPECT_GE(t.N_Q, 1);
      EXPECT_LE(t.N_Q, 5);
      int covered = 0;
      for (int p = 0; p < t.num_patches; p++) covered += t.patch_bands[p];
      // A last patch narrower than 3 bands is dropped.
      EXPECT_LE(covered, t.M) << start << " " << stop;
      EXPECT_GE(covered, t.M - 2) << start << " " << stop;
      EXPECT_EQ(t.f_limiter[0], 0);
      EXPECT_LE(t.f_limiter[t.N_limiter], t.M);
      for (int i = 1; i <= t.N_limiter; i++) EXPECT_GT(t.f_limiter[i], t.f_limiter[i - 1]);
    }
}

TEST(SbrFreqTables, LimitsAndSpecialSettings) {
  sbr_freq_tables t{};
  // Spans beyond what the rate allows, and a stop band not above the start.
  sbr_header wide = header(0, 13);  // index 4: k0 8, k2 64, span 56
  EXPECT_EQ(sbr_build_freq_tables(&wide, &t, 4), -1);
  sbr_header s35 = header(3, 9, 2, 1);  // index 4: 12..47 = 35 is allowed
  EXPECT_EQ(sbr_build_freq_tables(&s35, &t, 4), 0);
  sbr_header s36 = header(2, 9, 2, 1);  // index 4: 11..47 = 36
  EXPECT_EQ(sbr_build_freq_tables(&s36, &t, 4), -1);
  sbr_header s33 = header(2, 9, 2, 1);  // index 3: 10..45 = 35 > 32
  EXPECT_EQ(sbr_build_freq_tables(&s33, &t, 3), -1);
  sbr_header none = header(15, 0);  // index 4: k0 32, k2 23
  EXPECT_EQ(sbr_build_freq_tables(&none, &t, 4), -1);
  // Zero-width geometric bands make the tables unusable.
  sbr_header zero = header(1, 8, 1, 0);
  EXPECT_EQ(sbr_build_freq_tables(&zero, &t, 4), -1);

  // Stop values 14 and 15: 2 k0 and 3 k0 (limited to 64).
  sbr_header twice = header(9, 14);  // index 6: k0 21 -> 42
  ASSERT_EQ(sbr_build_freq_tables(&twice, &t, 6), 0);
  EXPECT_EQ(t.f_master[t.N_master], 42);
  sbr_header thrice = header(9, 15);  // 63
  ASSERT_EQ(sbr_build_freq_tables(&thrice, &t, 6), 0);
  EXPECT_EQ(t.f_master[t.N_master], 63);
  sbr_header capped = header(15, 15);  // 3 x 32 -> 64
  ASSERT_EQ(sbr_build_freq_tables(&capped, &t, 6), 0);
  EXPECT_EQ(t.f_master[t.N_master], 64);

  sbr_header no_noise = header(5, 9, 2, 1, 0);
  ASSERT_EQ(sbr_build_freq_tables(&no_noise, &t, 4), 0);
  EXPECT_EQ(t.N_Q, 1);
  sbr_header one_limiter = header(5, 9);
  one_limiter.bs_limiter_bands = 0;
  ASSERT_EQ(sbr_build_freq_tables(&one_limiter, &t, 4), 0);
  EXPECT_EQ(t.N_limiter, 1);
  EXPECT_EQ(t.f_limiter[1], t.M);
  sbr_header xover_past_master = header(15, 6, 2, 1, 2, 3);  // N_master 2
  EXPECT_EQ(sbr_build_freq_tables(&xover_past_master, &t, 4), -1);
}

// ---------------------------------------------------------------- parse

// 22.05 kHz core, 44.1 kHz output; tables of header(5, 9).
struct parse_fixture {
  sbr_state s{};
  sbr_freq_tables t{};
  frame_spec f;
  std::vector<uint8_t> bytes;
  parse_fixture() {
    EXPECT_EQ(sbr_start(&s, 22050), 0);
    f.header = header(5, 9);
    EXPECT_EQ(sbr_build_freq_tables(&f.header, &t, 4), 0);
  }
  // FIXFIX with `envelopes` envelopes at high resolution, each band
  // `base + band % 5 + envelope`, frequency coded, and noise floors
  // `noise + band`.
  void fixfix(int envelopes, int base = 10, int noise = 4, int ch = 0) {
    f.frame_class = 0;
    f.grid_fields = {(uint32_t)(envelopes == 1 ? 0 : envelopes == 2 ? 1 : 2), 2, 1, 1};
    channel_spec& c = f.ch[ch];
    c = channel_spec{};
    for (int l = 0; l < envelopes; l++) {
      std::vector<int32_t> e;
      for (int k = 0; k < t.N_high; k++) e.push_back(base + k % 5 + l);
      c.env.push_back(e);
      c.df_env.push_back(0);
    }
    for (int l = 0; l < (envelopes > 1 ? 2 : 1); l++) {
      std::vector<int32_t> q;
      for (int k = 0; k < t.N_Q; k++) q.push_back(noise + k);
      c.noise.push_back(q);
      c.df_noise.push_back(0);
    }
    c.invf.assign((size_t)t.N_Q, 2);
  }
  int32_t parse(int element_id = 0) {
    bytes = write_payload(f);
    sbr_ext_record r{6, element_id, f.crc ? 14 : 13, (int32_t)bytes.size(), bytes.data()};
    return sbr_parse_element(&s, &r, 0);
  }
};

TEST(SbrParse, EnvelopesAndNoiseFloorsAreDecodedAndDequantised) {
  parse_fixture p;
  p.fixfix(2);
  // Envelope 1 and noise floor 1 coded in time against the first.
  p.f.ch[0].df_env[1] = 1;
  p.f.ch[0].env[1][3] -= 4;
  p.f.ch[0].df_noise[1] = 1;
  p.f.ch[0].noise[1][0] = 9;
  ASSERT_EQ(p.parse(), 0);
  const sbr_channel& c = p.s.chan[0];
  const sbr_grid& g = p.s.grid[0];
  EXPECT_EQ(g.L_E, 2);
  EXPECT_EQ(g.tE[0], 0);
  EXPECT_EQ(g.tE[1], 16);
  EXPECT_EQ(g.tE[2], 32);
  EXPECT_EQ(g.L_Q, 2);
  EXPECT_EQ(g.tQ[1], 16);
  EXPECT_EQ(p.s.header[0].count, 1);
  for (int l = 0; l < 2; l++) {
    int32_t m = 0;
    for (int k = 0; k < p.t.N_high; k++) {
      EXPECT_EQ(c.env[l][k], p.f.ch[0].env[l][k]) << l << " " << k;
      m = std::max(m, p.f.ch[0].env[l][k]);
    }
    EXPECT_EQ(p.s.elem.env_exp[0][l], m + 6);
    for (int k = 0; k < p.t.N_high; k++) EXPECT_EQ(p.s.elem.env_mant[0][l][k], (1 << 29) >> (m - p.f.ch[0].env[l][k]));
    for (int k = 0; k < p.t.N_Q; k++) {
      EXPECT_EQ(c.noise[l][k], p.f.ch[0].noise[l][k]);
      EXPECT_EQ(p.s.elem.noise[0][l][k], 1 << (30 - p.f.ch[0].noise[l][k]));
    }
  }
  EXPECT_EQ(c.invf[0], 2);

  // The next frame has no header and codes its first envelope in time
  // against the last envelope of this one.
  frame_spec next = p.f;
  next.with_header = false;
  p.fixfix(1, 12);
  p.f.with_header = false;
  p.f.ch[0].prev_env_last = next.ch[0].env[1];
  p.f.ch[0].df_env[0] = 1;
  ASSERT_EQ(p.parse(), 0);
  EXPECT_EQ(p.s.grid[0].amp_res, 0);  // FIXFIX with one envelope: 1.5 dB steps
  for (int k = 0; k < p.t.N_high; k++) EXPECT_EQ(p.s.chan[0].env[0][k], p.f.ch[0].env[0][k]);
}

TEST(SbrParse, AmplitudeResolutionOfOneEnvelopeDequantisesInHalfSteps) {
  parse_fixture p;
  p.fixfix(1, 20);
  ASSERT_EQ(p.parse(), 0);
  const std::vector<int32_t>& e = p.f.ch[0].env[0];
  int32_t m = *std::max_element(e.begin(), e.end()) / 2;
  EXPECT_EQ(p.s.elem.env_exp[0][0], m + 6);
  for (int k = 0; k < p.t.N_high; k++) {
    int32_t mant = (e[k] & 1) ? 759250125 : (1 << 29);
    EXPECT_EQ(p.s.elem.env_mant[0][0][k], mant >> (m - e[k] / 2)) << k;
  }
}

TEST(SbrParse, FrameClassesGiveTheirBorders) {
  struct row {
    int frame_class;
    std::vector<uint32_t> fields;
    int envelopes;
    std::vector<int> tE;  // QMF slots
    std::vector<int> tQ;
  } rows[] = {
      // FIXVAR: trailing border 16 + 2, one relative border of 2 x (1 + 1) slots, pointer 0
      {1, {2, 2, 1, 2, 1, 2, 0, 2}, 2, {0, 28, 36}, {0, 28, 36}},
      // VARFIX: leading border 2, two relative borders of 4 and 6, pointer 1
      {2, {2, 2, 2, 2, 1, 2, 2, 2, 1, 2}, 3, {4, 12, 24, 32}, {4, 24, 32}},
      // VARVAR: borders 1 and 16 + 1, one relative each (4 and 2), pointer 0
      {3, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 0, 2, 0, 2}, 3, {2, 10, 30, 34}, {2, 30, 34}},
  };
  for (const row& r : rows) {
    parse_fixture p;
    p.fixfix(r.envelopes);
    p.f.frame_class = r.frame_class;
    p.f.grid_fields = r.fields;
    p.f.freq_res.assign((size_t)r.envelopes, 1);
    ASSERT_EQ(p.parse(), 0) << r.frame_class;
    const sbr_grid& g = p.s.grid[0];
    ASSERT_EQ(g.L_E, r.envelopes);
    for (int l = 0; l <= r.envelopes; l++) EXPECT_EQ(g.tE[l], r.tE[(size_t)l]) << r.frame_class << " " << l;
    for (int l = 0; l <= g.L_Q; l++) EXPECT_EQ(g.tQ[l], r.tQ[(size_t)l]) << r.frame_class << " " << l;
  }
}

TEST(SbrParse, OutOfRangeAndMalformedPayloadsAreRefused) {
  enum fault { ENV_71, FIXFIX_8, VARVAR_6, NEGATIVE_BORDER, EXTRA_BYTE, CUT_BYTE, NOISE_31, POINTER };
  for (int fault = ENV_71; fault <= POINTER; fault++) {
    parse_fixture p;
    p.f.header.bs_amp_res = fault == ENV_71 ? 0 : 1;
    p.fixfix(2);
    switch (fault) {
      case ENV_71: p.f.ch[0].env[0][0] = 71; break;
      case FIXFIX_8: p.f.grid_fields = {3, 2, 1, 1}; break;
      case VARVAR_6:
        p.f.frame_class = 3;
        p.f.grid_fields = {0, 2, 0, 2, 3, 2, 2, 2};
        break;
      case NEGATIVE_BORDER:  // three backward borders of 8 slots from slot 16
        p.f.frame_class = 1;
        p.f.grid_fields = {0, 2, 3, 2, 3, 2, 3, 2, 3, 2, 0, 3};
        p.f.freq_res = {1, 1, 1, 1};
        break;
      case EXTRA_BYTE: p.f.extra_bytes = 1; break;
      case CUT_BYTE: p.f.cut_bytes = 1; break;
      case NOISE_31: p.f.ch[0].noise[0][0] = 31; break;
      case POINTER:  // a pointer two beyond the relative borders
        p.f.frame_class = 2;
        p.f.grid_fields = {0, 2, 0, 2, 3, 1};
        p.f.freq_res = {1};
        break;
    }
    EXPECT_EQ(p.parse(), SBR_ERR_PARSE) << fault;
    EXPECT_EQ(p.s.frame_ok, 0) << fault;
    if (fault == ENV_71) {
      EXPECT_EQ(p.s.chan[0].env[0][0], 70);
    }
    if (fault == NOISE_31) {
      EXPECT_EQ(p.s.chan[0].noise[0][0], 30);
    }
  }
}

TEST(SbrParse, CrcMismatchStaysUntilAFrequencyCodedFrame) {
  parse_fixture p;
  p.fixfix(2);
  p.f.crc = true;
  ASSERT_EQ(p.parse(), 0);
  std::vector<uint8_t> bad = write_payload(p.f);
  bad[3] ^= 0x10;
  sbr_ext_record r{6, 0, 14, (int32_t)bad.size(), bad.data()};
  EXPECT_EQ(sbr_parse_element(&p.s, &r, 0), SBR_ERR_PARSE);
  // A time-coded frame cannot recover on its own.
  frame_spec prev = p.f;
  p.f.crc = false;
  p.f.ch[0].df_env = {1, 1};
  p.f.ch[0].prev_env_last = prev.ch[0].env[1];
  EXPECT_EQ(p.parse(), SBR_ERR_PARSE);
  p.fixfix(2);
  EXPECT_EQ(p.parse(), 0);
}

TEST(SbrParse, UnusableHeaderKeepsTheLastGoodTables) {
  parse_fixture p;
  p.fixfix(2);
  ASSERT_EQ(p.parse(), 0);
  sbr_freq_tables before = p.s.freq[0];
  p.f.header = header(0, 13);  // span beyond the rate's limit
  EXPECT_EQ(p.parse(), SBR_ERR_PARSE);
  EXPECT_EQ(p.s.header[0].bs_start_freq, 5);
  EXPECT_EQ(p.s.freq[0].N_master, before.N_master);
  EXPECT_EQ(p.s.freq[0].k_x, before.k_x);
}

TEST(SbrParse, CoupledPairIsUncoupledWithClampedBalance) {
  parse_fixture p;
  p.f.pair = true;
  p.f.coupling = true;
  p.fixfix(1, 10, 4, 0);
  p.fixfix(1, 0, 4, 1);
  p.f.header.bs_amp_res = 1;
  // Balance values (doubled by the coding; 1.5 dB steps, so the index is
  // half the value): centre 24, 48, and one beyond the index range.
  std::vector<int32_t>& bal = p.f.ch[1].env[0];
  for (int k = 0; k < p.t.N_high; k++) bal[(size_t)k] = 24;
  bal[1] = 48;
  bal[2] = 60;
  for (auto& q : p.f.ch[1].noise[0]) q = 12;
  ASSERT_EQ(p.parse(1), 0);
  const sbr_element_data& e = p.s.elem;
  // FIXFIX with one envelope dequantises in half steps.
  const std::vector<int32_t>& v = p.f.ch[0].env[0];
  int32_t m = *std::max_element(v.begin(), v.end()) / 2;
  for (int k = 0; k < p.t.N_high; k++) {
    int32_t E = ((v[(size_t)k] & 1) ? 759250125 : (1 << 29)) >> (m - v[(size_t)k] / 2);
    double idx = std::min(bal[(size_t)k] / 2, 24);
    double t_left = 1.0 / (1.0 + std::pow(2.0, 12 - idx)), t_right = 1.0 / (1.0 + std::pow(2.0, idx - 12));
    EXPECT_NEAR(e.env_mant[0][0][k], 2 * E * t_left, 2.0) << k;
    EXPECT_NEAR(e.env_mant[1][0][k], 2 * E * t_right, 2.0) << k;
    EXPECT_EQ(e.env_exp[1][0], e.env_exp[0][0]);
  }
  for (int k = 0; k < p.t.N_Q; k++) {
    EXPECT_EQ(e.noise[0][0][k], e.noise[1][0][k]);  // centre balance: equal halves
  }
}

}  // namespace
