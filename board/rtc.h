// The real-time clock device (/dev/rtc0): the kernel's standard RTC requests
// and time record, shared by the clock helpers and the emulated clock.
#pragma once

#include <linux/rtc.h>

// The driver record is nine 32-bit words; the request numbers carry its size.
static_assert(sizeof(struct rtc_time) == 36, "rtc_time is nine 32-bit words");
static_assert(RTC_RD_TIME == 0x80247009u && RTC_SET_TIME == 0x4024700Au, "RTC time requests");
static_assert(RTC_ALM_SET == 0x40247007u && RTC_ALM_READ == 0x80247008u, "RTC alarm requests");
static_assert(RTC_AIE_ON == 0x7001 && RTC_AIE_OFF == 0x7002 && RTC_UIE_ON == 0x7003 && RTC_UIE_OFF == 0x7004,
              "RTC interrupt requests");

// The interrupt word that a blocking read of the device returns: the number
// of interrupts since the last read in the upper bits, their kinds below.
constexpr unsigned int kRtcIrqCountShift = 8;
