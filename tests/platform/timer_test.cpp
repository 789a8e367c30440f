#include "platform/zel_timer.h"

#include <limits.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A service with its thread per test. Timing checks are loose: the poll is
// 20 ms and the tests run under sanitizers on a shared machine.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zel_timer_create(), 1);
    ASSERT_EQ(zel_timer_thread_create(nullptr), 0);
  }
  void TearDown() override {
    zel_timer_thread_stop();
    EXPECT_EQ(zel_timer_get_service(), nullptr);
  }
};

template <typename Pred>
bool wait_for(Pred pred, milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

std::mutex g_mutex;
std::vector<Clock::time_point> g_fires;
void record_fire() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fires.push_back(Clock::now());
}
size_t fires() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fires.size();
}
void reset_fires() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fires.clear();
}

TEST_F(TimerTest, SlotAllocationAndIdsOutsideTheTable) {
  for (int i = 0; i < ZEL_TIMER_SLOTS; i++) ASSERT_EQ(zel_timer_alloc(), i);
  EXPECT_EQ(zel_timer_alloc(), -1);
  zel_timer_free(37);
  zel_timer_free(5);
  EXPECT_EQ(zel_timer_alloc(), 5);  // the lowest free id
  EXPECT_EQ(zel_timer_start(0, 10, 37, record_fire), -1) << "a freed slot is not started";
  EXPECT_EQ(zel_timer_is_running(37), 0);

  // Ids outside 0..127 (the -1 of a failed alloc included) are refused and
  // touch no slot: slot 0 stays allocated and idle throughout.
  for (int bad : {-1, 128, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(zel_timer_start(1, 10, bad, record_fire), -1);
    zel_timer_stop(bad);
    zel_timer_free(bad);
    EXPECT_EQ(zel_timer_is_running(bad), 0);
  }
  EXPECT_EQ(zel_timer_start(0, 100000, 0, nullptr), 1);
  EXPECT_EQ(zel_timer_is_running(0), 1);
}

TEST_F(TimerTest, OneShotFiresOnceAfterItsPeriodAndStaysAllocated) {
  reset_fires();
  int id = zel_timer_alloc();
  ASSERT_GE(id, 0);
  auto started = Clock::now();
  ASSERT_EQ(zel_timer_start(0, 150, id, record_fire), 1);
  EXPECT_EQ(zel_timer_is_running(id), 1);
  ASSERT_TRUE(wait_for([] { return fires() == 1; }, milliseconds(3000)));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_GE(g_fires[0] - started, milliseconds(145));  // wall vs steady clock: a little slack
  }
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(fires(), 1u);
  EXPECT_EQ(zel_timer_is_running(id), 0);
  EXPECT_EQ(zel_timer_start(0, 20, id, record_fire), 1) << "still allocated";
  EXPECT_TRUE(wait_for([] { return fires() == 2; }, milliseconds(3000)));
}

std::atomic<int> g_periodic_id{-1};
std::atomic<int> g_periodic_count{0};
void stop_after_three() {
  record_fire();
  if (++g_periodic_count == 3) zel_timer_stop(g_periodic_id);
}

TEST_F(TimerTest, PeriodicRepeatsUntilStoppedFromItsOwnCallback) {
  reset_fires();
  g_periodic_count = 0;
  g_periodic_id = zel_timer_alloc();
  ASSERT_GE(g_periodic_id, 0);
  ASSERT_EQ(zel_timer_start(1, 60, g_periodic_id, stop_after_three), 1);
  ASSERT_TRUE(wait_for([] { return g_periodic_count == 3; }, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(g_periodic_count, 3);
  EXPECT_EQ(zel_timer_is_running(g_periodic_id), 0);
  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(g_fires.size(), 3u);
  // Each period counts from the check that fired the one before.
  for (int i = 1; i < 3; i++) EXPECT_GE(g_fires[i] - g_fires[i - 1], milliseconds(55));
}

// A callback that frees its own slot and takes a new one: with the service
// mutex held across callbacks this would deadlock the timer thread.
std::atomic<int> g_first_id{-1};
std::atomic<int> g_second_id{-2};
void chain_second() { record_fire(); }
void chain_first() {
  zel_timer_free(g_first_id);
  int id = zel_timer_alloc();
  g_second_id = id;
  zel_timer_start(0, 20, id, chain_second);
}

TEST_F(TimerTest, CallbackMayFreeAndAllocateTimers) {
  reset_fires();
  g_first_id = zel_timer_alloc();
  ASSERT_EQ(zel_timer_start(0, 20, g_first_id, chain_first), 1);
  ASSERT_TRUE(wait_for([] { return fires() == 1; }, milliseconds(5000)));
  EXPECT_EQ(g_second_id, g_first_id) << "the freed slot was the lowest free one";
  // The service still answers other threads.
  EXPECT_GE(zel_timer_alloc(), 0);
}

TEST_F(TimerTest, LongPeriodsDoNotWrapIntoAnEarlyFire) {
  reset_fires();
  // 2147484 ms overflows a signed 32-bit microsecond product, 4294968 ms an
  // unsigned one; either would make the timer come due at once.
  const uint32_t periods[] = {2147484u, 4294968u, UINT32_MAX};
  std::vector<int> ids;
  for (uint32_t p : periods) {
    int id = zel_timer_alloc();
    ASSERT_EQ(zel_timer_start(0, p, id, record_fire), 1);
    ids.push_back(id);
  }
  std::this_thread::sleep_for(milliseconds(120));
  EXPECT_EQ(fires(), 0u);
  for (int id : ids) EXPECT_EQ(zel_timer_is_running(id), 1);

  const uint64_t start = 1700000000ull * 1000000ull;
  EXPECT_FALSE(zel_timer_due(start, uint64_t{UINT32_MAX} * 1000u, start + 1000000));
  EXPECT_TRUE(zel_timer_due(start, uint64_t{UINT32_MAX} * 1000u, start + uint64_t{UINT32_MAX} * 1000u));
}

std::atomic<int> g_ticks{0};
void tick() { g_ticks++; }

TEST_F(TimerTest, StartAndStopRaceTheTimerThreadSafely) {
  g_ticks = 0;
  int id = zel_timer_alloc();
  std::thread worker([id] {
    for (int i = 0; i < 200; i++) {
      zel_timer_start(i & 1, 0, id, tick);
      if (i % 3 == 0) zel_timer_stop(id);
      (void)zel_timer_is_running(id);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  worker.join();
  zel_timer_start(1, 0, id, tick);
  EXPECT_TRUE(wait_for([] { return g_ticks > 0; }, milliseconds(3000)));
}

TEST(TimerService, NoCallbackRunsAfterThreadStopReturns) {
  ASSERT_EQ(zel_timer_create(), 1);
  ASSERT_EQ(zel_timer_thread_create(nullptr), 0);
  g_ticks = 0;
  for (int i = 0; i < 4; i++) zel_timer_start(1, 0, zel_timer_alloc(), tick);
  ASSERT_TRUE(wait_for([] { return g_ticks > 4; }, milliseconds(3000)));
  zel_timer_thread_stop();
  int after = g_ticks;
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(g_ticks, after);
  EXPECT_EQ(zel_timer_alloc(), -1) << "the service is gone";
}

TEST(TimerService, StopWithoutAThreadReturns) {
  ASSERT_EQ(zel_timer_create(), 1);
  zel_timer_thread_stop();  // would wait forever for an exit the thread never signals
  EXPECT_EQ(zel_timer_get_service(), nullptr);
  zel_timer_thread_stop();  // and nothing happens without a service
}

}  // namespace
