// The test clock of the emulated board.
//
// While it runs, board_clock_now's clocks (and with them every time the
// programs read, sleep or wait on through the platform layer) stand still
// until a test moves them. A sleeper, a timed waiter or a poll's time-out
// ends when the clock reaches its deadline and not before, so a test judges
// exact times however busy the host is. Real work (threads running, devices
// answering) still takes real time; a test waits for it with pending().
#pragma once

#include <stdint.h>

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
// Waits in real time, up to timeout_ms, until at least n are pending (every
// one a thread that has reached its wait); false when they are not by then.
bool wait_pending(int n, int timeout_ms = 10000);
// The earliest pending deadline (monotonic µs), -1 when none.
int64_t next_deadline_us();

// Runs the test clock for a scope.
struct Scope {
  Scope() { start(); }
  ~Scope() { stop(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace board::test_clock
