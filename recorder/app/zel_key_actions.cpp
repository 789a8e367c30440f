/*
 * Turns a key press into one of the UI's camera requests, with the argument chosen from the state
 * held at that moment: a toggle asks for the opposite, a cycle for the value after the current
 * one. The volume and motion sensitivity cycles differ, since they store the new value themselves
 * and return 0 without a request's result. The G-sensor cycle keeps its position in an atomic of
 * this file, so it starts again with the program.
 */
#include "recorder/app/zel_key_actions.h"

#include <stdio.h>

#include <atomic>
#include <iterator>

#include "platform/zel_hooks.h"
#include "platform/zel_log.h"
#include "platform/zel_mixer.h"
#include "recorder/app/zel_cui_camera.h"
#include "recorder/app/zel_recorder_state.h"
#include "recorder/app/zel_ui_camera.h"
#include "recorder/components/shared/zel_camera_config.h"

namespace {

constexpr int32_t kVolumeLevels[] = {70, 90, 100};  // then 0, then round again
constexpr int32_t kPlaybackVolumePrompt = 32;
constexpr int32_t kDisplayModes[] = {0, 1, 4, 5};
constexpr double kGSensorThresholds[] = {1.2, 4.0, 0.1};
constexpr int32_t kMotionLevels = 3;  // low, middle, high
constexpr size_t kMotionLevelSetting = 304;
constexpr int32_t kAllChannels = 2;
constexpr int32_t kBothCameras = 2;
constexpr int32_t kAutomaticRecording = 2;
constexpr int32_t kKeyEvent = 3;
constexpr int32_t kLcd = 1;

// Where the threshold cycle stands; the sensor's own threshold is not read
// back, so the first press takes the first value.
std::atomic<int> g_gsensor_step{-1};

// Takes the first level strictly above the current one, so a level that is not in the table still
// joins the cycle: 75 gives 90, 90 gives 100, and 100 or more gives 0. The table must stay in
// ascending order for this.
int32_t next_volume(int32_t level) {
  for (int32_t v : kVolumeLevels)
    if (v > level) return v;
  return 0;
}

bool motion_on_anywhere() { return ZEL_Camera_State_Get_Motion(0) != 0 || ZEL_Camera_State_Get_Motion(1) != 0; }

}  // namespace

int32_t ZEL_Camera_Key_Action_Format() { return ZEL_UI_Camera_Format(0); }

int32_t ZEL_Camera_Key_Action_Motion_Toggle(int32_t channel) {
  return ZEL_UI_Camera_Motion_Detection_On_Off(channel, ZEL_Camera_State_Get_Motion(channel) != 0 ? 0 : 1);
}

int32_t ZEL_Camera_Key_Action_Auto_Start_Or_Off() {
  if (ZEL_Camera_State_Get_Camera_State() == 2) return ZEL_UI_Camera_Off();
  return ZEL_UI_Camera_Auto_Start(kAutomaticRecording, 1);
}

int32_t ZEL_Camera_Key_Action_Display_Mode_Cycle() {
  const int32_t mode = ZEL_Camera_State_Get_Display_Mode();
  // This start value also serves a mode that the table lacks. For a known mode the index wraps:
  // mode 5 is at index 3, and (3 + 1) % 4 leads back to mode 0.
  int32_t next = kDisplayModes[0];
  for (size_t i = 0; i < std::size(kDisplayModes); ++i)
    if (kDisplayModes[i] == mode) next = kDisplayModes[(i + 1) % std::size(kDisplayModes)];
  return ZEL_UI_Camera_Display_Mode(next, -1);
}

int32_t ZEL_Camera_Key_Action_Record_Or_Stop() {
  if (ZEL_Camera_State_Get_Recording_Kind() == 0) return ZEL_UI_Camera_Recorde(kAutomaticRecording);
  const int32_t r = ZEL_UI_Camera_Stop(1);
  // Motion detection is left alone when the stop is refused. The result of switching it off is
  // dropped, so the caller sees the stop's result.
  if (r == 0 && motion_on_anywhere()) ZEL_UI_Camera_Motion_Detection_On_Off(kAllChannels, 0);
  return r;
}

int32_t ZEL_Camera_Key_Action_Report_Open_Files() {
  ZEL_CUI_Display_Camera_File();
  int32_t open = 0;
  for (int i = 0; i < kZelOpenFiles; ++i) {
    const ZEL_Camera_Open_File f = ZEL_camera_open_file(i);
    if (f.stream == nullptr) continue;
    ZEL_LOGF(ZEL_LOG_INFO, stderr, "[%s] [%d] open file %d : %s\n", __func__, __LINE__, i, f.path);
    ++open;
  }
  return open;
}

int32_t ZEL_Camera_Key_Action_Capture_JPEG() { return ZEL_UI_Camera_Set_Capture_JPEG(kBothCameras); }

int32_t ZEL_Camera_Key_Action_Volume_Cycle(int32_t which) {
  if (which == 0) {
    const int32_t level = next_volume(ZEL_Camera_State_Get_Playback_Volume());
    ZEL_Camera_State_Set_Playback_Volume(level);
    ZEL_Audio_Mixer_Set_Playback_Volume(level);
    ZEL_UI_Camera_Play_Prompt(kPlaybackVolumePrompt);
  } else {
    const int32_t level = next_volume(ZEL_Camera_State_Get_Capture_Volume());
    ZEL_Camera_State_Set_Capture_Volume(level);
    ZEL_Audio_Mixer_Set_Capture_Volume(level);
  }
  ZEL_CUI_Display_Camera_Volume_Info();
  return 0;
}

int32_t ZEL_Camera_Key_Action_Motion_Sensitivity_Cycle() {
  const int32_t level = ZEL_Camera_Config_Get_Setting(kMotionLevelSetting);
  // Levels 0 and 1 step up; level 2 and a stored value outside 0-2 go back to 0.
  const int32_t next = level >= 0 && level < kMotionLevels - 1 ? level + 1 : 0;
  ZEL_Camera_Config_Set_Setting(kMotionLevelSetting, next);
  ZEL_CUI_Display_Motion_Threshold_Info(next);
  return 0;
}

int32_t ZEL_Camera_Key_Action_GSensor_Threshold_Cycle() {
  const int n = static_cast<int>(std::size(kGSensorThresholds));
  int step = g_gsensor_step.load();
  // A failed exchange reloads step, so two presses at once take different places. Afterwards step
  // holds the place before this press, which is why the return adds 1 again: from -1 the first
  // press stores 0 and sends 1.2. The place moves on even when the request is refused.
  while (!g_gsensor_step.compare_exchange_weak(step, (step + 1) % n)) {
  }
  return ZEL_UI_Camera_GSensor_Set_Threshold(kGSensorThresholds[(step + 1) % n]);
}

int32_t ZEL_Camera_Key_Action_Preview_Toggle() {
  if (ZEL_Camera_State_Get_Preview_On() != 0) return ZEL_UI_Camera_Preview(0, 0, 0, -1);
  const int32_t mode = ZEL_Camera_State_Get_Display_Mode();
  const int32_t device = ZEL_Camera_State_Get_Display_Device();
  return ZEL_UI_Camera_Preview(1, mode >= 0 ? mode : 0, device > 0 ? device : kLcd, -1);
}

int32_t ZEL_Camera_Key_Action_Event() { return ZEL_UI_Camera_Event(kKeyEvent); }
