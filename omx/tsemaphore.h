// The framework's counting semaphore: the system's zel_sem_t under the names
// the framework's components use. One implementation, two spellings.
#pragma once

#include "platform/zel_sem.h"

typedef zel_sem_t tsem_t;

inline int tsem_init(tsem_t* sem, int32_t value) { return zel_sem_init(sem, value); }
inline void tsem_deinit(tsem_t* sem) { zel_sem_deinit(sem); }
inline void tsem_up(tsem_t* sem) { zel_sem_up(sem); }
inline void tsem_down(tsem_t* sem) { zel_sem_down(sem); }
// 1 when a unit was taken, 0 when the seconds passed first (counter unchanged).
inline int tsem_down_timewait(tsem_t* sem, int32_t seconds) { return zel_sem_down_timewait(sem, seconds); }
inline void tsem_reset(tsem_t* sem) { zel_sem_reset(sem); }
// Pause hand-shake: a signal carries no count and is lost when nobody waits.
inline void tsem_signal(tsem_t* sem) { zel_sem_signal(sem); }
inline void tsem_wait(tsem_t* sem) { zel_sem_wait(sem); }

// The counter, read under the semaphore's mutex (the loops test it from
// several threads).
inline int32_t tsem_count(tsem_t* sem) {
  zel_sem_lock(sem);
  int32_t n = sem->counter;
  zel_sem_unlock(sem);
  return n;
}

// 1 when a unit was taken, 0 when ms milliseconds passed first (counter
// unchanged).
int tsem_down_timewait_ms(tsem_t* sem, int32_t ms);

// A zeroed heap semaphore with counter 0, or null when out of memory or when
// its mutex or condition cannot be initialised.
tsem_t* tsem_new();
// Deinitialises and frees a semaphore from tsem_new; null is ignored.
void tsem_delete(tsem_t* sem);
