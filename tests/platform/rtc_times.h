// A calendar time as the RTC driver holds it: years counted from 1900,
// months from 0.
#pragma once

#include "board/emu/rtc.h"

namespace rtctest {

inline struct rtc_time kernel_time(int year, int mon, int mday, int hour, int min, int sec) {
  struct rtc_time t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

}  // namespace rtctest
