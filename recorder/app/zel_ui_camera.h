// The recorder's front desk: the UI thread serves the UI queue and polls the
// controller link; its requests check the UI's view of the recorder and post
// the work to the thread that owns it. The answers come back as done
// messages handled by the completion handlers (zel_ui_camera_done.cpp).
//
// Every request returns 0 when its message was posted (or nothing was to be
// posted), else the result code of the refusal, which it has already
// reported on standard error. A refusal posts nothing.
#pragma once

#include <stdint.h>

#include "platform/zel_error_codes.h"
#include "recorder/components/shared/zel_camera_config.h"

struct ZEL_Message;

// Prints where a refusal was raised, then the code's text.
void ZEL_UI_Camera_Error_Message_Debug(uint32_t code, const char* function, int line);
#define ZEL_UI_REPORT(code) ZEL_UI_Camera_Error_Message_Debug(static_cast<uint32_t>(code), __func__, __LINE__)

// ---- Thread and dispatch ----
void* ZEL_Camera_UI_Thread(void* arg);
void ZEL_UI_Camera_Init();
// One turn: the oldest message of the UI queue, or a 10 ms sleep.
void ZEL_UI_Camera_Process();
void ZEL_UI_Camera_Dispatch(ZEL_Message* message);
// The run flag of the UI loop (cleared by a successful quit).
bool ZEL_UI_Camera_Running();
void ZEL_UI_Camera_Set_Running(bool run);
// Frees timers A and B (the end of the UI thread, and tests).
void ZEL_UI_Camera_Deinit();

// ---- Prompts and the SD-card prompt timer ----
void ZEL_UI_Camera_Play_Prompt(int32_t prompt);
void ZEL_UI_Camera_SD_Status_Prompt();
void ZEL_UI_Camera_Restart_SD_Prompt_Timer();
void ZEL_UI_Camera_Stop_SD_Prompt_Timer();
void ZEL_UI_Camera_Set_GPS_Flag(int32_t on);
// Motion flags of the configured channels (0 and 1) := value.
void ZEL_UI_Camera_Set_Motion_Flags(int32_t value);

// ---- Requests ----
int32_t ZEL_UI_Camera_Info();
int32_t ZEL_UI_Camera_Open();
int32_t ZEL_UI_Camera_Close();
int32_t ZEL_UI_Camera_On();
int32_t ZEL_UI_Camera_Off();
int32_t ZEL_UI_Camera_Recorde(int32_t kind);
int32_t ZEL_UI_Camera_Stop(int32_t sync);
int32_t ZEL_UI_Camera_Event(int cause);
int32_t ZEL_UI_Camera_Preview(int32_t on, int32_t display_mode, int32_t display_device, int32_t extra);
int32_t ZEL_UI_Camera_Format(int32_t device);
int32_t ZEL_UI_Camera_Display_Mode(int32_t mode, int32_t parameter);
int32_t ZEL_UI_Camera_Extend_Display_Device(int32_t device);
int32_t ZEL_UI_Camera_Set_Auto_Recording_Time(int32_t seconds);
int32_t ZEL_UI_Camera_Set_Event_Start_Time(int32_t seconds);
int32_t ZEL_UI_Camera_Set_Event_End_Time(int32_t seconds);
int32_t ZEL_UI_Camera_Get_Recording_Current_Time(int32_t channel);
int32_t ZEL_UI_Camera_Get_Event_Current_Time(int32_t channel);
int32_t ZEL_UI_Camera_Change_Num(int32_t num, int32_t on_off);
int32_t ZEL_UI_Camera_Set_Param_Audio_Mute(int32_t mute);
int32_t ZEL_UI_Camera_Set_Param_Audio_OnOff(int32_t no_audio);
int32_t ZEL_UI_Camera_Set_Param_Audio_Bitrate(int32_t rate_index);
int32_t ZEL_UI_Camera_Set_Param_Audio_InputType(int32_t input_type);
int32_t ZEL_UI_Camera_Set_Param_Audio_Codec(int32_t codec);
int32_t ZEL_UI_Camera_Set_Param_Video_Codec(int32_t codec);
int32_t ZEL_UI_Camera_Set_Param_Video_Bitrate(int32_t camera, int32_t bitrate);
int32_t ZEL_UI_Camera_Set_Param_Video_Keyframe_Interval(int32_t camera, int32_t interval);
int32_t ZEL_UI_Camera_Set_Param_Framerate(int32_t camera, int32_t frame_rate);
int32_t ZEL_UI_Camera_Set_Param_FrameResolution(int32_t camera, int32_t width, int32_t height);
int32_t ZEL_UI_Camera_Set_Recording_Config(int32_t camera, int32_t restart, int32_t width, int32_t height,
                                           int32_t frame_rate, int32_t iframe_interval, int32_t bitrate);
int32_t ZEL_UI_Camera_Set_Auto_Capture_JPEG(int32_t selector, int32_t count);
int32_t ZEL_UI_Camera_Set_Capture_JPEG(int32_t selector);
int32_t ZEL_UI_Camera_Set_Motion_Detection(const ZEL_Camera_Motion_Param& param);
int32_t ZEL_UI_Camera_Motion_Detection_On_Off(int32_t channel, int32_t on);
int32_t ZEL_UI_Camera_GPS_On_Off(int32_t on);
int32_t ZEL_UI_Camera_RTC_Set(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
int32_t ZEL_UI_Camera_GSensor_Set_Threshold(double threshold);
int32_t ZEL_UI_Camera_Set_Volume(int32_t level);
int32_t ZEL_UI_Camera_Set_Capture_Volume(int32_t level);
int32_t ZEL_UI_Camera_Auto_Start(int32_t recording, int32_t preview_on);
int32_t ZEL_UI_Camera_Mux(int32_t mux_type);
int32_t ZEL_UI_Camera_File_Name(const char* name);
int32_t ZEL_UI_Camera_Get_RTC();
int32_t ZEL_UI_Camera_Get_GPS();
int32_t ZEL_UI_Camera_Get_GSensor();
void ZEL_UI_Camera_Exit();

// Hands a done message to the completion handler of its type
// (zel_ui_camera_done.cpp); a type without one is left unread.
void ZEL_UI_Camera_Done(int32_t type, void* payload, int32_t size);
