/*
 * Keeps the settings as a copy behind a mutex and the two live readers as atomic function
 * pointers, called at each reading without that mutex. A component thus gets a whole settings
 * record, while card status and motion switch are read afresh.
 */
#include "recorder/components/zel_component_settings.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_mutex;
bool g_set = false;
ZEL_Component_Settings g_settings;
std::atomic<int (*)(void)> g_sd_status{nullptr};
std::atomic<int (*)(void)> g_motion_switch{nullptr};

}  // namespace

ZEL_Component_Settings zel_component_settings_default(void) {
  ZEL_Component_Settings s{};
  s.nCameraCount = 2;
  for (int i = 0; i < ZEL_COMPONENT_MAX_CAMERAS; ++i) {
    s.camera[i] = {20, 1280, 720};
    s.motion[i] = i == 0 ? ZEL_Camera_Motion_Param{i, 1, 10, 32, 5, 2, 8, 8, 8}
                         : ZEL_Camera_Motion_Param{i, 1, 15, 35, 5, 2, 8, 8, 8};
  }
  return s;
}

// Null drops the stored record, so the next get returns the defaults again.
void zel_component_settings_set(const ZEL_Component_Settings* settings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_set = settings != nullptr;
  if (settings) g_settings = *settings;
}

ZEL_Component_Settings zel_component_settings_get(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_set ? g_settings : zel_component_settings_default();
}

void zel_component_set_sd_status_reader(int (*reader)(void)) { g_sd_status.store(reader); }

int zel_component_sd_status(void) {
  // One load serves both the test and the call, so a concurrent store of null cannot come between
  // them.
  int (*reader)(void) = g_sd_status.load();
  return reader ? reader() : 1;
}

void zel_component_set_motion_switch_reader(int (*reader)(void)) { g_motion_switch.store(reader); }

int zel_component_motion_switch(void) {
  int (*reader)(void) = g_motion_switch.load();
  return reader ? reader() : -1;
}
