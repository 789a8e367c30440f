// The host's clocks and the test clock behind board_clock_now, board_sleep_us,
// board_cond_timedwait and board_poll's time-out.
#include "board/test_clock.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "board/board_internal.h"

namespace {

int64_t host_us(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct timespec to_timespec(int64_t us) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

int64_t from_timespec(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void host_sleep_us(int64_t us) {
  if (us <= 0) {
    // A sleep of nothing still gives the processor away, as the kernel's does.
    const struct timespec none = {0, 0};
    nanosleep(&none, nullptr);
    return;
  }
  const struct timespec until = to_timespec(host_us(CLOCK_MONOTONIC) + us);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// A sleep, timed wait or poll waiting for the test clock. A timed waiter
// names its condition and mutex, so that the clock can wake it.
struct Pending {
  int64_t deadline;  // monotonic µs on the test clock
  pthread_cond_t* cond = nullptr;
  pthread_mutex_t* mutex = nullptr;
  bool released = false;  // the clock stopped; left is what remained
  int64_t left = 0;
  pthread_t thread = pthread_self();  // the waiter
  // A poll looks at its descriptors in slices of the host's time; the time
  // on the test clock at the start of the last slice that found nothing.
  bool polls = false;
  int64_t looked_at = INT64_MIN;
};

// A waiter that is between its check and its wait when the clock wakes it
// still holds its mutex; it looks at the clock again after this long.
constexpr int64_t kRecheckUs = 5000;
constexpr int kPollSliceMs = 2;

struct Clock {
  std::mutex lock;
  std::condition_variable moved;  // the time moved, or the pending set grew
  std::atomic<bool> running{false};
  int64_t now = 0;        // monotonic µs
  int64_t real_base = 0;  // realtime at the start, µs
  int64_t mono_base = 0;  // monotonic at the start, µs
  std::vector<Pending*> pending;

  void add(Pending* p) {
    pending.push_back(p);
    moved.notify_all();
  }
  void remove(Pending* p) { pending.erase(std::find(pending.begin(), pending.end(), p)); }
  // Whether the waiter is at its wait: its deadline lies ahead and, for a
  // poll, it has looked at its descriptors since the clock last moved. A
  // poll whose descriptor became ready is not waiting though it is listed:
  // a host that keeps it from running must not let the clock run past what
  // it has to read.
  bool at_wait(const Pending* p) const { return p->deadline > now && (!p->polls || p->looked_at == now); }
  int64_t realtime() const { return real_base + (now - mono_base); }
  // Called with lock held. A waiter that still holds its mutex is not in its
  // wait yet and sees the time at its next look.
  void wake_due() {
    for (Pending* p : pending) {
      if (!p->cond || p->deadline > now) continue;
      if (pthread_mutex_trylock(p->mutex) == 0) {
        pthread_cond_broadcast(p->cond);
        pthread_mutex_unlock(p->mutex);
      }
    }
    moved.notify_all();
  }
};

Clock& clock_() {
  static Clock c;
  return c;
}

}  // namespace

// ---- The board's calls on a host ----

struct timespec board_clock_now(clockid_t clock) {
  Clock& c = clock_();
  if ((clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC) && c.running.load()) {
    std::lock_guard<std::mutex> l(c.lock);
    if (c.running.load()) return to_timespec(clock == CLOCK_REALTIME ? c.realtime() : c.now);
  }
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts;
}

void board_sleep_us(int64_t us) {
  Clock& c = clock_();
  if (us <= 0) {
    if (!c.running.load()) host_sleep_us(0);
    return;
  }
  std::unique_lock<std::mutex> l(c.lock);
  if (!c.running.load()) {
    l.unlock();
    host_sleep_us(us);
    return;
  }
  Pending p{c.now + us};
  c.add(&p);
  while (!p.released && c.now < p.deadline) c.moved.wait(l);
  c.remove(&p);
  const int64_t left = p.released ? p.left : 0;
  l.unlock();
  if (left > 0) host_sleep_us(left);
}

int board_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline) {
  Clock& c = clock_();
  if (!c.running.load()) return pthread_cond_timedwait(cond, mutex, deadline);
  std::unique_lock<std::mutex> l(c.lock);
  if (!c.running.load()) {
    l.unlock();
    return pthread_cond_timedwait(cond, mutex, deadline);
  }
  Pending p{from_timespec(*deadline) - c.real_base + c.mono_base, cond, mutex};
  if (c.now >= p.deadline) return ETIMEDOUT;
  c.add(&p);
  l.unlock();
  const struct timespec look = to_timespec(host_us(CLOCK_REALTIME) + kRecheckUs);
  pthread_cond_timedwait(cond, mutex, &look);
  l.lock();
  c.remove(&p);
  if (p.released) {
    l.unlock();
    if (p.left <= 0) return ETIMEDOUT;
    const struct timespec rest = to_timespec(host_us(CLOCK_REALTIME) + p.left);
    return pthread_cond_timedwait(cond, mutex, &rest);
  }
  // Woken, or the host's slice ran out: a slice that times out just as the
  // condition is signalled may take that wake-up with it, so the caller is
  // given back a spurious wake-up and looks at its condition again (as it
  // must after any wake-up) rather than waiting on here for a signal that
  // has gone.
  return c.now >= p.deadline ? ETIMEDOUT : 0;
}

namespace board::internal {

int poll_on_clock(struct pollfd* fds, nfds_t nfds, int timeout_ms, int (*poll_now)(struct pollfd*, nfds_t, int)) {
  Clock& c = clock_();
  if (timeout_ms <= 0 || !c.running.load()) return poll_now(fds, nfds, timeout_ms);
  std::unique_lock<std::mutex> l(c.lock);
  if (!c.running.load()) {
    l.unlock();
    return poll_now(fds, nfds, timeout_ms);
  }
  Pending p{c.now + int64_t{timeout_ms} * 1000};
  p.polls = true;
  c.add(&p);
  for (;;) {
    const int64_t seen = c.now;
    l.unlock();
    const int r = poll_now(fds, nfds, kPollSliceMs);
    l.lock();
    if (r != 0 || p.released || c.now >= p.deadline) {
      c.remove(&p);
      const int64_t left = p.released ? p.left : 0;
      l.unlock();
      if (r != 0 || left <= 0) return r;
      return poll_now(fds, nfds, static_cast<int>((left + 999) / 1000));
    }
    if (p.looked_at != seen) {
      p.looked_at = seen;
      c.moved.notify_all();
    }
  }
}

}  // namespace board::internal

// ---- The test clock ----

namespace board::test_clock {

void start() {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  if (c.running.load()) return;
  c.mono_base = host_us(CLOCK_MONOTONIC);
  c.real_base = host_us(CLOCK_REALTIME);
  c.now = c.mono_base;
  c.running.store(true);
}

void stop() {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  if (!c.running.load()) return;
  c.running.store(false);
  for (Pending* p : c.pending) {
    p->released = true;
    p->left = std::max<int64_t>(0, p->deadline - c.now);
  }
  c.wake_due();
  for (Pending* p : c.pending) {
    if (p->cond && pthread_mutex_trylock(p->mutex) == 0) {
      pthread_cond_broadcast(p->cond);
      pthread_mutex_unlock(p->mutex);
    }
  }
}

bool running() { return clock_().running.load(); }

int64_t now_us() {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  return c.running.load() ? c.now : host_us(CLOCK_MONOTONIC);
}

void advance_us(int64_t us) {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  if (!c.running.load() || us < 0) return;
  c.now += us;
  c.wake_due();
}

int64_t advance_to_next() {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  if (!c.running.load() || c.pending.empty()) return -1;
  int64_t next = c.pending.front()->deadline;
  for (const Pending* p : c.pending) next = std::min(next, p->deadline);
  if (next > c.now) c.now = next;
  c.wake_due();
  return next;
}

int pending() {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  return static_cast<int>(c.pending.size());
}

bool wait_pending(int n, int timeout_ms) {
  Clock& c = clock_();
  std::unique_lock<std::mutex> l(c.lock);
  return c.moved.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
    return std::count_if(c.pending.begin(), c.pending.end(), [&](const Pending* p) { return c.at_wait(p); }) >= n;
  });
}

int64_t next_deadline_us() {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  if (c.pending.empty()) return -1;
  int64_t next = c.pending.front()->deadline;
  for (const Pending* p : c.pending) next = std::min(next, p->deadline);
  return next;
}

int64_t deadline_of(pthread_t thread) {
  Clock& c = clock_();
  std::lock_guard<std::mutex> l(c.lock);
  for (const Pending* p : c.pending)
    if (pthread_equal(p->thread, thread) && c.at_wait(p)) return p->deadline;
  return -1;
}

bool wait_threads(const std::vector<pthread_t>& threads, int timeout_ms) {
  Clock& c = clock_();
  std::unique_lock<std::mutex> l(c.lock);
  return c.moved.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
    return std::all_of(threads.begin(), threads.end(), [&](pthread_t t) {
      return std::any_of(c.pending.begin(), c.pending.end(),
                         [&](const Pending* p) { return pthread_equal(p->thread, t) && c.at_wait(p); });
    });
  });
}

namespace {

// Moves the clock deadline by deadline up to `until_us`, each time only once
// `settled` says the threads followed are at their next wait.
template <class Settled>
bool run_settled_until(int64_t until_us, Settled settled) {
  for (;;) {
    if (!settled()) return false;
    const int64_t next = next_deadline_us();
    if (next < 0 || next > until_us) break;
    advance_to_next();
  }
  const int64_t now = now_us();
  if (until_us > now) advance_us(until_us - now);
  return settled();
}

}  // namespace

bool run_threads_until(int64_t until_us, const std::vector<pthread_t>& threads, int timeout_ms) {
  return run_settled_until(until_us, [&] { return wait_threads(threads, timeout_ms); });
}

bool run_until(int64_t until_us, int n, int timeout_ms) {
  return run_settled_until(until_us, [&] { return wait_pending(n, timeout_ms); });
}

}  // namespace board::test_clock
