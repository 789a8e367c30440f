// Levels and categories of the programs' diagnostics.
//
// Every diagnostic line has a level and a category, the base name of the
// source file that prints it ("omx_base_port.cpp"). A line prints when its
// level is at or above the threshold, or when it is a debug line of a
// category asked for:
//
//   ZEL_LOG_LEVEL   error, warn, info (the default) or debug
//   ZEL_LOG_DEBUG   comma-separated names; a category containing one of them
//                   prints its debug lines too ("all" for every category)
//
// The default level prints the errors, the warnings and the console texts a
// user reads (info); the debug lines are a component's own chatter, for the
// one who follows that component. The settings are read once, at the first
// line; tests change them through the setters.
#pragma once

#include <stdio.h>

enum zel_log_level : int {
  ZEL_LOG_ERROR = 0,
  ZEL_LOG_WARN = 1,
  ZEL_LOG_INFO = 2,
  ZEL_LOG_DEBUG = 3,
};

// True when a line of that level and category prints.
bool zel_log_enabled(int level, const char* category);

// The threshold, and the debug categories as a ZEL_LOG_DEBUG list ("" none).
void zel_log_set_level(int level);
int zel_log_get_level();
void zel_log_set_debug_categories(const char* list);

// The category of a source file: its base name.
constexpr const char* zel_log_category_of(const char* file) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p)
    if (*p == '/') base = p + 1;
  return base;
}
#define ZEL_LOG_CATEGORY zel_log_category_of(__FILE__)

// A printf-style line of that level on a stream, in the category of the
// source file that prints it; the arguments are not evaluated when the line
// does not print.
#define ZEL_LOGF(level, stream, ...) \
  (zel_log_enabled(level, ZEL_LOG_CATEGORY) ? static_cast<void>(fprintf(stream, __VA_ARGS__)) : static_cast<void>(0))
