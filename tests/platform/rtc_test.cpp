/*
 * Checks the clock functions against an emulated /dev/rtc0: reading, setting, formatting and
 * waiting for its interrupts, and the calendar arithmetic beside them. Tests put a time into the
 * device directly, open the clock and compare what the functions return with what the device
 * holds. The functions use full years and months from 1, the device years from 1900 and months
 * from 0, so expected values differ by side. Hooks and callbacks are plain functions and leave
 * their results in globals.
 */
#include "platform/zel_rtc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "board/emu/rtc.h"
#include "board/test_clock.h"
#include "platform/zel_time.h"
#include "tests/platform/rtc_times.h"
#include "tests/support/board_root.h"

namespace {

// Takes the values as a person writes them, with the full year and January as 1. Fields not set
// here, such as the weekday, stay 0.
RtcTime calendar(int year, int mon, int mday, int hour, int min, int sec) {
  RtcTime t{};
  t.tm_year = year;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

using rtctest::kernel_time;

// Counts the hook's calls, so a test can also tell that it did not run.
std::atomic<int> g_offset_calls{0};
std::atomic<int32_t> g_offset{0};
void record_offset(int32_t seconds) {
  g_offset = seconds;
  ++g_offset_calls;
}

// Gives the seconds since 1970, read as UTC. The fields are copied unchanged because both
// structures count years from 1900 and months from 0.
time_t timegm_of(struct rtc_time k) {
  struct tm tm {};
  tm.tm_year = k.tm_year, tm.tm_mon = k.tm_mon, tm.tm_mday = k.tm_mday;
  tm.tm_hour = k.tm_hour, tm.tm_min = k.tm_min, tm.tm_sec = k.tm_sec;
  return timegm(&tm);
}
// For waits where only the passing of time matters.
void ignore_tick(int) {}

class Rtc : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    // Makes local time equal UTC, so that no conversion shifts the hours; tzset makes the change
    // take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    dev = board::emu::device<board::emu::Rtc>("/dev/rtc0");
    ASSERT_TRUE(dev);
    g_offset_calls = 0;
  }
  void TearDown() override {
    ZEL_RTC_Close();
    // The hook is global and would otherwise still be called in later tests.
    ZEL_RTC_Set_Offset_Hook(nullptr);
  }
  std::shared_ptr<board::emu::Rtc> dev;
};

TEST_F(Rtc, ReadsWithFullYearAndMonthFromOne) {
  dev->set(kernel_time(2013, 1, 7, 9, 0, 0));
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  RtcTime t{};
  ASSERT_EQ(ZEL_RTC_Get_Time(&t), 1);
  EXPECT_EQ(t.tm_year, 2013);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 7);
  EXPECT_EQ(t.tm_hour, 9);
  EXPECT_EQ(t.tm_min, 0);
  // kernel_time leaves the weekday at 0, so the 1 must have been worked out from the date.
  EXPECT_EQ(t.tm_wday, 1);  // a Monday
}

// On the test clock, a thousand seconds past the host's: the offset is
// taken against the system time the programs read, to the second.
TEST_F(Rtc, SetMovesOnlyTheClockAndReportsItsOffset) {
  board::test_clock::Scope clock;
  board::test_clock::advance_us(int64_t{1000} * 1000000);
  ZEL_RTC_Set_Offset_Hook(record_offset);
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  const RtcTime given = calendar(2013, 1, 7, 9, 0, 0);
  // The set call gets a copy, to show that it converts year and month without changing its
  // argument.
  RtcTime copy = given;
  time_t host_before = time(nullptr);
  ASSERT_EQ(ZEL_RTC_Set_Time(&copy), 1);
  EXPECT_EQ(memcmp(&copy, &given, sizeof given), 0);

  struct rtc_time now = dev->now();
  // 2013 minus 1900; January is month 0 on this side.
  EXPECT_EQ(now.tm_year, 113);
  EXPECT_EQ(now.tm_mon, 0);
  EXPECT_EQ(now.tm_hour, 9);
  EXPECT_GE(time(nullptr), host_before);  // the host clock went on as it was
  EXPECT_LT(time(nullptr) - host_before, 5);

  struct tm tm {};
  tm.tm_year = 113;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  EXPECT_EQ(g_offset_calls, 1);
  // The system time read here runs 1000 seconds ahead of the host's. An offset taken against
  // time() would come out 1000 too large.
  EXPECT_EQ(g_offset, timegm(&tm) - ZEL_Get_Time_Sec());
}

