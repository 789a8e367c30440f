// The ETC thread: supervises the SD card (insertion, the file-system check
// and mount, removal), the GPS module and the rear camera, following the
// hot-plug events of the uevent listener. It owns message queue 5: it
// formats the card (304), installs a firmware package (310) and registers
// the recordings closed on the card (300) with the recorded-file manager.
//
// SD status values: see recorder/components/shared/zel_sd_status.h (1 ready, 0 no
// card, -2 not mounted, -4 read-only, -5 check failed, -6 request errors,
// -7 check in progress).
#pragma once

#include <stdint.h>

struct ZEL_Message;

constexpr int kZelSdCheckFailed = -5;
constexpr int kZelSdRequestErrors = -6;
constexpr int kZelSdChecking = -7;
constexpr uint32_t kZelSdCheckPeriodMs = 200;

constexpr const char* kZelGpsAttachPath = "/sys/devices/platform/gps_pwrctrl/gps_attach";

struct ZEL_Camera_ETC_State {
  int32_t run;
  int32_t sd_status;
  int32_t sd_presence;  // 0 unknown, 1 inserted, 2 removed
  int32_t gps_attach;   // 1 attached, 2 detached
  int32_t spare;        // -1
  uint8_t sd_timer;     // timer slot of the SD check
  int32_t rear_camera;  // 1 present, 2 absent
  int fb;               // /dev/fb0, held open while the thread runs
};

// Stores the status; a change is also posted to the camera side (type 307).
void ZEL_ETC_Set_SD_Status(int32_t status);
// 1 when the card slot reports a card (attach state 1 or 3).
int ZEL_ETC_Is_SD_Attached();

// The thread's steps (the thread runs them; tests call them too).
void ZEL_Camera_ETC_Init();
void ZEL_Camera_ETC_Deinit();
void ZEL_ETC_Dispatch(ZEL_Message* message);
void ZEL_ETC_Hotplug_Process();
void ZEL_ETC_Start_SD_Check();
void ZEL_ETC_Stop_SD_Check();
void ZEL_ETC_SD_Check_Timer_Callback();
// A copy of the thread's record.
ZEL_Camera_ETC_State ZEL_Camera_ETC_Get_State();
