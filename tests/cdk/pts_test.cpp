/*
 * Drives the timestamp reorder table through its one entry point, cdk_pts_reorder, and checks what
 * comes back out by key. Reorder owns the table, its records and a request; its constructor issues
 * INIT, and insert and pop then reuse that request. Container, codec and mode choose how stamps
 * are rewritten on the way through. The cdk_vtime period, time and count are read without naming a
 * table, so they are state shared between tables, and tests that depend on them set them up first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media/core/cdk_pts.h"

namespace {

struct Reorder {
  cdk_pts_table_t table{};
  cdk_pts_sample_t storage[CDK_PTS_SLOTS]{};
  cdk_pts_request_t req{};

  Reorder(int32_t container, int32_t codec, int32_t mode = 0, int32_t frame_rate = 0) {
    req = {0, codec, mode, container, frame_rate};
    cdk_pts_reorder(CDK_PTS_INIT, &table, storage, &req);
  }
  // The request's rate is overwritten on each call, so the constructor's rate is gone after an
  // insert with the default 0. The tests expect the period derived from it to survive that.
  int32_t insert(int32_t key, int32_t ts, int32_t repeat = 0, int32_t frame_rate = 0) {
    // This sample dies on return, so the table has to copy it into its own records. The key is
    // stored in it too and is read back as carry3.
    cdk_pts_sample_t s{1, ts, 0, key, 0, repeat, 0};
    req.key = key;
    req.frame_rate = frame_rate;
    return cdk_pts_reorder(CDK_PTS_INSERT, &table, &s, &req);
  }
  cdk_pts_sample_t* pop(int32_t key) {
    // Starts as a non-null dummy, so a null result proves that the pop wrote it.
    cdk_pts_sample_t* out = reinterpret_cast<cdk_pts_sample_t*>(1);
    req.key = key;
    cdk_pts_reorder(CDK_PTS_POP, &table, &out, &req);
    return out;
  }
  int32_t pop_ts(int32_t key) {
    cdk_pts_sample_t* s = pop(key);
    EXPECT_NE(s, nullptr) << "key " << key;
    return s != nullptr ? s->timestamp : -1;
  }
};

}  // namespace

TEST(PtsReorder, PopByKeyCompactsInOrder) {
  Reorder r(2, 0);
  EXPECT_EQ(r.insert(5, 50), 1);
  EXPECT_EQ(r.insert(6, 60), 2);
  EXPECT_EQ(r.insert(7, 70), 3);
  cdk_pts_sample_t* out = r.pop(6);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->timestamp, 60);
  EXPECT_EQ(out->carry3, 6);
  EXPECT_EQ(r.table.held, 2);
  EXPECT_EQ(r.table.keys[0], 5);
  EXPECT_EQ(r.table.keys[1], 7);
  EXPECT_EQ(r.table.records[1]->timestamp, 70);
  EXPECT_EQ(r.pop(6), nullptr);

  // The record references stay a permutation of the caller's records.
  std::vector<bool> seen(CDK_PTS_SLOTS, false);
  for (cdk_pts_sample_t* p : r.table.records) {
    ptrdiff_t i = p - r.storage;
    ASSERT_TRUE(i >= 0 && i < CDK_PTS_SLOTS);
    EXPECT_FALSE(seen[i]);
    seen[i] = true;
  }
}

TEST(PtsReorder, OverflowEmptiesTheTable) {
  Reorder r(2, 0);
  // Inserts return the number held, 1 to 31. The next one finds the table full and drops
  // everything, its own sample included.
  for (int k = 0; k < 31; ++k) ASSERT_EQ(r.insert(k, k * 10), k + 1);
  EXPECT_EQ(r.insert(31, 310), -1);
  EXPECT_EQ(r.table.held, 0);
  EXPECT_EQ(r.pop(3), nullptr);
  EXPECT_EQ(r.insert(40, 400), 1);  // usable again
  EXPECT_EQ(r.pop_ts(40), 400);
}

TEST(PtsReorder, ProgramStreamStampsAdvanceByTheRepeatCount) {
  Reorder r(4, 2, 0, 30000);
  EXPECT_EQ(cdk_vtime_get_period(), 33);
  r.insert(1, 100, 2);
  // Both samples carry 100, but the second leaves one period later, at 100 + 33 = 133.
  r.insert(2, 100, 2);
  EXPECT_EQ(r.pop_ts(1), 100);
  EXPECT_EQ(r.pop_ts(2), 133);
  EXPECT_EQ(cdk_vtime_get(), 133);
  EXPECT_EQ(cdk_vtime_get_count(), 2);
  r.insert(3, 500);
  EXPECT_EQ(r.pop_ts(3), 500);  // a later stamp is kept

  cdk_pts_reorder(CDK_PTS_RESET, &r.table, nullptr, &r.req);
  EXPECT_EQ(cdk_vtime_get(), 0);
  EXPECT_EQ(r.table.held, 0);
}

TEST(PtsReorder, TransportStreamSmoothsShortJumps) {
  Reorder r(5, 0, 0, 30000);  // period 33 + 10
  r.insert(1, 1000, 2);
  EXPECT_EQ(r.pop_ts(1), 1000);
  // 1200 is 200 past the last stamp and is replaced by 1000 + 43 = 1043. The next stamp, 1600, is
  // 557 past that and is kept.
  r.insert(2, 1200, 2);
  EXPECT_EQ(r.pop_ts(2), 1043);
  r.insert(3, 1600, 2);
  EXPECT_EQ(r.pop_ts(3), 1600);
}

TEST(PtsReorder, RingModeGivesInputOrder) {
  Reorder r(2, 0, 1);
  // In ring mode an insert returns the slot index, from 0, not the number held.
  EXPECT_EQ(r.insert(0, 0), 0);
  EXPECT_EQ(r.insert(1, 80), 1);
  EXPECT_EQ(r.insert(2, 40), 2);
  EXPECT_EQ(r.pop(9), nullptr);  // an unknown key does not advance the ring
  EXPECT_EQ(r.pop_ts(0), 0);
  // Key 2 went in with 40 but gets 80, the second stamp inserted: a known key releases the oldest
  // entry, not its own.
  EXPECT_EQ(r.pop_ts(2), 80);
  EXPECT_EQ(r.pop_ts(1), 40);
}

TEST(PtsReorder, PackedFrameRates) {
  // 30000 / 1001 in the packed form.
  Reorder ps(4, 2);
  // The upper half holds the denominator less one, so 1000 means 1001 and 30000 * 1000 / 1001
  // gives 29970.
  const int32_t ntsc = 30000 | (1000 << 16);
  ps.insert(1, 0, 0, ntsc);
  EXPECT_EQ(ps.req.frame_rate, 29970);
  EXPECT_EQ(cdk_vtime_get_period(), 33);

  // A denominator that wraps to 0 and a numerator of 0 must not divide by
  // zero; the period stays as it was.
  ps.insert(2, 0, 0, static_cast<int32_t>(0xFFFF0000u | 25));
  EXPECT_EQ(cdk_vtime_get_period(), 33);
  ps.insert(3, 0, 0, 1 << 16);
  EXPECT_EQ(cdk_vtime_get_period(), 33);

  Reorder ts(5, 1);
  ts.insert(1, 0, 0, 25 | (0 << 16));
  EXPECT_EQ(ts.req.frame_rate, 25000);
  ts.insert(2, 0, 0, static_cast<int32_t>(0xFFFF0000u | 30));  // negative: left alone
  EXPECT_EQ(ts.req.frame_rate, static_cast<int32_t>(0xFFFF0000u | 30));
}

TEST(FrameTiming, PeriodsAndZeroRates) {
  struct Row {
    int32_t rate;
    int32_t period;
  };
  for (Row r : {Row{29970, 33}, Row{30000, 33}, Row{25000, 40}, Row{15000, 66}, Row{0, 0}, Row{-5, 0}}) {
    // Non-zero values first, so that the zeros below show that the init cleared them.
    cdk_vtime_set(99);
    cdk_vtime_set_count(3);
    cdk_vtime_init(r.rate);
    EXPECT_EQ(cdk_vtime_get_period(), r.period) << r.rate;
    EXPECT_EQ(cdk_vtime_get(), 0);
    EXPECT_EQ(cdk_vtime_get_count(), 0);
    // Has no expectation of its own; it must merely survive the rates 0 and -5.
    cdk_atime_init(r.rate);
  }
  // A table opened without a rate keeps working and stamps as it came.
  Reorder r(4, 2, 0, 0);
  r.insert(1, 10);
  EXPECT_EQ(r.pop_ts(1), 10);
}

TEST(PtsReorder, SecondaryTimesOfCodec6) {
  Reorder r(2, 6);
  auto insert = [&](int32_t key, int32_t kind, int32_t ts, int32_t secondary) {
    cdk_pts_sample_t s{kind, ts, secondary, 0, 0, 0, 0};
    r.req.key = key;
    cdk_pts_reorder(CDK_PTS_INSERT, &r.table, &s, &r.req);
    return r.pop(key)->secondary;
  };
  EXPECT_EQ(insert(1, 1, 1000, 100), 1000);  // first after the reset: the reference to come
  EXPECT_EQ(insert(2, 1, 1040, 140), 1040);
  EXPECT_EQ(insert(3, 2, 9999, 120), 1020);  // 20 after the reference sample
  EXPECT_EQ(insert(4, 1, 1080, 200), 1080);
  // The reference is the kind 1 sample before the latest one, here 1040 with secondary 140. 50 -
  // 140 + 8192 = 8102, and 1040 + 8102 = 9142; the sample's own 9999 is ignored.
  EXPECT_EQ(insert(5, 2, 9999, 50), 9142);  // the secondary clock wrapped at 8192
  cdk_pts_reorder(CDK_PTS_RESET, &r.table, nullptr, &r.req);
  EXPECT_EQ(insert(6, 2, 500, 10), 500);  // a reset starts over
}
