// The counting semaphore of the system; the OMX framework's tsem_t is the
// same record under the framework's names.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

struct zel_sem_t {
  pthread_cond_t condition;
  pthread_mutex_t mutex;
  int32_t counter;
};

// 0, or the error of the condition or mutex initialisation (nothing is then
// left initialised).
int zel_sem_init(zel_sem_t* sem, int32_t value);
void zel_sem_deinit(zel_sem_t* sem);
void zel_sem_up(zel_sem_t* sem);
void zel_sem_down(zel_sem_t* sem);
// 1 when a unit was taken, 0 when the deadline of now + seconds passed first.
int zel_sem_down_timewait(zel_sem_t* sem, int32_t seconds);
// 1 when the counter is non-zero before now + ms passes, else 0; takes nothing.
int zel_sem_timed_wait_ms(zel_sem_t* sem, int32_t ms);
void zel_sem_reset(zel_sem_t* sem);
void zel_sem_signal(zel_sem_t* sem);
void zel_sem_wait(zel_sem_t* sem);
void zel_sem_lock(zel_sem_t* sem);
void zel_sem_unlock(zel_sem_t* sem);

// The wall-clock deadline now + ms, normalised. Computed in 64 bits, so long
// time-outs do not wrap (the 32-bit form overflowed past 2147483 ms).
struct timespec zel_sem_deadline_ms(const struct timeval& now, int64_t ms);
