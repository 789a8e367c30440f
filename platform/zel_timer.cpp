/*
 * Polls a fixed set of timer slots from one thread and runs the callbacks of those that are due.
 * Callers create the service, start its thread, then allocate a slot, arm it and later stop or
 * free it; these calls and the polling pass meet under the service's mutex. The pass holds that
 * mutex during a callback, so a free from another thread waits until the callback has returned.
 * Shutting down clears the run flag, waits for the thread to leave and only then releases the
 * memory.
 */
#include "platform/zel_timer.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board/board.h"
#include "platform/zel_time.h"

namespace {

// Null before creation and after destruction. The atomic covers the pointer, not the memory behind
// it, so other threads must have finished with the timers before the service is destroyed.
std::atomic<zel_timer_service*> g_service{nullptr};

bool valid_id(int id) { return id >= 0 && id < ZEL_TIMER_SLOTS; }

// One pass over the slots, each under its own hold of the mutex, so that
// alloc and free from other threads get in between slots.
void due_check(zel_timer_service* s) {
  for (int i = 0; i < ZEL_TIMER_SLOTS; i++) {
    pthread_mutex_lock(&s->mutex);
    zel_timer_slot& slot = s->slots[i];
    if (slot.in_use && slot.running) {
      // Read anew for each slot, because callbacks earlier in the pass may have taken time.
      uint64_t now = static_cast<uint64_t>(ZEL_Get_Time_Usec());
      // With a pass about every 20 ms, a 50 ms timer armed right at a pass fires near 60 ms.
      if (zel_timer_due(slot.start, slot.period, now)) {
        // The next period counts from this check, not from the due time.
        if (slot.periodic)
          slot.start = now;
        else
          slot.running = 0;
        // The slot is settled before the call: the callback may restart,
        // stop or free it, and nothing below touches it afterwards.
        if (slot.callback) slot.callback();
      }
    }
    pthread_mutex_unlock(&s->mutex);
  }
}

bool keep_running(zel_timer_service* s) {
  pthread_mutex_lock(&s->mutex);
  bool run = s->run_flag == 1;
  pthread_mutex_unlock(&s->mutex);
  return run;
}

void* timer_thread(void* arg) {
  auto* s = static_cast<zel_timer_service*>(arg);
  // The flag is looked at once per pass, so a stop may wait for the rest of a pass and one poll
  // sleep.
  while (keep_running(s)) {
    due_check(s);
    ZEL_Sleep_Usec(static_cast<useconds_t>(ZEL_TIMER_POLL_USEC));
  }
  zel_sem_up(s->exit_sem);
  return nullptr;
}

}  // namespace

