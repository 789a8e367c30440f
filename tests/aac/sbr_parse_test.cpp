// SBR band tables and the parse of SBR payloads made by the test writer:
// known tables, the table limits, envelope/noise values and their
// dequantisation, coupled pairs, and the refusal of out-of-range data.
#include <gtest/gtest.h>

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
      {4, 5, 9, 0, 0, {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
                       34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 47}},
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

}  // namespace
