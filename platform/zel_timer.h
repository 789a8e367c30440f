// The software timer service: one timer thread polls 128 slots every 20 ms
// and calls the callback of each slot that has come due, once (one-shot) or
// every period (periodic). A callback runs on the timer thread and must
// return quickly; it may start, stop, allocate and free timers, its own slot
// included.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "platform/zel_sem.h"

constexpr int ZEL_TIMER_SLOTS = 128;
constexpr int64_t ZEL_TIMER_POLL_USEC = 20000;

typedef void (*zel_timer_callback)();

struct zel_timer_slot {
  uint8_t in_use;
  uint8_t running;
  uint8_t periodic;
  uint8_t id;
  // Microseconds. 64 bits, so that every period in milliseconds a caller can
  // pass (up to 2^32 - 1 ms) neither wraps nor comes due at once.
  uint64_t period;
  uint64_t start;  // microseconds since the epoch at which the current period began
  zel_timer_callback callback;
};

struct zel_timer_service {
  uint8_t created;
  // Recursive, so that a callback (run on the timer thread under it) may
  // allocate, free, start and stop timers without deadlocking itself.
  pthread_mutex_t mutex;
  int32_t thread_result;
  pthread_t thread;
  int32_t run_flag;  // read by the timer thread under the mutex
  zel_sem_t* exit_sem;
  zel_timer_slot slots[ZEL_TIMER_SLOTS];
};

// Allocates the process's service (an existing one is kept); 1, or 0 without memory.
int zel_timer_create();
// The process's service, or null.
zel_timer_service* zel_timer_get_service();
// Starts the timer thread (normal policy, priority 0); 0 or the creation error.
int zel_timer_thread_create(void* arg);
// Ends the thread (no callback runs after it returns) and destroys the service.
void zel_timer_thread_stop();
void zel_timer_destroy();

// The lowest free slot id, cleared, or -1 when all are in use.
int zel_timer_alloc();
// Arms an allocated slot: 1, or -1 for an id that is not allocated (any id
// outside 0..127, the -1 of a failed alloc included).
int zel_timer_start(int periodic, uint32_t period_ms, int id, zel_timer_callback callback);
// Disarms the slot; it stays allocated.
void zel_timer_stop(int id);
// 1 while armed, 0 otherwise (also for an id outside 0..127).
int zel_timer_is_running(int id);
// Releases the slot; once this returns from any thread but the timer thread,
// no callback of the slot is running or will run.
void zel_timer_free(int id);

// Whether a period that began at start has ended by now (unsigned 64 bits).
inline bool zel_timer_due(uint64_t start, uint64_t period, uint64_t now) { return now >= start + period; }