int zel_timer_create() {
  if (g_service.load()) return 1;
  // Zeroed memory means that no slot is in use or running.
  auto* s = static_cast<zel_timer_service*>(calloc(1, sizeof(zel_timer_service)));
  if (!s) return 0;
  for (int i = 0; i < ZEL_TIMER_SLOTS; i++) s->slots[i].id = static_cast<uint8_t>(i);
  s->exit_sem = static_cast<zel_sem_t*>(calloc(1, sizeof(zel_sem_t)));
  if (!s->exit_sem) {
    free(s);
    return 0;
  }
  if (zel_sem_init(s->exit_sem, 0) != 0) {
    free(s->exit_sem);
    free(s);
    return 0;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int r = pthread_mutex_init(&s->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (r != 0) {
    zel_sem_deinit(s->exit_sem);
    free(s->exit_sem);
    free(s);
    return 0;
  }
  s->thread_result = -1;  // no thread yet
  s->run_flag = 1;
  s->created = 1;
  // Published last, so whoever loads the pointer finds the ids, semaphore and mutex ready.
  g_service.store(s);
  return 1;
}

zel_timer_service* zel_timer_get_service() { return g_service.load(); }

int zel_timer_thread_create(void*) {
  zel_timer_service* s = g_service.load();
  if (!s) return -1;
  if (s->thread_result == 0) return 0;  // already polling
  int r = board_thread_create(&s->thread, SCHED_OTHER, 0, timer_thread, s);
  // Zero doubles as the mark that a thread exists; after a failed creation a later call tries
  // again.
  s->thread_result = r;
  if (r != 0) fprintf(stderr, "[%s] [%d] timer thread create error\n", __func__, __LINE__);
  return r;
}

void zel_timer_thread_stop() {
  zel_timer_service* s = g_service.load();
  if (!s) return;
  pthread_mutex_lock(&s->mutex);
  s->run_flag = 0;
  // Released before the wait below, since the thread needs the mutex to see the flag. A callback
  // must not call this function: it would wait for its own thread.
  pthread_mutex_unlock(&s->mutex);
  // Without a thread (its creation failed) nobody would up the semaphore.
  if (s->thread_result == 0) {
    zel_sem_down(s->exit_sem);
    // The thread ups the semaphore just before it returns; the join makes sure it is gone before
    // its memory is freed.
    pthread_join(s->thread, nullptr);
    s->thread_result = -1;
  }
  zel_timer_destroy();
}

void zel_timer_destroy() {
  // The exchange lets only one caller get the pointer, so a second destroy does nothing.
  zel_timer_service* s = g_service.exchange(nullptr);
  if (!s) return;
  pthread_mutex_destroy(&s->mutex);
  zel_sem_deinit(s->exit_sem);
  free(s->exit_sem);
  free(s);
}

int zel_timer_alloc() {
  zel_timer_service* s = g_service.load();
  if (!s) return -1;
  int id = -1;
  pthread_mutex_lock(&s->mutex);
  for (int i = 0; i < ZEL_TIMER_SLOTS; i++) {
    zel_timer_slot& slot = s->slots[i];
    if (slot.in_use) continue;
    slot.in_use = 1;
    slot.running = 0;
    slot.periodic = 0;
    slot.id = static_cast<uint8_t>(i);
    slot.period = 0;
    slot.start = 0;
    slot.callback = nullptr;
    id = i;
    break;
  }
  pthread_mutex_unlock(&s->mutex);
  return id;
}

int zel_timer_start(int periodic, uint32_t period_ms, int id, zel_timer_callback callback) {
  zel_timer_service* s = g_service.load();
  if (!s || !valid_id(id)) return -1;
  int result = -1;
  pthread_mutex_lock(&s->mutex);
  zel_timer_slot& slot = s->slots[id];
  if (slot.in_use) {
    slot.periodic = periodic ? 1 : 0;
    slot.period = static_cast<uint64_t>(period_ms) * 1000u;
    // Arming a running slot again restarts its period from now and replaces its callback.
    slot.start = static_cast<uint64_t>(ZEL_Get_Time_Usec());
    slot.callback = callback;
    slot.running = 1;
    result = 1;
  }
  pthread_mutex_unlock(&s->mutex);
  return result;
}

void zel_timer_stop(int id) {
  zel_timer_service* s = g_service.load();
  if (!s || !valid_id(id)) return;
  pthread_mutex_lock(&s->mutex);
  s->slots[id].running = 0;
  pthread_mutex_unlock(&s->mutex);
}

int zel_timer_is_running(int id) {
  zel_timer_service* s = g_service.load();
  if (!s || !valid_id(id)) return 0;
  pthread_mutex_lock(&s->mutex);
  int running = s->slots[id].running;
  pthread_mutex_unlock(&s->mutex);
  return running;
}

void zel_timer_free(int id) {
  zel_timer_service* s = g_service.load();
  if (!s || !valid_id(id)) return;
  pthread_mutex_lock(&s->mutex);
  // Clears the id too; the next alloc of the slot sets it again.
  memset(&s->slots[id], 0, sizeof(zel_timer_slot));
  pthread_mutex_unlock(&s->mutex);
}
