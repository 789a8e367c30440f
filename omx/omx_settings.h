// Time limits of the framework. The defaults are those of the device; tests
// shorten them so that a case does not sleep for seconds.
#pragma once

struct omx_timing_settings {
  // How long a supplier's flush waits for each of its buffers still out at
  // the peer (a peer that lost one would otherwise hold the flush for ever).
  int flush_return_timeout_ms;
  // Retries of one tunnel-buffer call (UseBuffer, FreeBuffer) while the peer
  // answers "not yet", and the pause before each.
  int tunnel_retry_count;
  int tunnel_retry_pause_ms;
};

constexpr omx_timing_settings kOmxDefaultTimingSettings = {5000, 20, 50};

omx_timing_settings omx_get_timing_settings();
// Takes effect for every wait that starts afterwards.
void omx_set_timing_settings(const omx_timing_settings& settings);
