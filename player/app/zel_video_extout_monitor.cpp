// The external-output monitor: a small real-time thread that watches the
// plug state of the external output and, when the output is in its
// framebuffer mode, tells the main thread the new destination size.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "board/board.h"
#include "platform/zel_fb.h"
#include "platform/zel_time.h"
#include "player/app/zel_ui_video_dec.h"
#include "player/app/zel_video_dec_process.h"
#include "player/app/zel_video_extout_monitor.h"

namespace {

constexpr int32_t kLcdWidth = 800;
constexpr int32_t kLcdHeight = 480;
constexpr int kMonitorPriority = 5;

std::atomic<int32_t> g_run{0};
std::atomic<int32_t> g_plugged{0};
std::atomic<int32_t> g_second{0};
std::atomic<int32_t> g_poll_ms{100};
pthread_t g_thread;
bool g_started = false;

void* monitor_thread(void*) {
  g_plugged = 0;
  g_second = 0;
  zel_extend_output_client_open();
  while (g_run.load() != 0) {
    const int state = zel_extend_output_client_getplugstate();
    if (state != 0 && g_plugged.load() == 0) {
      ZEL_Video_Dec_ExtOut_Hotplug(1);
      g_plugged = 1;
    } else if (state == 0 && g_plugged.load() == 1) {
      ZEL_Video_Dec_ExtOut_Hotplug(0);
      g_plugged = 0;
      if (g_second.load() == 1) g_second = 0;
    }
    ZEL_Sleep_Usec(static_cast<useconds_t>(g_poll_ms.load()) * 1000);
  }
  zel_extend_output_client_close();
  return nullptr;
}

}  // namespace

void ZEL_Video_Dec_ExtOut_Hotplug(int32_t plugged) {
  if (zel_extend_output_client_getmode() != 1) return;
  if (plugged == 0) {
    ZEL_UI_Video_Dec_Set_ExtOut_Mode(0, kLcdWidth, kLcdHeight);
    return;
  }
  int width = 0, height = 0;
  zel_extend_output_client_getresolution(&width, &height);
  if (width == 0 || height == 0) {
    width = kLcdWidth;
    height = kLcdHeight;
  }
  ZEL_UI_Video_Dec_Set_ExtOut_Mode(1, width, height);
}

int32_t ZEL_Video_Dec_ExtOut_Get_Plugged() { return g_plugged.load(); }

void ZEL_Video_Dec_ExtOut_Set_Poll_Ms(int32_t ms) { g_poll_ms = ms; }

int ZEL_Video_Dec_ExtOut_Monitor_Create() {
  if (g_started) return 0;
  // The run flag is up before the thread exists, so a stop right after the
  // start always finds it set and joins.
  g_run = 1;
  int r = board_thread_create(&g_thread, SCHED_RR, kMonitorPriority, monitor_thread, nullptr);
  g_started = r == 0;
  if (!g_started) g_run = 0;
  return r;
}

void ZEL_Video_Dec_ExtOut_Monitor_Stop() {
  if (!g_started) return;
  g_run = 0;
  pthread_join(g_thread, nullptr);
  g_started = false;
}
