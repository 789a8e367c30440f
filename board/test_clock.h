// The test clock of the emulated board.
//
// While it runs, board_clock_now's clocks (and with them every time the
// programs read, sleep or wait on through the platform layer) stand still
// until a test moves them. A sleeper, a timed waiter or a poll's time-out
// ends when the clock reaches its deadline and not before, so a test judges
// exact times however busy the host is. Real work (threads running, devices
// answering) still takes real time; a test waits for it with pending().
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <vector>

namespace board::test_clock {

// Starts the test clock at the host's times of this moment (both clocks).
void start();
// Back to the host's clocks. A sleep or wait still pending keeps its length:
// what was left of it runs on in real time.
void stop();
bool running();

// The test clock's monotonic time, µs (the host's when it is not running).
int64_t now_us();
// Moves the clock by us (>= 0) and wakes every sleep and wait it reaches.
void advance_us(int64_t us);
// Moves the clock to the earliest pending deadline (when it lies ahead) and
// returns that deadline; -1 and nothing moved when none is pending.
int64_t advance_to_next();

// Sleeps, timed waits and polls pending now.
int pending();
// Waits in real time, up to timeout_ms, until at least n are pending with
// deadlines still ahead: threads that have reached their next wait, and so
// have done all the clock's last move woke them for. False when they are not
// by then.
bool wait_pending(int n, int timeout_ms = 10000);
// The earliest pending deadline (monotonic µs), -1 when none.
int64_t next_deadline_us();

// Moves the clock from one pending deadline to the next until it reaches
// until_us (monotonic), after each move waiting (as wait_pending) for n
// waiters to be at their next wait; then moves it to until_us. False when
// the waiters were not back in time.
bool run_until(int64_t until_us, int n = 1, int timeout_ms = 10000);

// The threads of interest, by name: where other threads (a framework's
// own timed waits, threads that sometimes wait without a deadline) make a
// count of waiters mean nothing, a driver waits for these.
//
// The deadline of the wait the thread is in (monotonic µs) while it lies
// ahead, else -1 (running, in a wait the last move ended, or in none).
int64_t deadline_of(pthread_t thread);
// Waits in real time, up to timeout_ms, until every one of the threads is
// in a wait whose deadline lies ahead. False when they are not by then.
bool wait_threads(const std::vector<pthread_t>& threads, int timeout_ms = 10000);
// run_until for the threads: the clock moves to the next pending deadline
// (whoever's it is) only once all of them are at their next wait.
bool run_threads_until(int64_t until_us, const std::vector<pthread_t>& threads, int timeout_ms = 10000);

// Runs the test clock for a scope.
struct Scope {
  Scope() { start(); }
  ~Scope() { stop(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace board::test_clock
