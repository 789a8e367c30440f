/*
 * Reads, sets and waits on the clock device through the board layer, and does calendar arithmetic
 * and naming on RtcTime records. ZEL_RTC_Open must succeed before the functions that touch the
 * device; until then they answer 0. Records pass through to_kernel and from_kernel around the
 * ioctls, and through local_seconds where times are compared or shifted. g_rtc holds the one
 * descriptor together with the per-slot state behind the numbered time strings.
 */
#include "platform/zel_rtc.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "board/board.h"
#include "board/rtc.h"
#include "platform/zel_time.h"

namespace {

constexpr int kSlots = 4;

struct ZEL_RTC_State {
  int32_t fd = -1;
  int32_t open = 0;
  // No second yet: the first capture of a slot counts 0.
  int32_t last_second[kSlots] = {-1, -1, -1, -1};
  int32_t sequence[kSlots] = {};
};

ZEL_RTC_State g_rtc;
std::atomic<ZEL_RTC_Offset_Hook> g_offset_hook{nullptr};

// The kernel counts months from 0 and years from 1900: May 2013 is 5 and 2013 in RtcTime, 4 and
// 113 in the kernel's record. from_kernel must undo exactly these two shifts.
struct rtc_time to_kernel(const RtcTime& t) {
  struct rtc_time k {};
  k.tm_sec = t.tm_sec;
  k.tm_min = t.tm_min;
  k.tm_hour = t.tm_hour;
  k.tm_mday = t.tm_mday;
  k.tm_mon = t.tm_mon - 1;
  k.tm_year = t.tm_year - 1900;
  k.tm_wday = t.tm_wday;
  k.tm_yday = t.tm_yday;
  k.tm_isdst = t.tm_isdst;
  return k;
}

RtcTime from_kernel(const struct rtc_time& k) {
  return RtcTime{k.tm_sec,         k.tm_min,  k.tm_hour, k.tm_mday, k.tm_mon + 1,
                 k.tm_year + 1900, k.tm_wday, k.tm_yday, k.tm_isdst};
}

struct tm to_tm(const RtcTime& t) {
  struct tm tm {};
  tm.tm_sec = t.tm_sec;
  tm.tm_min = t.tm_min;
  tm.tm_hour = t.tm_hour;
  tm.tm_mday = t.tm_mday;
  tm.tm_mon = t.tm_mon - 1;
  tm.tm_year = t.tm_year - 1900;
  // With 0, mktime reads the record as standard time, whatever tm_isdst the caller's record
  // carries.
  tm.tm_isdst = 0;
  return tm;
}

// Local-time seconds of a calendar record. mktime reloads the time-zone
// state each call; two channels closing their files at once must not run it
// side by side.
time_t local_seconds(const RtcTime& t) {
  static std::mutex zone_mutex;
  struct tm tm = to_tm(t);
  std::lock_guard<std::mutex> lock(zone_mutex);
  return mktime(&tm);
}

}  // namespace

void ZEL_RTC_Set_Offset_Hook(ZEL_RTC_Offset_Hook hook) { g_offset_hook.store(hook); }

int ZEL_RTC_Open() {
  if (g_rtc.fd >= 0) board_close(g_rtc.fd);  // a second open must not leak the first
  // Also forgets the slots' seconds and counts, even when the open below fails.
  g_rtc = ZEL_RTC_State{};
  int fd = board_open("/dev/rtc0", O_RDONLY);
  if (fd < 0) return 0;
  g_rtc.fd = fd;
  g_rtc.open = 1;
  return 1;
}

int ZEL_RTC_Close() {
  if (!g_rtc.open) return 0;
  board_close(g_rtc.fd);
  g_rtc.open = 0;
  g_rtc.fd = -1;
  return 1;
}

int ZEL_RTC_Get_Time(RtcTime* time) {
  if (!g_rtc.open || time == nullptr) return 0;
  struct rtc_time k {};
  if (board_ioctl(g_rtc.fd, RTC_RD_TIME, &k) < 0) return 0;
  *time = from_kernel(k);
  return 1;
}

int ZEL_RTC_Set_Time(const RtcTime* time) {
  if (!g_rtc.open || time == nullptr) return 0;
  struct rtc_time k = to_kernel(*time);
  if (board_ioctl(g_rtc.fd, RTC_SET_TIME, &k) < 0) return 0;
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
  // hook meanwhile.
  if (ZEL_RTC_Offset_Hook hook = g_offset_hook.load()) {
    // The offset lands in a 32-bit word of the status block: a clock set
    // more than 68 years away reports the nearest value the word holds
    // instead of a wrapped one of the wrong sign.
    // Against the system time the programs read (the board's clock).
    int64_t offset = static_cast<int64_t>(local_seconds(*time)) - ZEL_Get_Time_Sec();
    hook(static_cast<int32_t>(std::clamp<int64_t>(offset, INT32_MIN, INT32_MAX)));
  }
  return 1;
}

