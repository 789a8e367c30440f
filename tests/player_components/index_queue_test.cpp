/*
 * Checks a fixed-capacity queue of int32_t values: order, refusal when full and wrap-around on one
 * queue of four, then the error returns for null handles and a zero capacity.
 */
#include "player/components/index_queue.h"

#include <gtest/gtest.h>

namespace {

TEST(IndexQueue, KeepsPushOrderAcrossTheWrapAndRefusesWhenFull) {
  index_queue* q = index_queue_init(4);
  ASSERT_NE(q, nullptr);
  int32_t v = 77;
  EXPECT_EQ(index_queue_pop(q, &v), -1);
  EXPECT_EQ(v, 77);  // untouched
  for (int round = 0; round < 3; ++round) {
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(index_queue_push(q, round * 10 + i), 0);
    EXPECT_EQ(index_queue_push(q, 99), -1) << "a full queue refuses";
    EXPECT_EQ(index_queue_num_of_data(q), 4);
    for (int32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(index_queue_pop(q, &v), 0);
      EXPECT_EQ(v, round * 10 + i);
    }
    EXPECT_EQ(q->read_index, 0);
    EXPECT_EQ(q->write_index, 0);
    EXPECT_EQ(q->count, 0);
  }
  // Half a round, so the next values wrap.
  index_queue_push(q, 1);
  index_queue_push(q, 2);
  index_queue_pop(q, &v);
  // One of two values was popped, so 3 and 4 take slots 2 and 3, and 5 wraps into slot 0.
  for (int32_t i = 3; i <= 5; ++i) index_queue_push(q, i);
  for (int32_t want = 2; want <= 5; ++want) {
    ASSERT_EQ(index_queue_pop(q, &v), 0);
    EXPECT_EQ(v, want);
  }
  // The 8 is still queued at the reset, so the failing pop shows that the reset emptied the queue.
  index_queue_push(q, 8);
  EXPECT_EQ(index_queue_reset(q), 0);
  EXPECT_EQ(index_queue_pop(q, &v), -1);
  EXPECT_EQ(index_queue_deinit(q), 0);
}

TEST(IndexQueue, NullHandlesAndBadCapacities) {
  int32_t v = 0;
  EXPECT_EQ(index_queue_push(nullptr, 1), -1);
  EXPECT_EQ(index_queue_pop(nullptr, &v), -1);
  EXPECT_EQ(index_queue_reset(nullptr), -1);
  EXPECT_EQ(index_queue_num_of_data(nullptr), -1);
  EXPECT_EQ(index_queue_deinit(nullptr), -1);
  EXPECT_EQ(index_queue_init(0), nullptr);
}

}  // namespace