// A clock set decades ahead (2099 is more seconds away than 32 bits hold)
// keeps its time and reports its whole offset.
TEST_F(Rtc, FarFutureSetting) {
  ZEL_RTC_Set_Offset_Hook(record_offset);
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  RtcTime given = calendar(2099, 12, 31, 23, 59, 50);
  ASSERT_EQ(ZEL_RTC_Set_Time(&given), 1);
  // The status block's 32-bit word gets the largest offset it holds.
  EXPECT_EQ(g_offset_calls, 1);
  EXPECT_EQ(g_offset, INT32_MAX);
  RtcTime t{};
  ASSERT_EQ(ZEL_RTC_Get_Time(&t), 1);
  EXPECT_EQ(std::vector<int>({t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min}),
            std::vector<int>({2099, 12, 31, 23, 59}));
  // The clock keeps running after it is set, so the seconds may have moved on from 50.
  EXPECT_GE(t.tm_sec, 50);
  struct rtc_time k = kernel_time(2099, 12, 31, 23, 59, 50);
  // Allows two seconds, since the host's time is read again here, later than when the clock was
  // set.
  EXPECT_NEAR(static_cast<double>(dev->offset_seconds()), static_cast<double>(timegm_of(k) - time(nullptr)), 2.0);
  // The next second rolls the clock into 2100.
  dev->set(kernel_time(2099, 12, 31, 23, 59, 59));
  EXPECT_EQ(ZEL_RTC_Wait_Update(1, ignore_tick), 1);
  ASSERT_EQ(ZEL_RTC_Get_Time(&t), 1);
  EXPECT_EQ(t.tm_year, 2100);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 1);
}

