/*
 * Builds a counting semaphore from a mutex, a condition and a counter. The counter changes under
 * the mutex, and the functions that wait for a unit test it again after each wake-up, because a
 * condition wait may return without a signal. zel_sem_signal and zel_sem_wait use the condition
 * alone and ignore the counter. A thread holding zel_sem_lock must not call the other functions
 * that take the mutex.
 */
#include "platform/zel_sem.h"

#include <errno.h>
#include <sys/time.h>

#include "platform/zel_time.h"

int zel_sem_init(zel_sem_t* sem, int32_t value) {
  int r = pthread_cond_init(&sem->condition, nullptr);
  if (r != 0) return r;
  r = pthread_mutex_init(&sem->mutex, nullptr);
  if (r != 0) {
    pthread_cond_destroy(&sem->condition);
    return r;
  }
  sem->counter = value;
  return 0;
}

void zel_sem_deinit(zel_sem_t* sem) {
  pthread_cond_destroy(&sem->condition);
  pthread_mutex_destroy(&sem->mutex);
}

void zel_sem_up(zel_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  sem->counter++;
  pthread_cond_signal(&sem->condition);
  pthread_mutex_unlock(&sem->mutex);
}

void zel_sem_down(zel_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  while (sem->counter == 0) pthread_cond_wait(&sem->condition, &sem->mutex);
  sem->counter--;
  pthread_mutex_unlock(&sem->mutex);
}

// Works in microseconds, then splits: 900000 us plus 250 ms is 1150000, giving one more second and
// 150000000 ns. For 200000 us and -500 ms the remainder is -300000000 ns, which becomes 700000000
// ns and one second less.
struct timespec zel_sem_deadline_ms(const struct timeval& now, int64_t ms) {
  int64_t total = static_cast<int64_t>(now.tv_usec) + ms * 1000;
  struct timespec ts;
  ts.tv_sec = now.tv_sec + static_cast<time_t>(total / 1000000);
  ts.tv_nsec = static_cast<long>((total % 1000000) * 1000);
  if (ts.tv_nsec < 0) {  // a negative time-out: still a normalised deadline
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

int zel_sem_down_timewait(zel_sem_t* sem, int32_t seconds) {
  struct timeval now;
  ZEL_Get_Time_Of_Day(&now);
  struct timespec deadline;
  // The deadline is absolute, so early wake-ups and time spent waiting for the mutex do not extend
  // it.
  deadline.tv_sec = now.tv_sec + seconds;
  deadline.tv_nsec = now.tv_usec * 1000L;
  int result = 1;
  pthread_mutex_lock(&sem->mutex);
  while (sem->counter == 0) {
    if (ZEL_Cond_Timed_Wait(&sem->condition, &sem->mutex, &deadline) == ETIMEDOUT) {
      // Balances the decrement below: a time-out leaves the counter as it was.
      sem->counter++;
      result = 0;
      break;
    }
  }
  sem->counter--;
  pthread_mutex_unlock(&sem->mutex);
  return result;
}

int zel_sem_timed_wait_ms(zel_sem_t* sem, int32_t ms) {
  struct timeval now;
  ZEL_Get_Time_Of_Day(&now);
  struct timespec deadline = zel_sem_deadline_ms(now, ms);
  int result = 1;
  pthread_mutex_lock(&sem->mutex);
  while (sem->counter == 0) {
    if (ZEL_Cond_Timed_Wait(&sem->condition, &sem->mutex, &deadline) == ETIMEDOUT) {
      // A unit may arrive between the time-out and the mutex being taken again, so the counter
      // decides.
      result = sem->counter != 0;
      break;
    }
  }
  pthread_mutex_unlock(&sem->mutex);
  return result;
}

void zel_sem_reset(zel_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  sem->counter = 0;
  pthread_mutex_unlock(&sem->mutex);
}

void zel_sem_signal(zel_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  pthread_cond_signal(&sem->condition);
  pthread_mutex_unlock(&sem->mutex);
}

// A signal sent before the wait begins is not remembered.
void zel_sem_wait(zel_sem_t* sem) {
  pthread_mutex_lock(&sem->mutex);
  pthread_cond_wait(&sem->condition, &sem->mutex);
  pthread_mutex_unlock(&sem->mutex);
}

void zel_sem_lock(zel_sem_t* sem) { pthread_mutex_lock(&sem->mutex); }
void zel_sem_unlock(zel_sem_t* sem) { pthread_mutex_unlock(&sem->mutex); }
