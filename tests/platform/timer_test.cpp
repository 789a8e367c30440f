#include "platform/zel_timer.h"

#include <limits.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/test_clock.h"
#include "platform/zel_time.h"

namespace {

namespace tc = board::test_clock;

// A service with its thread per test, on the test clock: the thread checks
// its slots every 20 ms of the clock, so every fire falls on an exact check.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tc::start();
    ASSERT_EQ(zel_timer_create(), 1);
    ASSERT_EQ(zel_timer_thread_create(nullptr), 0);
    ASSERT_TRUE(tc::wait_pending(1)) << "the timer thread waits for its next check";
    t0 = ZEL_Get_Time_Usec();  // the thread's first check
  }
  void TearDown() override {
    tc::stop();  // the thread's last sleep ends in the host's time
    zel_timer_thread_stop();
    EXPECT_EQ(zel_timer_get_service(), nullptr);
  }
  int64_t t0 = 0;
};

// Moves the clock check by check until pred holds; false when limit_us of
// the clock passed first.
template <typename Pred>
bool run_until(Pred pred, int64_t limit_us) {
  const int64_t end = tc::now_us() + limit_us;
  while (!pred()) {
    if (tc::now_us() >= end || !tc::wait_pending(1)) return false;
    tc::advance_to_next();
    if (!tc::wait_pending(1)) return false;
  }
  return true;
}

std::mutex g_mutex;
std::vector<int64_t> g_fires;  // wall-clock µs on the test clock
void record_fire() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fires.push_back(ZEL_Get_Time_Usec());
}
size_t fires() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fires.size();
}
std::vector<int64_t> fire_times() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fires;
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

// A one-shot of 150 ms comes due between the checks at 140 and 160 ms and
// fires at the one at 160, once; a second start counts from its own time.
TEST_F(TimerTest, OneShotFiresOnceAtTheFirstCheckAfterItsPeriodAndStaysAllocated) {
  reset_fires();
  int id = zel_timer_alloc();
  ASSERT_GE(id, 0);
  ASSERT_EQ(zel_timer_start(0, 150, id, record_fire), 1);
  EXPECT_EQ(zel_timer_is_running(id), 1);
  ASSERT_TRUE(tc::run_until(tc::now_us() + 1000000));
  ASSERT_EQ(fires(), 1u);
  EXPECT_EQ(fire_times()[0] - t0, 160000);
  EXPECT_EQ(zel_timer_is_running(id), 0);

  const int64_t restarted = ZEL_Get_Time_Usec();  // right after a check
  EXPECT_EQ(zel_timer_start(0, 20, id, record_fire), 1) << "still allocated";
  ASSERT_TRUE(run_until([] { return fires() == 2; }, 1000000));
  EXPECT_EQ(fire_times()[1] - restarted, 20000);
}

std::atomic<int> g_periodic_id{-1};
std::atomic<int> g_periodic_count{0};
void stop_after_three() {
  record_fire();
  if (++g_periodic_count == 3) zel_timer_stop(g_periodic_id);
}

TEST_F(TimerTest, PeriodicRepeatsEveryPeriodUntilStoppedFromItsOwnCallback) {
  reset_fires();
  g_periodic_count = 0;
  g_periodic_id = zel_timer_alloc();
  ASSERT_GE(g_periodic_id, 0);
  ASSERT_EQ(zel_timer_start(1, 60, g_periodic_id, stop_after_three), 1);
  ASSERT_TRUE(tc::run_until(tc::now_us() + 2000000));
  EXPECT_EQ(g_periodic_count, 3);
  EXPECT_EQ(zel_timer_is_running(g_periodic_id), 0);
  // Each period counts from the check that fired the one before.
  EXPECT_EQ(fire_times(), (std::vector<int64_t>{t0 + 60000, t0 + 120000, t0 + 180000}));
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
  ASSERT_TRUE(run_until([] { return fires() == 1; }, 1000000));
  EXPECT_EQ(fire_times()[0] - t0, 40000) << "the second timer counts from the first one's check";
  EXPECT_EQ(g_second_id, g_first_id) << "the freed slot was the lowest free one";
  // The service still answers other threads.
  EXPECT_GE(zel_timer_alloc(), 0);
}

// 2147484 ms overflows a signed 32-bit microsecond product, 4294968 ms an
// unsigned one; either would make the timer come due at once. Each fires
// at the check at its exact period, and not at the check before.
TEST_F(TimerTest, LongPeriodsFireAtTheirPeriodNotBefore) {
  reset_fires();
  const uint32_t periods[] = {2147484u, 4294968u, UINT32_MAX};
  for (uint32_t p : periods) ASSERT_EQ(zel_timer_start(0, p, zel_timer_alloc(), record_fire), 1);
  ASSERT_TRUE(tc::run_until(tc::now_us() + 1000000));
  EXPECT_EQ(fires(), 0u);
  const int64_t start_mono = tc::now_us() - (ZEL_Get_Time_Usec() - t0);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(periods[k]);
    const int64_t period_us = int64_t{periods[k]} * 1000;
    // One check short of the period (the thread wakes at the jump), then the
    // check at the period itself.
    tc::advance_us(start_mono + period_us - 20000 - tc::now_us());
    ASSERT_TRUE(tc::wait_pending(1));
    EXPECT_EQ(fires(), k);
    ASSERT_TRUE(tc::run_until(start_mono + period_us));
    ASSERT_EQ(fires(), k + 1);
    EXPECT_EQ(fire_times()[k] - t0, period_us);
  }

  const uint64_t start = 1700000000ull * 1000000ull;
  EXPECT_FALSE(zel_timer_due(start, uint64_t{UINT32_MAX} * 1000u, start + 1000000));
  EXPECT_TRUE(zel_timer_due(start, uint64_t{UINT32_MAX} * 1000u, start + uint64_t{UINT32_MAX} * 1000u));
}

std::atomic<int> g_ticks{0};
void tick() { g_ticks++; }

TEST_F(TimerTest, StartAndStopRaceTheTimerThreadSafely) {
  g_ticks = 0;
  int id = zel_timer_alloc();
  std::atomic<bool> done{false};
  std::thread worker([id, &done] {
    for (int i = 0; i < 2000; i++) {
      zel_timer_start(i & 1, 0, id, tick);
      if (i % 3 == 0) zel_timer_stop(id);
      (void)zel_timer_is_running(id);
      std::this_thread::yield();
    }
    done = true;
  });
  // The timer thread checks all the while.
  while (!done) tc::advance_to_next();
  worker.join();
  zel_timer_start(1, 0, id, tick);
  EXPECT_TRUE(run_until([] { return g_ticks > 0; }, 100000));
}

TEST(TimerService, NoCallbackRunsAfterThreadStopReturns) {
  tc::Scope clock;
  ASSERT_EQ(zel_timer_create(), 1);
  ASSERT_EQ(zel_timer_thread_create(nullptr), 0);
  g_ticks = 0;
  for (int i = 0; i < 4; i++) zel_timer_start(1, 0, zel_timer_alloc(), tick);
  ASSERT_TRUE(run_until([] { return g_ticks > 4; }, 1000000));
  // The thread ends at its next check.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    zel_timer_thread_stop();
    stopped = true;
  });
  while (!stopped) tc::advance_to_next();
  stopper.join();
  const int after = g_ticks;
  tc::advance_us(1000000);  // fifty checks' time with no thread to check
  EXPECT_EQ(tc::pending(), 0);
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
