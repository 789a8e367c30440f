/*
 * Provides small string routines and calendar conversions without calling the C library. The
 * string functions work on zero-terminated text and build on each other: strcat uses strlen and
 * strcpy, strstr uses strlen and strncmp. Both calendar directions share the leap-year rule and
 * the month table, but they treat the year field differently. asctime formats a record as gmtime
 * fills it.
 */
#include "media/record/mp4mux/mp4_util.h"

namespace {

bool leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int month_days(int64_t year, int mon) { return kMonthDays[mon] + (mon == 1 && leap(year) ? 1 : 0); }

}  // namespace

// The caller guarantees room in dst for both texts and the terminator.
char* mp4_util_strcat(char* dst, const char* src) {
  mp4_util_strcpy(dst + mp4_util_strlen(dst), src);
  return dst;
}

const char* mp4_util_strchr(const char* text, int c) {
  for (;; ++text) {
    // The match is tested before the end, so a search for 0 finds the terminator instead of
    // returning null.
    if (*text == static_cast<char>(c)) return text;
    if (*text == 0) return nullptr;
  }
}

int mp4_util_strcmp(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // Compared as unsigned bytes, so values from 0x80 up sort after ASCII whatever the sign of char.
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

char* mp4_util_strcpy(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

const char* mp4_util_strstr(const char* text, const char* part) {
  const size_t n = mp4_util_strlen(part);
  for (; *text; ++text)
    if (mp4_util_strncmp(text, part, n) == 0) return text;
  // The loop never runs for an empty text, so an empty part is matched here, at the terminator.
  return n == 0 ? text : nullptr;
}

int mp4_util_strncmp(const char* a, const char* b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    if (*a == 0) return 0;
  }
  return 0;
}

int mp4_util_toupper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

size_t mp4_util_strlen(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

int64_t mp4_util_mktime(Mp4UtilTm* tm) {
  const int64_t year = tm->year;
  // A month outside 0-11 would index past the month table: refused like a
  // day that does not exist.
  if (tm->mon < 0 || tm->mon > 11 || tm->mday < 1 || tm->mday > month_days(year, tm->mon)) return -1;
  int yday = tm->mday - 1;
  for (int m = 0; m < tm->mon; ++m) yday += month_days(year, m);
  tm->yday = yday;
  // (year - 1969) / 4 counts the leap days before the year: 1973 gives 3 * 365 + 1 = 1096. It
  // relies on every fourth year being a leap year, which holds up to 2099.
  const int64_t days = 365 * (year - 1970) + (year - 1969) / 4 + yday;
  return days * 86400 + int64_t(tm->hour) * 3600 + int64_t(tm->min) * 60 + tm->sec;
}

void mp4_util_gmtime(int64_t seconds, Mp4UtilTm* tm) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates towards zero, so a time before 1970 needs a borrow: -1 becomes day -1,
  // second 86399.
  if (rest < 0) rest += 86400, --days;
  tm->sec = static_cast<int32_t>(rest % 60);
  tm->min = static_cast<int32_t>(rest / 60 % 60);
  tm->hour = static_cast<int32_t>(rest / 3600);
  // Day 0 was a Thursday, number 4. Adding 7 before the second remainder keeps earlier days
  // positive: day -1 gives 3.
  tm->wday = static_cast<int32_t>(((days + 4) % 7 + 7) % 7);
  // Whole 400-year cycles (146097 days each) first: a creation time read
  // from a file may lie billions of years off and must not be walked year
  // by year.
  int64_t cycles = days / 146097;
  days %= 146097;
  if (days < 0) days += 146097, --cycles;
  // The calendar repeats after 400 years, so the walk below starts at the same place in the cycle
  // and takes fewer than 400 steps.
  int64_t year = 1970 + 400 * cycles;
  while (days >= (leap(year) ? 366 : 365)) days -= leap(year++) ? 366 : 365;
  tm->yday = static_cast<int32_t>(days);
  int mon = 0;
  while (days >= month_days(year, mon)) days -= month_days(year, mon++);
  tm->mon = mon;
  tm->mday = static_cast<int32_t>(days + 1);
  // mp4_util_mktime wants the full year, so this record cannot be passed back without adding 1900.
  tm->year = static_cast<int32_t>(year - 1900);
  tm->isdst = 0;
}

const char* mp4_util_asctime(const Mp4UtilTm* tm) {
  // 25 characters and the terminator. Each call overwrites the text of the one before.
  static char buf[26];
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto two = [](char* p, int v) {
    v = v < 0 ? 0 : v % 100;
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // A weekday or month out of range falls back to the first name, which keeps the index inside the
  // name strings.
  const int wd = tm->wday >= 0 && tm->wday < 7 ? tm->wday : 0;
  const int mo = tm->mon >= 0 && tm->mon < 12 ? tm->mon : 0;
  char* p = buf;
  for (int i = 0; i < 3; ++i) *p++ = kDays[wd * 3 + i];
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = kMonths[mo * 3 + i];
  *p++ = ' ';
  two(p, tm->mday), p += 2, *p++ = ' ';
  two(p, tm->hour), p += 2, *p++ = ':';
  two(p, tm->min), p += 2, *p++ = ':';
  two(p, tm->sec), p += 2, *p++ = ' ';
  // Year 109 prints as 109 / 100 + 19 = 20 followed by 09.
  two(p, tm->year / 100 + 19), p += 2;
  two(p, tm->year % 100), p += 2;
  *p++ = '\n';
  *p = 0;
  return buf;
}
