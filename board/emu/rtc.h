// /dev/rtc0 of the emulated board: a battery-backed clock kept as an offset
// from the host's wall clock. Setting it moves only the offset; the host
// clock is never touched.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "board/emu/device.h"
#include "board/rtc.h"

namespace board::emu {

class Rtc : public Device {
 public:
  explicit Rtc(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // ---- Test hooks ----
  // Sets the clock to a calendar time (kernel form: years since 1900, month
  // 0-11); a time past the clock's range (the end of 2199) is ignored.
  void set(const struct rtc_time& tm);
  // The clock's calendar time now (kernel form).
  struct rtc_time now();
  // Seconds between the clock and the host's wall clock.
  long long offset_seconds();
  // Makes every later use of an ioctl request fail with err (0 clears it).
  void fail_request(unsigned long request, int err);
  // Makes the clock run factor times faster than the host's (1: true time),
  // so a test of its update and alarm interrupts need not wait seconds.
  void set_rate(int factor);
  // A board without the clock: opens fail with ENOENT.
  void set_present(bool present);
  // Number of accepted RTC_SET_TIME requests.
  int set_count();

  // ---- Driver side, used by the open files ----
  int ioctl(unsigned long request, void* arg);
  // Blocks until an enabled interrupt fires; the kernel's interrupt word.
  ssize_t wait_interrupt(void* buf, size_t len, bool nonblocking);
  bool interrupt_due();

 private:
  using Clock = std::chrono::system_clock;
  Clock::time_point now_locked() const;
  // The host's time as the clock counts it (before its offset).
  Clock::time_point base_locked() const;
  Clock::time_point next_event_locked(unsigned int* kind) const;

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::duration offset_{0};
  int rate_ = 1;
  Clock::time_point anchor_{};
  bool present_ = true;
  std::map<unsigned long, int> faults_;
  int sets_ = 0;
  bool aie_ = false;
  bool uie_ = false;
  bool alarm_set_ = false;
  struct rtc_time alarm_ {};
  Clock::time_point last_irq_{};  // interrupts up to here were delivered
};

}  // namespace board::emu
