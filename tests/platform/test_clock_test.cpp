// The platform's clocks, sleeps and timed waits on the emulated board's test
// clock: time moves only when the test moves it, and every wait ends at its
// exact deadline.
#include "board/test_clock.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zel_sem.h"
#include "platform/zel_time.h"

namespace {

namespace tc = board::test_clock;

TEST(TestClock, BothClocksStandStillAndMoveTogether) {
  tc::Scope clock;
  const int64_t mono = ZEL_Get_Monotonic_Usec(), wall = ZEL_Get_Time_Usec();
  usleep(20000);  // the host's time passes; the test clock's does not
  EXPECT_EQ(ZEL_Get_Monotonic_Usec(), mono);
  EXPECT_EQ(ZEL_Get_Time_Usec(), wall);
  tc::advance_us(1234567);
  EXPECT_EQ(ZEL_Get_Monotonic_Usec(), mono + 1234567);
  EXPECT_EQ(ZEL_Get_Time_Usec(), wall + 1234567);
  EXPECT_EQ(ZEL_Get_Time_Msec(), (wall + 1234567) / 1000);
  struct timeval tv;
  ASSERT_EQ(ZEL_Get_Time_Of_Day(&tv), 0);
  EXPECT_EQ(ZEL_Timeval_To_Usec(tv), wall + 1234567);
}

// Each kind of wait, started at a known time on the test clock: it is
// pending with its own deadline, stays pending while the clock is short of
// it, and ends with the clock exactly at the deadline.
TEST(TestClock, SleepsTimedWaitsAndPollsEndAtTheirExactDeadline) {
  struct Case {
    const char* name;
    int64_t length_us;
    std::function<void()> wait;
  };
  zel_sem_t sem;
  ASSERT_EQ(zel_sem_init(&sem, 0), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::mutex m;
  std::condition_variable cv;
  const Case cases[] = {
      {"sleep", 250000, [] { ZEL_Sleep_Usec(250000); }},
      {"semaphore in seconds", 2000000, [&] { EXPECT_EQ(zel_sem_down_timewait(&sem, 2), 0); }},
      {"semaphore in ms", 40000, [&] { EXPECT_EQ(zel_sem_timed_wait_ms(&sem, 40), 0); }},
      {"condition variable", 70000,
       [&] {
         std::unique_lock<std::mutex> l(m);
         EXPECT_FALSE(ZEL_Cond_Wait_Usec(cv, l, 70000, [] { return false; }));
       }},
      {"poll", 30000,
       [&] {
         struct pollfd p = {pipe_fds[0], POLLIN, 0};
         EXPECT_EQ(ZEL_Poll(&p, 1, 30), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc::Scope clock;
    const int64_t start = tc::now_us();
    std::atomic<int64_t> ended{-1};
    std::thread t([&] {
      c.wait();
      ended = ZEL_Get_Monotonic_Usec();
    });
    ASSERT_TRUE(tc::wait_pending(1));
    EXPECT_EQ(tc::next_deadline_us(), start + c.length_us);
    tc::advance_us(c.length_us - 1);
    // Still waiting: the deadline the clock has not reached is still there.
    EXPECT_EQ(tc::next_deadline_us(), start + c.length_us);
    EXPECT_EQ(tc::advance_to_next(), start + c.length_us);
    t.join();
    EXPECT_EQ(ended.load(), start + c.length_us);
    EXPECT_EQ(tc::pending(), 0);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  zel_sem_deinit(&sem);
}

TEST(TestClock, AWaitEndsEarlyForItsEventWithoutTheClockMoving) {
  tc::Scope clock;
  zel_sem_t sem;
  ASSERT_EQ(zel_sem_init(&sem, 0), 0);
  const int64_t start = tc::now_us();
  std::atomic<int> got{-1};
  std::thread t([&] { got = zel_sem_down_timewait(&sem, 5); });
  ASSERT_TRUE(tc::wait_pending(1));
  zel_sem_up(&sem);
  t.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(tc::now_us(), start);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::atomic<int> polled{-1};
  std::thread p([&] {
    struct pollfd fd = {pipe_fds[0], POLLIN, 0};
    polled = ZEL_Poll(&fd, 1, 1000);
  });
  ASSERT_TRUE(tc::wait_pending(1));
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  p.join();
  EXPECT_EQ(polled.load(), 1);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  zel_sem_deinit(&sem);
}

// A timed waiter on the standing clock looks at its condition again within
// a slice of the host's time even when no signal reaches it: a host's timed
// wait that runs out just as the condition is signalled can take that signal
// with it, and a waiter that only waited on would wait for ever.
TEST(TestClock, AWaiterSeesItsConditionEvenWhenItsSignalIsLost) {
  tc::Scope clock;
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  std::atomic<bool> ready{false};
  std::promise<int> result;
  std::future<int> rc_of_wait = result.get_future();
  const int64_t start = tc::now_us();
  std::thread t([&] {
    const struct timespec deadline = ZEL_Deadline_After_Usec(1000000);
    pthread_mutex_lock(&m);
    int rc = 0;
    while (!ready.load() && rc == 0) rc = ZEL_Cond_Timed_Wait(&cv, &m, &deadline);
    pthread_mutex_unlock(&m);
    result.set_value(rc);
  });
  ASSERT_TRUE(tc::wait_pending(1));
  pthread_mutex_lock(&m);
  ready = true;  // no signal
  pthread_mutex_unlock(&m);
  const bool seen = rc_of_wait.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(seen) << "the waiter did not look at its condition again";
  if (!seen) tc::advance_us(1000000);  // its deadline: it ends with a time-out
  t.join();
  EXPECT_EQ(rc_of_wait.get(), 0);
  EXPECT_EQ(tc::now_us(), start + (seen ? 0 : 1000000));
}

// Stopping the clock under a sleeper: what was left of the sleep still
// passes, now in the host's time.
TEST(TestClock, ASleepLeftWhenTheClockStopsKeepsItsLength) {
  tc::start();
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point stopped;
  std::thread t([&] {
    ZEL_Sleep_Usec(100000);
    done = true;
  });
  ASSERT_TRUE(tc::wait_pending(1));
  tc::advance_us(40000);
  stopped = std::chrono::steady_clock::now();
  tc::stop();
  t.join();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(59));
  EXPECT_TRUE(done);
}

// A driver that follows two paced threads by name while a third, the way
// a framework's thread does, waits now without a deadline and now on the
// clock: a count of waiters would take the third for one of the two and
// move the clock before they were back, so their turns would drift.
TEST(TestClock, ThreadsFollowedByNameTurnAtExactTimesBesideOthersWaits) {
  tc::Scope clock;
  const int64_t t0 = tc::now_us();
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable turned;
  int turns = 0;
  std::vector<int64_t> a_times, b_times;  // each written by its own thread only
  std::thread a([&] {
    while (!stop) {
      ZEL_Sleep_Usec(3000);
      a_times.push_back(ZEL_Get_Monotonic_Usec());
      std::lock_guard<std::mutex> l(m);
      ++turns;
      turned.notify_all();
    }
  });
  std::thread b([&] {
    while (!stop) {
      ZEL_Sleep_Usec(5000);
      b_times.push_back(ZEL_Get_Monotonic_Usec());
    }
  });
  std::thread other([&] {
    int seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m);
        turned.wait(l, [&] { return stop || turns > seen; });
        if (stop) return;
        seen = turns;
      }
      ZEL_Sleep_Usec(700);
    }
  });
  const std::vector<pthread_t> paced = {a.native_handle(), b.native_handle()};
  ASSERT_TRUE(tc::wait_threads(paced));
  EXPECT_EQ(tc::deadline_of(a.native_handle()), t0 + 3000);
  EXPECT_EQ(tc::deadline_of(b.native_handle()), t0 + 5000);
  EXPECT_EQ(tc::deadline_of(pthread_self()), -1);
  ASSERT_TRUE(tc::run_threads_until(t0 + 30000, paced));
  stop = true;
  {
    std::lock_guard<std::mutex> l(m);
    turned.notify_all();
  }
  tc::stop();
  a.join();
  b.join();
  other.join();
  ASSERT_GE(a_times.size(), 10u);
  ASSERT_GE(b_times.size(), 6u);
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(a_times[k], t0 + static_cast<int64_t>(k + 1) * 3000) << k;
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(b_times[k], t0 + static_cast<int64_t>(k + 1) * 5000) << k;
}

}  // namespace
