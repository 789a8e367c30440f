/*
 * Decides whether a diagnostic line prints. One settings object, built from the environment on
 * first use, holds the threshold and the list of debug names. A line passes on its level alone, or
 * as a debug line through a substring match on its category. The level and a flag are atomics, so
 * the mutex is taken only when a debug line has names to be matched.
 */
#include "platform/zel_log.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The match is exact and case-sensitive, and an unknown name gives the default level.
int level_named(const char* name) {
  if (name == nullptr || *name == '\0') return ZEL_LOG_INFO;
  if (strcmp(name, "error") == 0) return ZEL_LOG_ERROR;
  if (strcmp(name, "warn") == 0) return ZEL_LOG_WARN;
  if (strcmp(name, "debug") == 0) return ZEL_LOG_DEBUG;
  return ZEL_LOG_INFO;
}

// Empty pieces are dropped, so "a,,b" gives "a" and "b". Spaces are kept as part of a name.
std::vector<std::string> names_in(const char* list) {
  std::vector<std::string> names;
  std::string text = list == nullptr ? "" : list;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) names.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return names;
}

struct Settings {
  std::atomic<int> level{ZEL_LOG_INFO};
  // Whether any debug category is asked for: the common case (none) costs
  // one load per line.
  std::atomic<bool> any_debug{false};
  // Guards the name list, which a setter may replace while another thread searches it.
  std::mutex mutex;
  std::vector<std::string> debug;

  Settings() {
    level.store(level_named(getenv("ZEL_LOG_LEVEL")));
    set_debug(getenv("ZEL_LOG_DEBUG"));
  }
  void set_debug(const char* list) {
    std::lock_guard<std::mutex> lock(mutex);
    debug = names_in(list);
    // Stored under the lock, so that concurrent setters cannot leave the flag at odds with the
    // list.
    any_debug.store(!debug.empty());
  }
  bool debug_on(const char* category) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& name : debug)
      if (name == "all" || (category != nullptr && strstr(category, name.c_str()) != nullptr)) return true;
    return false;
  }
};

Settings& settings() {
  // Built on the first call, so logging also works from the initialisers of other static objects.
  static Settings s;
  return s;
}

}  // namespace

bool zel_log_enabled(int level, const char* category) {
  Settings& s = settings();
  // Lower numbers are more severe: at threshold 2 a warning (1) passes here, while a debug line
  // (3) goes on to the category test.
  if (level <= s.level.load(std::memory_order_relaxed)) return true;
  return level == ZEL_LOG_DEBUG && s.any_debug.load(std::memory_order_relaxed) && s.debug_on(category);
}

void zel_log_set_level(int level) { settings().level.store(level); }
int zel_log_get_level() { return settings().level.load(); }
void zel_log_set_debug_categories(const char* list) { settings().set_debug(list); }
