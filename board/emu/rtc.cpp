/*
 * Emulates a real-time clock as the host's system clock, sped up by a rate if asked, plus an
 * offset. Setting the time through ioctl only recomputes the offset. A read on an open file waits
 * in wait_interrupt, which asks next_event_locked for the first update or alarm after last_irq_
 * and moves last_irq_ on as it delivers. One mutex guards the state, and a change that can move
 * the next event notifies changed_, so a sleeping reader works out its wait afresh.
 */
#include "board/emu/rtc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace board::emu {

namespace {

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The kernel refuses records that name no real second (rtc_valid_tm).
bool valid(const struct rtc_time& tm) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_year < 70 || tm.tm_mon < 0 || tm.tm_mon > 11) return false;
  // The month is known to be in range here, so it can index days. The leap test takes the full
  // year: tm_year 200 is 2100, no leap year, so 29 February is refused there, while tm_year 100
  // (2000) takes it.
  int dim = days[tm.tm_mon] + (tm.tm_mon == 1 && leap(tm.tm_year + 1900) ? 1 : 0);
  return tm.tm_mday >= 1 && tm.tm_mday <= dim && tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 &&
         tm.tm_min < 60 && tm.tm_sec >= 0 && tm.tm_sec < 60;
}

// The clock keeps a calendar, not a zone: seconds are counted as if in UTC.
time_t to_seconds(const struct rtc_time& r) {
  struct tm tm {};
  tm.tm_sec = r.tm_sec;
  tm.tm_min = r.tm_min;
  tm.tm_hour = r.tm_hour;
  tm.tm_mday = r.tm_mday;
  tm.tm_mon = r.tm_mon;
  tm.tm_year = r.tm_year;
  return timegm(&tm);
}

// The clock's range, as a kernel clock has one (a time outside it is
// refused with ERANGE): up to the end of 2199, well inside what the
// nanosecond count of the host clock holds (to April 2262), so the offset
// and the time read never overflow.
constexpr time_t kLastSecond = 7258118399;  // 2199-12-31 23:59:59 UTC
bool in_range(const struct rtc_time& tm) { return to_seconds(tm) <= kLastSecond; }

struct rtc_time to_rtc(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  struct rtc_time r {};
  r.tm_sec = tm.tm_sec;
  r.tm_min = tm.tm_min;
  r.tm_hour = tm.tm_hour;
  r.tm_mday = tm.tm_mday;
  r.tm_mon = tm.tm_mon;
  r.tm_year = tm.tm_year;
  r.tm_wday = tm.tm_wday;
  r.tm_yday = tm.tm_yday;
  r.tm_isdst = 0;
  return r;
}

class RtcFile : public File {
 public:
  RtcFile(std::shared_ptr<Rtc> dev, int flags) : dev_(std::move(dev)), flags_(flags) {}
  int ioctl(unsigned long request, void* arg) override { return dev_->ioctl(request, arg); }
  ssize_t read(void* buf, size_t len) override { return dev_->wait_interrupt(buf, len, flags_ & O_NONBLOCK); }
  ssize_t write(const void*, size_t) override {
    errno = EINVAL;
    return -1;
  }
  short poll_events() override { return dev_->interrupt_due() ? POLLIN : 0; }

 private:
  std::shared_ptr<Rtc> dev_;
  int flags_;
};

}  // namespace

std::unique_ptr<File> Rtc::open(const std::string&, int flags, mode_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested at open only: a file opened before the clock was taken away goes on working.
    if (!present_) {
      errno = ENOENT;
      return nullptr;
    }
  }
  return std::make_unique<RtcFile>(std::static_pointer_cast<Rtc>(shared_from_this()), flags);
}

Rtc::Clock::time_point Rtc::base_locked() const {
  if (rate_ == 1) return Clock::now();
  // At rate 60, two host seconds after the anchor count as 120.
  return anchor_ + (Clock::now() - anchor_) * rate_;
}

Rtc::Clock::time_point Rtc::now_locked() const { return base_locked() + offset_; }

void Rtc::set_rate(int factor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (factor < 1) factor = 1;
  // The time is read under the old rate first, and the offset is then worked out against the new
  // base, so the clock runs on without a jump.
  Clock::time_point current = now_locked();
  rate_ = factor;
  anchor_ = Clock::now();
  offset_ = current - base_locked();
  changed_.notify_all();
}

void Rtc::set(const struct rtc_time& tm) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_range(tm)) return;
  offset_ = Clock::from_time_t(to_seconds(tm)) - base_locked();
  // Interrupts count from the new time. Otherwise a clock set forward would deliver the seconds it
  // skipped, and one set back would stay silent until it passed the old time.
  last_irq_ = now_locked();
  changed_.notify_all();
}

struct rtc_time Rtc::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return to_rtc(Clock::to_time_t(now_locked()));
}

long long Rtc::offset_seconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::duration_cast<std::chrono::seconds>(offset_).count();
}

void Rtc::fail_request(unsigned long request, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (err == 0) {
    faults_.erase(request);
  } else {
    faults_[request] = err;
  }
}

