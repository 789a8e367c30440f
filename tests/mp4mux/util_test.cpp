// The string and calendar routines the player links as well.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <vector>

#include "media/record/mp4mux/mp4_util.h"

namespace {

// Takes the full year, as mp4_util_mktime does, and counts months from 0: (2009, 8, 5) is 5
// September 2009. mp4_util_gmtime, by contrast, gives years since 1900.
Mp4UtilTm date(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0) {
  Mp4UtilTm t = {};
  t.year = year, t.mon = mon, t.mday = mday, t.hour = hour, t.min = min, t.sec = sec;
  return t;
}

TEST(Mp4UtilTime, MktimeAgainstTheCLibrary) {
  struct Case {
    int year, mon, mday, hour, min, sec;
  };
  for (const Case& c :
       {Case{1970, 0, 1, 0, 0, 0}, Case{2000, 1, 29, 12, 0, 0}, Case{2009, 8, 5, 17, 5, 18},
        Case{2012, 11, 31, 23, 59, 59}, Case{2099, 11, 31, 23, 59, 59}, Case{2100 - 1, 1, 28, 1, 2, 3}}) {
    Mp4UtilTm t = date(c.year, c.mon, c.mday, c.hour, c.min, c.sec);
    struct tm ref = {};
    ref.tm_year = c.year - 1900, ref.tm_mon = c.mon, ref.tm_mday = c.mday;
    ref.tm_hour = c.hour, ref.tm_min = c.min, ref.tm_sec = c.sec;
    // timegm works in UTC, so the machine's time zone plays no part. It also fills in tm_yday,
    // against which the yday that mp4_util_mktime writes back is checked.
    const time_t want = timegm(&ref);
    EXPECT_EQ(mp4_util_mktime(&t), static_cast<int64_t>(want)) << c.year << "-" << c.mon << "-" << c.mday;
    EXPECT_EQ(t.yday, ref.tm_yday);
  }
}

TEST(Mp4UtilTime, MktimeRefusesDaysThatDoNotExist) {
  // 31 September, 29 February in a common year, 30 February, a thirteenth month and day 0. The C
  // library would roll such dates over to a neighbouring day; this routine answers -1.
  for (Mp4UtilTm t :
       {date(2009, 8, 31), date(2001, 1, 29), date(1900 + 200, 1, 30), date(2009, 12, 1), date(2009, 0, 0)})
    EXPECT_EQ(mp4_util_mktime(&t), -1) << t.year << "-" << t.mon << "-" << t.mday;
  // The same 29 February is accepted in 2000, a leap year.
  Mp4UtilTm leap = date(2000, 1, 29, 12);
  EXPECT_EQ(mp4_util_mktime(&leap), 951825600);
}

TEST(Mp4UtilTime, GmtimeAndAsctime) {
  // The epoch, a leap day, an ordinary time, the last second of 2099, and a day before the epoch,
  // where the division has to round down.
  for (int64_t s : {int64_t(0), int64_t(951782400), int64_t(1252170318), int64_t(4102444799), int64_t(-86400)}) {
    Mp4UtilTm t;
    mp4_util_gmtime(s, &t);
    const time_t tt = static_cast<time_t>(s);
    struct tm ref;
    gmtime_r(&tt, &ref);
    EXPECT_EQ(t.sec, ref.tm_sec);
    EXPECT_EQ(t.min, ref.tm_min);
    EXPECT_EQ(t.hour, ref.tm_hour);
    EXPECT_EQ(t.mday, ref.tm_mday);
    EXPECT_EQ(t.mon, ref.tm_mon);
    EXPECT_EQ(t.year, ref.tm_year);
    EXPECT_EQ(t.wday, ref.tm_wday);
    EXPECT_EQ(t.yday, ref.tm_yday);
    EXPECT_EQ(t.isdst, 0);
  }
  // Far-off times, as a file's 64-bit creation time may hold: 400 years
  // later is the same calendar day (and weekday) 400 years on.
  constexpr int64_t kCycle = int64_t(146097) * 86400;  // 400 years
  // 146097 days are exactly 20871 weeks, which is why the weekday repeats too. The largest value
  // still leaves room to add a cycle without overflow.
  for (int64_t s : {int64_t(1) << 62, -(int64_t(1) << 62), 1252170318 + kCycle * 2500}) {
    Mp4UtilTm a, b;
    mp4_util_gmtime(s, &a);
    mp4_util_gmtime(s + kCycle, &b);
    EXPECT_EQ(b.year, a.year + 400) << s;
    EXPECT_EQ(std::vector<int32_t>({a.sec, a.min, a.hour, a.mday, a.mon, a.wday, a.yday}),
              std::vector<int32_t>({b.sec, b.min, b.hour, b.mday, b.mon, b.wday, b.yday}))
        << s;
    EXPECT_TRUE(a.mon >= 0 && a.mon < 12 && a.mday >= 1 && a.mday <= 31 && a.yday >= 0 && a.yday < 366) << s;
  }
  Mp4UtilTm t;
  mp4_util_gmtime(1252170318 + kCycle * 2500, &t);
  // 2500 cycles are a million years, and 2009 is held as 109.
  EXPECT_EQ(t.year, 109 + 1000000);
  // Days are counted from 0: 243 days come before September, and the 5th adds 4.
  EXPECT_EQ(t.yday, 247);
  mp4_util_gmtime(1252170318, &t);
  // The day is padded with a zero, where the C library's asctime would use a space.
  EXPECT_STREQ(mp4_util_asctime(&t), "Sat Sep 05 17:05:18 2009\n");
  // The base is noon on 29 February 2000; 11 hours and 61 seconds later it is 23:01:01 on the same
  // day.
  mp4_util_gmtime(951825600 + 3600 * 11 + 61, &t);
  EXPECT_STREQ(mp4_util_asctime(&t), "Tue Feb 29 23:01:01 2000\n");
}

TEST(Mp4UtilString, BehaveAsTheCLibrary) {
  char buf[32];
  EXPECT_EQ(mp4_util_strcpy(buf, "avc1"), buf);
  EXPECT_STREQ(buf, "avc1");
  EXPECT_STREQ(mp4_util_strcat(buf, "/mp4a"), "avc1/mp4a");
  EXPECT_EQ(mp4_util_strlen(buf), 9u);
  EXPECT_EQ(mp4_util_strlen(""), 0u);
  EXPECT_EQ(mp4_util_strchr(buf, '/'), buf + 4);
  // Searching for 0 finds the terminator, which lies at the string's length, 9.
  EXPECT_EQ(mp4_util_strchr(buf, 0), buf + 9);
  EXPECT_EQ(mp4_util_strchr(buf, 'z'), nullptr);
  EXPECT_EQ(mp4_util_strstr(buf, "mp4"), buf + 5);
  EXPECT_EQ(mp4_util_strstr(buf, ""), buf);
  EXPECT_EQ(mp4_util_strstr(buf, "mp4b"), nullptr);
  // The pair with \xff shows that bytes compare as unsigned: it sorts after "a". Just the sign of
  // the result is compared, since the C library promises no particular value.
  for (auto [a, b] : {std::pair{"abc", "abd"}, {"ab", "abc"}, {"abc", "abc"}, {"\xff", "a"}, {"", ""}}) {
    const int want = strcmp(a, b);
    const int got = mp4_util_strcmp(a, b);
    EXPECT_EQ(got < 0, want < 0) << a << " " << b;
    EXPECT_EQ(got == 0, want == 0) << a << " " << b;
    // With a limit of 2, "abc" equals "abd" and "ab" equals "abc", though the full comparison
    // tells them apart.
    EXPECT_EQ((mp4_util_strncmp(a, b, 2) == 0), (strncmp(a, b, 2) == 0)) << a << " " << b;
  }
  EXPECT_EQ(mp4_util_toupper('a'), 'A');
  EXPECT_EQ(mp4_util_toupper('z'), 'Z');
  EXPECT_EQ(mp4_util_toupper('4'), '4');
  EXPECT_EQ(mp4_util_toupper(0xE4), 0xE4);  // ASCII letters only
}

}  // namespace
