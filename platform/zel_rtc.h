// The real-time clock (/dev/rtc0) in calendar form, and the time formatters
// used for file names, snapshot names and the console.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// The kernel's RTC record with a full year and a month counted from 1.
struct RtcTime {
  int32_t tm_sec;  // 0-59
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;  // 1-31
  int32_t tm_mon;   // 1-12
  int32_t tm_year;  // full year, e.g. 2013
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
};
static_assert(sizeof(RtcTime) == 36, "RtcTime travels in frames and IPC payloads");

// Called after the clock was set, with the clock minus the system time in
// seconds. The program that owns the shared status block registers the
// function that stores it there; none is registered by default.
using ZEL_RTC_Offset_Hook = void (*)(int32_t seconds);
void ZEL_RTC_Set_Offset_Hook(ZEL_RTC_Offset_Hook hook);

// Results: 1 success, 0 failure.
int ZEL_RTC_Open();
int ZEL_RTC_Close();
int ZEL_RTC_Get_Time(RtcTime* time);
// The caller's record is not changed.
int ZEL_RTC_Set_Time(const RtcTime* time);

// "%04d%02d%02d_%02d%02d%02d" of the given time (recording file names).
int ZEL_RTC_Format_File_Time(char* buffer, size_t size, const RtcTime* time);
// "%04d-%02d-%02d-%02d-%02d-%02d" of the clock; the buffer is untouched when
// the clock cannot be read.
int ZEL_RTC_Get_Time_String(char* buffer, size_t size);
// As above with a per-slot count of earlier calls within the same second
// appended ("-%02d"); slots 0-3 (the channels).
int ZEL_RTC_Get_Time_String_Seq(char* buffer, size_t size, int slot);

// destination := source + hours, through the local-time conversion (so with
// the zone at UTC it is exactly the source plus the hours). The source may be
// the destination.
int ZEL_Time_Add_Hours(const RtcTime* source, RtcTime* destination, int hours);
// Seconds from b to a.
int32_t ZEL_Time_Diff(const RtcTime* a, const RtcTime* b);
// The calendar time read as local time (mktime), in seconds since 1970.
time_t ZEL_Time_To_Local_Seconds(const RtcTime* time);

// Waits for the clock to reach a time later than now, then hands the clock's
// time to the callback.
struct ZEL_RTC_Alarm {
  RtcTime time;
  void (*callback)(const RtcTime* now);
};
int ZEL_RTC_Wait_Alarm(const ZEL_RTC_Alarm* alarm);
// Calls callback(tick) for each update interrupt, ticks from 1, until count
// ticks (0: until a read fails). 1 when count ticks were seen.
int ZEL_RTC_Wait_Update(int count, void (*callback)(int tick));