// A time the clock cannot hold is refused as the kernel refuses a time
// outside its clock's range, and the clock keeps its time.
TEST_F(Rtc, TimeBeyondTheClocksRangeIsRefused) {
  dev->set(kernel_time(2020, 5, 5, 5, 5, 5));
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  RtcTime far = calendar(2300, 1, 1, 0, 0, 0);
  EXPECT_EQ(ZEL_RTC_Set_Time(&far), 0);
  // Sends the same time straight to the device, to show the reason for the refusal: out of range.
  struct rtc_time k = kernel_time(2300, 1, 1, 0, 0, 0);
  errno = 0;
  EXPECT_EQ(dev->ioctl(RTC_SET_TIME, &k), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(dev->now().tm_year, 120);
  // Placing a time with dev->set is not counted; only times set through the driver's request are.
  EXPECT_EQ(dev->set_count(), 0);
}

TEST_F(Rtc, RefusedSetChangesNothing) {
  ZEL_RTC_Set_Offset_Hook(record_offset);
  dev->set(kernel_time(2020, 5, 5, 5, 5, 5));
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  RtcTime t = calendar(2013, 1, 7, 9, 0, 0);
  dev->fail_request(RTC_SET_TIME, EIO);
  EXPECT_EQ(ZEL_RTC_Set_Time(&t), 0);
  // Takes the forced failure away, so that the next refusal comes from the month alone.
  dev->fail_request(RTC_SET_TIME, 0);
  RtcTime bad = calendar(2013, 13, 7, 9, 0, 0);  // the driver refuses month 13
  EXPECT_EQ(ZEL_RTC_Set_Time(&bad), 0);
  EXPECT_EQ(bad.tm_mon, 13);
  // The hook runs only after a set that succeeded.
  EXPECT_EQ(g_offset_calls, 0);
  EXPECT_EQ(dev->now().tm_year, 120);
  EXPECT_EQ(dev->set_count(), 0);
}

TEST_F(Rtc, WithoutTheDeviceEverythingFails) {
  dev->set_present(false);
  EXPECT_EQ(ZEL_RTC_Open(), 0);
  RtcTime t = calendar(2013, 1, 7, 9, 0, 0);
  EXPECT_EQ(ZEL_RTC_Get_Time(&t), 0);
  EXPECT_EQ(ZEL_RTC_Set_Time(&t), 0);
  char buf[32];
  // The marker shows that a failed call leaves the buffer untouched.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ZEL_RTC_Get_Time_String(buf, sizeof buf), 0);
  EXPECT_EQ(ZEL_RTC_Get_Time_String_Seq(buf, sizeof buf, 0), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(ZEL_RTC_Close(), 0);
}

TEST_F(Rtc, Formatters) {
  RtcTime t = calendar(2013, 1, 7, 9, 5, 3);
  char buf[32];
  ASSERT_EQ(ZEL_RTC_Format_File_Time(buf, sizeof buf, &t), 1);
  EXPECT_STREQ(buf, "20130107_090503");
  // One byte more than the size passed below. With 8, seven characters and the terminator fit, and
  // the ninth byte must keep its marker.
  char small[9];
  memset(small, 'x', sizeof small);
  ZEL_RTC_Format_File_Time(small, 8, &t);  // cut short, never past the size
  EXPECT_STREQ(small, "2013010");
  EXPECT_EQ(small[8], 'x');

  dev->set(kernel_time(2013, 1, 7, 9, 5, 3));
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  ASSERT_EQ(ZEL_RTC_Get_Time_String(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "2013-01-07-09-05-03");
}

TEST_F(Rtc, SequenceCountsCapturesWithinOneSecondPerSlot) {
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  // Leaves nearly a whole second for the calls that follow; they have to fall within the same one
  // to be numbered 00, 01, 02.
  dev->set(kernel_time(2013, 1, 7, 9, 0, 0));  // the clock is at the start of a second
  std::vector<std::string> names;
  char buf[40];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ZEL_RTC_Get_Time_String_Seq(buf, sizeof buf, 0), 1);
    names.push_back(buf);
  }
  // Slot 1 counts for itself and starts at 00, although slot 0 has reached 02.
  ASSERT_EQ(ZEL_RTC_Get_Time_String_Seq(buf, sizeof buf, 1), 1);
  names.push_back(buf);
  // A new second starts the numbering of slot 0 at 00 again.
  dev->set(kernel_time(2013, 1, 7, 9, 0, 1));
  ASSERT_EQ(ZEL_RTC_Get_Time_String_Seq(buf, sizeof buf, 0), 1);
  names.push_back(buf);
  EXPECT_EQ(names,
            (std::vector<std::string>{"2013-01-07-09-00-00-00", "2013-01-07-09-00-00-01", "2013-01-07-09-00-00-02",
                                      "2013-01-07-09-00-00-00", "2013-01-07-09-00-01-00"}));
  // Slot numbers outside the range, on either side, are refused.
  EXPECT_EQ(ZEL_RTC_Get_Time_String_Seq(buf, sizeof buf, 4), 0);
  EXPECT_EQ(ZEL_RTC_Get_Time_String_Seq(buf, sizeof buf, -1), 0);
}

TEST(TimeAddHours, CarriesAndLeavesTheSourceAlone) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    RtcTime from;
    int hours;
    RtcTime to;
  } cases[] = {
      {calendar(2013, 1, 7, 0, 0, 0), 9, calendar(2013, 1, 7, 9, 0, 0)},
      {calendar(2013, 1, 31, 20, 30, 15), 9, calendar(2013, 2, 1, 5, 30, 15)},
      {calendar(2012, 12, 31, 23, 59, 59), 1, calendar(2013, 1, 1, 0, 59, 59)},
      {calendar(2012, 2, 28, 20, 0, 0), 9, calendar(2012, 2, 29, 5, 0, 0)},
      {calendar(2013, 3, 1, 3, 0, 0), -9, calendar(2013, 2, 28, 18, 0, 0)},
  };
  // The rows carry over the end of a day, month and year, into a leap day, and backwards: 20:30:15
  // on 31 January plus 9 hours is 05:30:15 on 1 February.
  for (const Case& c : cases) {
    RtcTime src = c.from;
    RtcTime dst{};
    ASSERT_EQ(ZEL_Time_Add_Hours(&src, &dst, c.hours), 1);
    EXPECT_EQ(memcmp(&src, &c.from, sizeof src), 0);
    EXPECT_EQ(std::vector<int>({dst.tm_year, dst.tm_mon, dst.tm_mday, dst.tm_hour, dst.tm_min, dst.tm_sec}),
              std::vector<int>({c.to.tm_year, c.to.tm_mon, c.to.tm_mday, c.to.tm_hour, c.to.tm_min, c.to.tm_sec}))
        << c.from.tm_year << "-" << c.from.tm_mon << "-" << c.from.tm_mday << " + " << c.hours;
  }
  // Source and destination may be the same object, so the result must not be written before the
  // source has been read.
  RtcTime same = calendar(2013, 12, 31, 20, 0, 0);
  ASSERT_EQ(ZEL_Time_Add_Hours(&same, &same, 9), 1);
  EXPECT_EQ(same.tm_year, 2014);
  EXPECT_EQ(same.tm_mon, 1);
  EXPECT_EQ(same.tm_mday, 1);

  RtcTime a = calendar(2013, 1, 8, 0, 0, 0), b = calendar(2013, 1, 7, 23, 59, 0);
  // The first time minus the second, in seconds: midnight is 60 after 23:59 the day before.
  EXPECT_EQ(ZEL_Time_Diff(&a, &b), 60);
  EXPECT_EQ(a.tm_year, 2013);
}

