/*
 * Keeps the timing limits in three atomics, read and changed without a lock. Each value is atomic
 * by itself, not the three as a set, so a concurrent reader can see old and new ones mixed.
 */
#include "omx/omx_settings.h"

#include <atomic>

namespace {
std::atomic<int> g_flush_return_timeout_ms{kOmxDefaultTimingSettings.flush_return_timeout_ms};
std::atomic<int> g_tunnel_retry_count{kOmxDefaultTimingSettings.tunnel_retry_count};
std::atomic<int> g_tunnel_retry_pause_ms{kOmxDefaultTimingSettings.tunnel_retry_pause_ms};
}  // namespace

omx_timing_settings omx_get_timing_settings() {
  return {g_flush_return_timeout_ms.load(), g_tunnel_retry_count.load(), g_tunnel_retry_pause_ms.load()};
}

void omx_set_timing_settings(const omx_timing_settings& s) {
  // Negative input is stored as 0: -5 becomes 0, 20 stays 20.
  g_flush_return_timeout_ms.store(s.flush_return_timeout_ms > 0 ? s.flush_return_timeout_ms : 0);
  g_tunnel_retry_count.store(s.tunnel_retry_count > 0 ? s.tunnel_retry_count : 0);
  g_tunnel_retry_pause_ms.store(s.tunnel_retry_pause_ms > 0 ? s.tunnel_retry_pause_ms : 0);
}
