// Parametric-stereo parse and parameter decoding on ps_data written by the
// test writer: modes, fine and coarse trees, frame classes, time
// differences across frames, held parameters and reserved modes.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "media/audio/aac/aac_dec_internal.h"
#include "media/audio/aac/ps.h"
#include "tests/aac/sbr_writer.h"

using namespace sbrtest;

namespace {

// Parses `p` (as ps_data) into `out` and decodes it for a 32-slot frame;
// the bits the parse reported.
int32_t parse(const ps_spec& p, ps_params* out) {
  bit_writer w;
  put_ps(w, p);
  const int32_t bits = w.bits;
  w.align();
  aac_bits b;
  aac_bits_init(&b, w.bytes.data(), (int32_t)w.bytes.size(), 0);
  const int32_t used = ps_parse(out, &b, (int32_t)w.bytes.size() * 8);
  EXPECT_FALSE(aac_bits_overrun(&b));
  ps_decode_params(out, 32);
  return used == bits ? used : -used;
}

std::vector<int> row(int n, int lo, int hi, int seed) {
  std::vector<int> v((size_t)n);
  for (int k = 0; k < n; k++) v[(size_t)k] = lo + (k * 7 + seed) % (hi - lo + 1);
  return v;
}

ps_spec one_envelope(int iid_mode, int icc_mode, int seed) {
  ps_spec p;
  p.iid_mode = iid_mode;
  p.icc_mode = icc_mode;
  const int ni = (int[]){10, 20, 34}[iid_mode % 3], nc = (int[]){10, 20, 34}[icc_mode % 3];
  const int lim = iid_mode > 2 ? 15 : 7;
  p.iid = {row(ni, -lim, lim, seed)};
  p.icc = {row(nc, 0, 7, seed)};
  p.iid_dt = p.icc_dt = {0};
  return p;
}

// The 20-band row a decoder makes of `v`.
std::vector<int> at20(const std::vector<int>& v) {
  std::vector<int> out(20);
  for (int k = 0; k < 20; k++) {
    if (v.size() == 10) {
      out[(size_t)k] = v[(size_t)k / 2];
    } else if (v.size() == 20) {
      out[(size_t)k] = v[(size_t)k];
    } else {
      const int8_t* m = &ZL_psMap34To20[9 * k];
      int sum = 0;
      for (int j = 0; j < 4; j++) sum += m[2 * j + 1] * v[(size_t)m[2 * j]];
      out[(size_t)k] = sum / m[8];
    }
  }
  return out;
}

void expect_rows(const ps_params& d, int e, const std::vector<int>& iid, const std::vector<int>& icc) {
  for (int k = 0; k < 20; k++) {
    EXPECT_EQ(d.env_iid[e][k], iid[(size_t)k]) << "envelope " << e << " IID bin " << k;
    EXPECT_EQ(d.env_icc[e][k], icc[(size_t)k]) << "envelope " << e << " ICC bin " << k;
  }
}

TEST(PsParse, EveryModeDecodesToItsTwentyBandRows) {
  // iid_mode 0..5 with icc_mode 0..5: 10, 20 and 34 bands, coarse and fine.
  for (int mode = 0; mode < 6; mode++) {
    ps_params d{};
    ps_spec p = one_envelope(mode, 5 - mode, mode);
    EXPECT_GT(parse(p, &d), 0) << mode;
    EXPECT_EQ(d.fine_iid, mode > 2 ? 1 : 0);
    EXPECT_EQ(d.iid_mode, mode % 3);
    EXPECT_EQ(d.icc_mode, (5 - mode) % 3);
    ASSERT_EQ(d.env_count, 1);
    EXPECT_EQ(d.env_border[1], 32);
    expect_rows(d, 0, at20(p.iid[0]), at20(p.icc[0]));
  }
}

TEST(PsParse, TreesHoldEveryDeltaOnce) {
  const struct {
    const uint16_t* tree;
    int nodes, range;
  } trees[] = {{aBookPsIidTimeDecode, 28, 14},     {aBookPsIidFreqDecode, 28, 14}, {aBookPsIidFineTimeDecode, 60, 30},
               {aBookPsIidFineFreqDecode, 60, 30}, {aBookPsIccTimeDecode, 14, 7},  {aBookPsIccFreqDecode, 14, 7}};
  for (const auto& t : trees) {
    std::multiset<int> leaves;
    for (int n = 0; n < t.nodes; n++)
      for (int child : {t.tree[n] >> 8, t.tree[n] & 0xFF}) {
        if (child & 0x80)
          leaves.insert(child - 0xC0);
        else
          EXPECT_LT(child, t.nodes);
      }
    ASSERT_EQ(leaves.size(), (size_t)t.nodes + 1);
    for (int v = -t.range; v <= t.range; v++) EXPECT_EQ(leaves.count(v), 1u) << v;
  }
}

TEST(PsParse, FramesCarryModesAndPreviousRows) {
  ps_params d{};
  // Frame 1: fine 20-band IID, 10-band ICC, two fixed envelopes, the second
  // time-coded against the first.
  ps_spec a;
  a.iid_mode = 4;
  a.icc_mode = 0;
  a.num_env_idx = 2;
  a.iid = {row(20, -15, 15, 1), row(20, -15, 15, 4)};
  a.icc = {row(10, 0, 7, 2), row(10, 0, 7, 5)};
  a.iid_dt = {0, 1};
  a.icc_dt = {0, 1};
  ASSERT_GT(parse(a, &d), 0);
  ASSERT_EQ(d.env_count, 2);
  EXPECT_EQ(d.env_border[1], 16);
  expect_rows(d, 1, a.iid[1], at20(a.icc[1]));

  // Frame 2: no header (the modes stay), one envelope time-coded against
  // the previous frame's last one.
  ps_spec b = a;
  b.header = false;
  b.num_env_idx = 1;
  b.iid = {row(20, -15, 15, 9)};
  b.icc = {row(10, 0, 7, 3)};
  b.iid_dt = b.icc_dt = {1};
  b.prev_iid = a.iid[1];
  b.prev_icc = a.icc[1];
  ASSERT_GT(parse(b, &d), 0);
  EXPECT_EQ(d.fine_iid, 1);
  ASSERT_EQ(d.env_count, 1);
  expect_rows(d, 0, b.iid[0], at20(b.icc[0]));

  // Frame 3 carries no PS data: the last rows hold over the whole frame.
  ps_decode_params(&d, 32);
  ASSERT_EQ(d.env_count, 1);
  EXPECT_EQ(d.env_border[1], 32);
  expect_rows(d, 0, b.iid[0], at20(b.icc[0]));

  // Frame 4: a reserved IID mode makes the element unusable; the rows hold.
  ps_spec r = one_envelope(1, 1, 0);
  r.iid_mode = 6;
  bit_writer w;
  put_ps(w, r);
  w.align();
  aac_bits bits;
  aac_bits_init(&bits, w.bytes.data(), (int32_t)w.bytes.size(), 0);
  EXPECT_EQ(ps_parse(&d, &bits, (int32_t)w.bytes.size() * 8), (int32_t)w.bytes.size() * 8);
  EXPECT_EQ(d.data_available, 0);
  ps_decode_params(&d, 32);
  expect_rows(d, 0, b.iid[0], at20(b.icc[0]));
}

TEST(PsParse, VariableBordersEndAtTheFrameAndRise) {
  struct border_case {
    std::vector<int> sent;
    std::vector<int> expect;  // decoded borders, 0 first and 32 last
  };
  const border_case cases[] = {
      {{20}, {0, 20, 32}},                      // a last border short of the end adds an envelope
      {{8, 32}, {0, 8, 32}},                    // ends at the frame end: nothing added
      {{10, 10, 10}, {0, 10, 11, 12, 32}},      // equal borders are pushed up by one slot
      {{31, 31, 31, 32}, {0, 29, 30, 31, 32}},  // and each later envelope keeps a slot
  };
  for (const border_case& c : cases) {
    ps_params d{};
    ps_spec p;
    p.frame_class = 1;
    p.num_env_idx = (int)c.sent.size() - 1;
    p.borders = c.sent;
    for (size_t e = 0; e < c.sent.size(); e++) {
      p.iid.push_back(row(20, -7, 7, (int)e));
      p.icc.push_back(row(20, 0, 7, (int)e));
      p.iid_dt.push_back(0);
      p.icc_dt.push_back(0);
    }
    ASSERT_GT(parse(p, &d), 0);
    ASSERT_EQ(d.env_count + 1, (int)c.expect.size()) << c.sent.size();
    for (size_t e = 0; e < c.expect.size(); e++) EXPECT_EQ(d.env_border[e], c.expect[e]) << e;
    // An added envelope repeats the last one sent.
    expect_rows(d, d.env_count - 1, p.iid.back(), p.icc.back());
  }
}

}  // namespace
