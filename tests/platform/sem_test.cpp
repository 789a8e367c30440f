/*
 * Exercises the counting semaphore with real threads and the host's own clock. The counter field
 * is read directly, which tells a call that takes a unit from one that only observes it. Blocking
 * is shown by a second thread that sets a flag after its down, with the flag read before and after
 * an up. The deadline arithmetic is checked apart from any waiting, on fixed times.
 */
#include "platform/zel_sem.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct Sem {
  zel_sem_t s;
  explicit Sem(int v) { zel_sem_init(&s, v); }
  ~Sem() { zel_sem_deinit(&s); }
};

TEST(ZelSem, CountsUnitsAndBlocksAtZero) {
  Sem sem(2);
  zel_sem_down(&sem.s);
  zel_sem_down(&sem.s);
  std::atomic<bool> entered{false}, taken{false};
  std::thread t([&] {
    entered = true;
    zel_sem_down(&sem.s);
    taken = true;
  });
  // The thread runs and is at the semaphore: a down that did not block
  // would have let it through well within the time it is given.
  for (int i = 0; i < 10000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken);
  // A blocked waiter does not push the counter below zero, and the up below ends at 0 again
  // because the woken thread takes its unit.
  EXPECT_EQ(sem.s.counter, 0);
  zel_sem_up(&sem.s);
  t.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(sem.s.counter, 0);
}

TEST(ZelSem, DownTimewaitTakesAvailableUnitOrTimesOutLeavingCounter) {
  Sem sem(1);
  EXPECT_EQ(zel_sem_down_timewait(&sem.s, 1), 1);
  EXPECT_EQ(sem.s.counter, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zel_sem_down_timewait(&sem.s, 1), 0);
  // Only a lower bound is checked, so a loaded host that wakes late does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(sem.s.counter, 0);
}

TEST(ZelSem, TimedWaitMsObservesWithoutTaking) {
  Sem sem(3);
  EXPECT_EQ(zel_sem_timed_wait_ms(&sem.s, 10), 1);
  EXPECT_EQ(sem.s.counter, 3);
  Sem empty(0);
  EXPECT_EQ(zel_sem_timed_wait_ms(&empty.s, 20), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zel_sem_up(&empty.s);
  });
  EXPECT_EQ(zel_sem_timed_wait_ms(&empty.s, 5000), 1);
  t.join();
  EXPECT_EQ(empty.s.counter, 1);
}

TEST(ZelSem, DeadlinesAreNormalisedAndDoNotWrap) {
  // 500000 us plus 2147484 ms is 2147 s and 984 ms, hence 2247 s and 984000000 ns. In the first
  // row 999999 + 1000 us carries one second and leaves 999 us.
  struct Case {
    long sec, usec;
    int64_t ms;
    long want_sec, want_nsec;
  } cases[] = {
      {100, 999999, 1, 101, 999000},
      {100, 0, 1500, 101, 500000000},
      // 2147484 ms overflowed a 32-bit microsecond sum.
      {100, 500000, 2147484, 100 + 2147, 984000000},
      {100, 0, 0, 100, 0},
  };
  for (const Case& c : cases) {
    struct timeval now {
      c.sec, c.usec
    };
    struct timespec d = zel_sem_deadline_ms(now, c.ms);
    EXPECT_EQ(d.tv_sec, c.want_sec) << c.ms;
    EXPECT_EQ(d.tv_nsec, c.want_nsec) << c.ms;
    EXPECT_LT(d.tv_nsec, 1000000000L);
  }
}

TEST(ZelSem, ResetLeavesWaitersWaiting) {
  Sem sem(0);
  std::atomic<bool> taken{false};
  std::thread t([&] {
    zel_sem_down(&sem.s);
    taken = true;
  });
  // Gives the thread time to block before the reset; the second pause gives a wrongly woken one
  // time to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  zel_sem_reset(&sem.s);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  zel_sem_up(&sem.s);
  t.join();
  EXPECT_TRUE(taken);
}

}  // namespace
