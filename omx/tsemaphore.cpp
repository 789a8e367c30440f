/*
 * Creates and deletes heap semaphores, and adds a take with a millisecond limit to the wrappers in
 * the header.
 */
#include "omx/tsemaphore.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>

#include "platform/zel_time.h"

tsem_t* tsem_new() {
  tsem_t* s = static_cast<tsem_t*>(calloc(1, sizeof(tsem_t)));
  if (s && tsem_init(s, 0) != 0) {
    free(s);
    s = nullptr;
  }
  return s;
}

void tsem_delete(tsem_t* s) {
  if (!s) return;
  tsem_deinit(s);
  free(s);
}

int tsem_down_timewait_ms(tsem_t* sem, int32_t ms) {
  struct timeval now;
  ZEL_Get_Time_Of_Day(&now);
  struct timespec deadline = zel_sem_deadline_ms(now, ms);
  zel_sem_lock(sem);
  int taken = 1;
  while (sem->counter == 0) {
    if (ZEL_Cond_Timed_Wait(&sem->condition, &sem->mutex, &deadline) == ETIMEDOUT) {
      // A unit may arrive just as the wait times out, so the counter, not the timeout, decides the
      // result.
      taken = sem->counter > 0;
      break;
    }
  }
  if (taken) sem->counter--;
  zel_sem_unlock(sem);
  return taken;
}
