/*
 * Runs a countdown on a background thread that calls a reset action, or ends the process, once the
 * time since the last feed reaches the time-out. Open file objects hold no state of their own:
 * their writes, ioctls and closing all go to the shared device, which moves the feed time or the
 * running flag under one mutex. The thread reads the same fields every tick, so a change takes
 * effect without waking it.
 */
#include "board/emu/watchdog.h"

#include <linux/watchdog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace board::emu {

namespace {

class WatchdogFile : public File {
 public:
  explicit WatchdogFile(std::shared_ptr<Watchdog> dev) : dev_(std::move(dev)) {}
  ~WatchdogFile() override { dev_->release(); }
  int ioctl(unsigned long request, void* arg) override { return dev_->ioctl(request, arg); }
  ssize_t write(const void* buf, size_t len) override {
    const char* p = static_cast<const char*>(buf);
    // The 'V' may stand anywhere in the buffer, and a later write without one cancels it. An empty
    // write still feeds, but never reaches memchr.
    dev_->feed(len > 0 && memchr(p, 'V', len) != nullptr);
    return static_cast<ssize_t>(len);
  }
  short poll_events() override { return POLLOUT; }

 private:
  std::shared_ptr<Watchdog> dev_;
};

}  // namespace

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Joined outside the lock, since run() needs the mutex to see stop_. A device that was never
  // opened has no thread to join.
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<File> Watchdog::open(const std::string&, int, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_locked()) return nullptr;
  if (running_ && magic_) magic_ = false;
  running_ = true;
  fed_at_ = Clock::now();
  // Started by the first open and kept across closes, so an unfinished countdown goes on with no
  // file open.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  return std::make_unique<WatchdogFile>(std::static_pointer_cast<Watchdog>(shared_from_this()));
}

int Watchdog::ioctl(unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault_locked(request) != 0) return -1;
  int* word = static_cast<int*>(arg);
  switch (request) {
    case WDIOC_GETSUPPORT: {
      if (!arg) return fail(EFAULT);
      struct watchdog_info info {};
      info.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE;
      snprintf(reinterpret_cast<char*>(info.identity), sizeof info.identity, "zel watchdog");
      memcpy(arg, &info, sizeof info);
      return 0;
    }
    case WDIOC_KEEPALIVE:
      ++feeds_;
      fed_at_ = Clock::now();
      return 0;
    case WDIOC_SETTIMEOUT:
      if (!word) return fail(EFAULT);
      if (*word < 1 || *word > 60) return fail(EINVAL);
      timeout_ = *word;
      fed_at_ = Clock::now();  // as the kernel does, setting the time-out feeds the dog
      return 0;
    case WDIOC_GETTIMEOUT:
      if (!word) return fail(EFAULT);
      *word = timeout_;
      return 0;
    case WDIOC_GETTIMELEFT: {
      if (!word) return fail(EFAULT);
      // Whole watchdog seconds, rounded down: with 100 ms seconds and a time-out of 15, 250 ms
      // after a feed leaves 1250 ms, reported as 12.
      auto left = timeout_locked() - (Clock::now() - fed_at_);
      *word = left.count() > 0 ? static_cast<int>(left / second_) : 0;
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

void Watchdog::feed(bool magic) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++feeds_;
  magic_ = magic;
  fed_at_ = Clock::now();
}

void Watchdog::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the magic close stops the dog; otherwise it keeps counting.
  if (magic_) running_ = false;
}

// The counter runs down in ticks, as the unit's clock does; a tick also
// looks at the stop request, so the thread never waits on anything else.
void Watchdog::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // A tenth of a second_, held within 1 to 10 ms: 1000 ms gives 10, 50 ms gives 5, and 5 ms
    // divides to 0 and is raised to 1.
    const auto tick = std::max(std::chrono::milliseconds(1), std::min(second_ / 10, std::chrono::milliseconds(10)));
    const bool due = running_ && !broken_ && Clock::now() >= fed_at_ + timeout_locked();
    if (!due) {
      lock.unlock();
      std::this_thread::sleep_for(tick);
      lock.lock();
      continue;
    }
    // Cleared first so that one expiry resets once; the next open starts the count again.
    running_ = false;
    auto action = reset_action_;
    // The action runs from a copy without the lock, so it can call this device's methods without
    // deadlock.
    lock.unlock();
    if (action) {
      action();
    } else {
      // _exit does not flush stdio, so buffered output would be lost without this.
      fflush(nullptr);
      _exit(kResetExitStatus);
    }
    lock.lock();
  }
}

void Watchdog::set_second(std::chrono::milliseconds second) {
  std::lock_guard<std::mutex> lock(mutex_);
  second_ = second;
}

void Watchdog::set_broken(bool broken) {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = broken;
}

void Watchdog::set_reset_action(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  reset_action_ = std::move(action);
}

int Watchdog::feeds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return feeds_;
}

int Watchdog::timeout_seconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeout_;
}

ZEL_BOARD_DEVICE(Watchdog, "/dev/watchdog");

}  // namespace board::emu