void Rtc::set_present(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = present;
}

int Rtc::set_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sets_;
}

int Rtc::ioctl(unsigned long request, void* arg) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto fault = faults_.find(request);
  if (fault != faults_.end()) {
    errno = fault->second;
    return -1;
  }
  auto* tm = static_cast<struct rtc_time*>(arg);
  switch (request) {
    case RTC_RD_TIME:
      if (!tm) break;
      *tm = to_rtc(Clock::to_time_t(now_locked()));
      return 0;
    case RTC_SET_TIME:
      if (!tm) break;
      // The calendar check comes first, so 31 February gives EINVAL in any year and ERANGE is left
      // for real dates.
      if (!valid(*tm)) {
        errno = EINVAL;
        return -1;
      }
      if (!in_range(*tm)) {
        errno = ERANGE;
        return -1;
      }
      offset_ = Clock::from_time_t(to_seconds(*tm)) - base_locked();
      last_irq_ = now_locked();
      ++sets_;
      changed_.notify_all();
      return 0;
    case RTC_ALM_SET:
      if (!tm) break;
      // Only the time of day matters, since next_event_locked takes the date from the last
      // interrupt.
      if (tm->tm_hour < 0 || tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_sec < 0 ||
          tm->tm_sec > 59) {
        errno = EINVAL;
        return -1;
      }
      alarm_ = *tm;
      alarm_set_ = true;
      changed_.notify_all();
      return 0;
    case RTC_ALM_READ:
      if (!tm) break;
      memset(tm, 0, sizeof *tm);
      tm->tm_hour = alarm_.tm_hour;
      tm->tm_min = alarm_.tm_min;
      tm->tm_sec = alarm_.tm_sec;
      return 0;
    case RTC_AIE_ON:
    case RTC_AIE_OFF:
      aie_ = request == RTC_AIE_ON;
      // What came due while the interrupt was off is dropped. Alarm and update share last_irq_, so
      // switching one also moves the starting point of the other.
      last_irq_ = now_locked();
      changed_.notify_all();
      return 0;
    case RTC_UIE_ON:
    case RTC_UIE_OFF:
      uie_ = request == RTC_UIE_ON;
      last_irq_ = now_locked();
      changed_.notify_all();
      return 0;
    default: errno = ENOTTY; return -1;
  }
  errno = EFAULT;
  return -1;
}

// The earliest enabled interrupt after the last delivered one: the next
// whole second (update) or the next time of day the alarm names (alarm).
Rtc::Clock::time_point Rtc::next_event_locked(unsigned int* kind) const {
  Clock::time_point best = Clock::time_point::max();
  *kind = 0;
  if (uie_) {
    // From 10.4 the next update is at 11, and from exactly 11 it is at 12, so a delivered second
    // is not given twice.
    auto secs = std::chrono::floor<std::chrono::seconds>(last_irq_) + std::chrono::seconds(1);
    best = secs;
    *kind = RTC_UF;
  }
  if (aie_ && alarm_set_) {
    time_t base = Clock::to_time_t(last_irq_);
    struct rtc_time day = to_rtc(base);
    day.tm_hour = alarm_.tm_hour;
    day.tm_min = alarm_.tm_min;
    day.tm_sec = alarm_.tm_sec;
    time_t at = to_seconds(day);
    // A time already reached today means tomorrow: after 12:00:00, an alarm for 06:30:00 is due
    // the next morning. Equality counts as reached, or a delivered alarm would fire again at once.
    if (at <= base) at += 86400;
    auto when = Clock::from_time_t(at);
    if (when < best) {
      best = when;
      *kind = RTC_AF;
    } else if (when == best) {
      *kind |= RTC_AF;
    }
  }
  return best;
}

bool Rtc::interrupt_due() {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned int kind;
  return next_event_locked(&kind) <= now_locked();
}

ssize_t Rtc::wait_interrupt(void* buf, size_t len, bool nonblocking) {
  if (len < sizeof(unsigned int)) {
    errno = EINVAL;
    return -1;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    unsigned int kind;
    Clock::time_point at = next_event_locked(&kind);
    Clock::time_point now = now_locked();
    if (kind != 0 && at <= now) {
      // Moved to the event and not to now, so a slow reader gets the missed seconds in turn: with
      // the last at 10.4 and now 13.5, three reads return at once, for 11, 12 and 13.
      last_irq_ = at;
      unsigned int word = (1u << kRtcIrqCountShift) | RTC_IRQF | kind;
      memcpy(buf, &word, sizeof word);
      return sizeof word;
    }
    if (nonblocking) {
      errno = EAGAIN;
      return -1;
    }
    if (kind == 0) {
      changed_.wait(lock);
    } else {
      // The gap is in the clock's time, the wait in the host's: 30 seconds ahead at rate 60 is
      // half a second. The extra 100 microseconds cover the rounding of the division.
      changed_.wait_for(lock, (at - now) / rate_ + std::chrono::microseconds(100));
    }
  }
}

ZEL_BOARD_DEVICE(Rtc, "/dev/rtc0");

}  // namespace board::emu