std::vector<int> g_ticks;
void on_tick(int tick) { g_ticks.push_back(tick); }
RtcTime g_alarm_seen;
// Copies the time instead of keeping the pointer, so that it can be checked after the wait has
// returned.
void on_alarm(const RtcTime* now) { g_alarm_seen = *now; }

TEST_F(Rtc, InterruptsWakeTheBlockingRead) {
  setenv("TZ", "UTC", 1);
  tzset();
  dev->set(kernel_time(2013, 1, 7, 9, 0, 0));
  ASSERT_EQ(ZEL_RTC_Open(), 1);
  // Waits for two updates, one a second, and calls back with 1 and then 2.
  EXPECT_EQ(ZEL_RTC_Wait_Update(2, on_tick), 1);
  EXPECT_EQ(g_ticks, (std::vector<int>{1, 2}));

  // The wait above moved the clock on, so it is put back before the alarm times are compared with
  // it.
  dev->set(kernel_time(2013, 1, 7, 9, 0, 0));
  ZEL_RTC_Alarm alarm{calendar(2013, 1, 7, 8, 59, 59), on_alarm};
  EXPECT_EQ(ZEL_RTC_Wait_Alarm(&alarm), 0);  // not later than now
  // One second ahead of the clock, so the call really waits for the alarm.
  alarm.time = calendar(2013, 1, 7, 9, 0, 1);
  EXPECT_EQ(ZEL_RTC_Wait_Alarm(&alarm), 1);
  // The time handed to the callback may be later than the alarm, but not earlier.
  EXPECT_GE(ZEL_Time_Diff(&g_alarm_seen, &alarm.time), 0);
}

}  // namespace