int ZEL_RTC_Format_File_Time(char* buffer, size_t size, const RtcTime* t) {
  if (buffer == nullptr || t == nullptr || size == 0) return 0;
  memset(buffer, 0, size);
  // The full text, such as 20130507_090503, needs 16 bytes with its terminator; a smaller buffer
  // gets a cut text and the answer is still 1.
  snprintf(buffer, size, "%04d%02d%02d_%02d%02d%02d", t->tm_year, t->tm_mon, t->tm_mday, t->tm_hour, t->tm_min,
           t->tm_sec);
  return 1;
}

int ZEL_RTC_Get_Time_String(char* buffer, size_t size) {
  RtcTime t;
  if (buffer == nullptr || size == 0 || !ZEL_RTC_Get_Time(&t)) return 0;
  memset(buffer, 0, size);
  snprintf(buffer, size, "%04d-%02d-%02d-%02d-%02d-%02d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec);
  return 1;
}

int ZEL_RTC_Get_Time_String_Seq(char* buffer, size_t size, int slot) {
  if (buffer == nullptr || size == 0 || slot < 0 || slot >= kSlots) return 0;
  RtcTime t;
  if (!ZEL_RTC_Get_Time(&t)) return 0;
  // Only the seconds field is compared, as the names only need to differ
  // within one second.
  if (t.tm_sec == g_rtc.last_second[slot]) {
    ++g_rtc.sequence[slot];
  } else {
    g_rtc.sequence[slot] = 0;
  }
  g_rtc.last_second[slot] = t.tm_sec;
  memset(buffer, 0, size);
  snprintf(buffer, size, "%04d-%02d-%02d-%02d-%02d-%02d-%02d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, g_rtc.sequence[slot]);
  return 1;
}

int ZEL_Time_Add_Hours(const RtcTime* source, RtcTime* destination, int hours) {
  if (source == nullptr || destination == nullptr) return 0;
  // Working in seconds lets gmtime_r carry into days, months and years: with the zone at UTC,
  // 23:00 plus 2 hours is 01:00 on the next day. Negative hours go back.
  time_t t = local_seconds(*source) + static_cast<time_t>(hours) * 3600;
  struct tm out {};
  if (gmtime_r(&t, &out) == nullptr) return 0;
  *destination = RtcTime{out.tm_sec,         out.tm_min,  out.tm_hour, out.tm_mday, out.tm_mon + 1,
                         out.tm_year + 1900, out.tm_wday, out.tm_yday, out.tm_isdst};
  return 1;
}

time_t ZEL_Time_To_Local_Seconds(const RtcTime* time) { return time ? local_seconds(*time) : static_cast<time_t>(-1); }

int32_t ZEL_Time_Diff(const RtcTime* a, const RtcTime* b) {
  if (a == nullptr || b == nullptr) return 0;
  return static_cast<int32_t>(local_seconds(*a) - local_seconds(*b));
}

int ZEL_RTC_Wait_Alarm(const ZEL_RTC_Alarm* alarm) {
  RtcTime now;
  // An alarm time equal to the current second is refused as well, because the difference must be
  // positive; the read below would otherwise wait for a moment already reached.
  if (alarm == nullptr || !ZEL_RTC_Get_Time(&now) || ZEL_Time_Diff(&alarm->time, &now) <= 0) return 0;
  struct rtc_time k = to_kernel(alarm->time);
  if (board_ioctl(g_rtc.fd, RTC_ALM_SET, &k) < 0 || board_ioctl(g_rtc.fd, RTC_ALM_READ, &k) < 0) return 0;
  if (board_ioctl(g_rtc.fd, RTC_AIE_ON, 0ul) < 0) return 0;
  uint32_t word = 0;
  // The read blocks until the device reports an interrupt. The clock is then read again, so the
  // callback gets the current time and not the requested one.
  int ok = board_read(g_rtc.fd, &word, sizeof word) == static_cast<ssize_t>(sizeof word) && ZEL_RTC_Get_Time(&now);
  if (ok && alarm->callback) alarm->callback(&now);
  // Reached after a failed read too, so the alarm interrupt does not stay enabled.
  board_ioctl(g_rtc.fd, RTC_AIE_OFF, 0ul);
  return ok;
}

int ZEL_RTC_Wait_Update(int count, void (*callback)(int tick)) {
  if (!g_rtc.open || board_ioctl(g_rtc.fd, RTC_UIE_ON, 0ul) < 0) return 0;
  int ticks = 0;
  while (count == 0 || ticks < count) {
    uint32_t word = 0;
    if (board_read(g_rtc.fd, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) break;
    ++ticks;
    if (callback) callback(ticks);
  }
  board_ioctl(g_rtc.fd, RTC_UIE_OFF, 0ul);
  // With count 0 the loop ends only on a failed read, so the answer is then 0.
  return count != 0 && ticks == count;
}
