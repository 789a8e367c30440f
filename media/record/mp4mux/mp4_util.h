// String and calendar routines of the MP4 muxer. They stand on their own:
// the player's MP4 demuxer is built with them too.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Calendar record, nine 32-bit words in the order of the C library's tm.
struct Mp4UtilTm {
  int32_t sec;
  int32_t min;
  int32_t hour;
  int32_t mday;  // 1-31
  int32_t mon;   // 0-11
  int32_t year;  // mp4_util_mktime: full year; mp4_util_gmtime: years since 1900
  int32_t wday;  // 0 = Sunday
  int32_t yday;  // 0-based
  int32_t isdst;
};
static_assert(sizeof(Mp4UtilTm) == 36);

char* mp4_util_strcat(char* dst, const char* src);
const char* mp4_util_strchr(const char* text, int c);
int mp4_util_strcmp(const char* a, const char* b);
char* mp4_util_strcpy(char* dst, const char* src);
const char* mp4_util_strstr(const char* text, const char* part);
int mp4_util_strncmp(const char* a, const char* b, size_t n);
int mp4_util_toupper(int c);  // a-z only
size_t mp4_util_strlen(const char* text);

// Seconds since 1970-01-01 of a calendar time (full year, 1970-2099); stores
// the day of the year. -1 when the day or month does not exist.
int64_t mp4_util_mktime(Mp4UtilTm* tm);
void mp4_util_gmtime(int64_t seconds, Mp4UtilTm* tm);
// "Sun Sep 05 17:05:18 2009\n" in one static buffer.
const char* mp4_util_asctime(const Mp4UtilTm* tm);
