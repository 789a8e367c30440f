// The recorder's shared view of its own state: the UI thread keeps the
// record up to date from the completion messages; the console displays, the
// ETC thread, the NMEA parser and the key actions read parts of it through
// the accessors below. Each accessor touches one aligned word (atomically,
// without a lock) or copies a record that only the UI thread writes; a
// reader may see a value that changes right after.
#pragma once

#include <stdint.h>

#include "media/record/qrx/sensor_records.h"

struct ZEL_UI_Camera_Video {
  int32_t frame_rate;
  int32_t bitrate;  // bit/s
  int32_t width;
  int32_t height;
  int32_t spare1;
  int32_t spare2;
  int32_t iframe_interval;
};

struct ZEL_UI_Camera_State_t {
  int32_t camera_state;  // 0 ready, 1 open, 2 run, 3 exit
  int32_t audio_off;     // 1: video-only recording
  int32_t audio_mute;
  int32_t capture_volume;
  int32_t playback_volume;
  ZEL_UI_Camera_Video camera[2];
  int32_t audio_channels;
  int32_t bits_per_sample;
  int32_t audio_bitrate;
  int32_t audio_spare;
  int32_t sampling_rate;
  int32_t audio_input_type;  // 0 microphone, 1 line in
  int32_t audio_codec;
  int32_t video_codec;
  int32_t mux_type;  // non-zero MP4, 0 TS
  int32_t spare;
  int32_t motion_on[2];
  int32_t preview_on;
  int32_t display_mode;    // 0 one channel, 1 two, 4 vertical, 5 horizontal, -1 none
  int32_t display_device;  // 0 none, 1 LCD, 2 HDMI, 3 NTSC, 4 PAL
  int32_t recording_kind;  // 0 none, 1 normal, 2 automatic
  int32_t auto_start_done;
  int32_t event_kind;  // 0 none, 1 G-sensor or user, 2 motion, 3 key
  int32_t sd_status;   // 2 not yet known, 1 ready, 0 no card, -2..-7 errors
  int32_t gps_enabled;
  int32_t camera_count;
  int32_t format_state;  // 0 idle, 1 asked, 2 confirmed, 3 formatting, 4 request sent
  uint8_t timer_format;  // timer of the format confirmation window
  uint8_t timer_sd_prompt;
  int32_t camera_on[4];
  GpsRecord gps;
  GSensorSample gsensor;
  int32_t gps_status;
  int32_t gps_attach;
  int32_t rtc_year, rtc_month, rtc_day, rtc_hour, rtc_minute, rtc_second;
  int32_t data_requests;
  int32_t silent;
  int32_t firmware_pending;
};

// The record; zero at start. Written by the UI thread (and through the
// setters below); read through the getters.
extern ZEL_UI_Camera_State_t ZEL_UI_Camera_State;

// Clears the whole record (the UI thread's start and end).
void ZEL_Camera_State_Clear();

#define ZEL_CAMERA_STATE_WORD(Name)      \
  int32_t ZEL_Camera_State_Get_##Name(); \
  void ZEL_Camera_State_Set_##Name(int32_t value);
ZEL_CAMERA_STATE_WORD(Camera_State)
ZEL_CAMERA_STATE_WORD(Audio_Channels)
ZEL_CAMERA_STATE_WORD(Bits_Per_Sample)
ZEL_CAMERA_STATE_WORD(Audio_Bitrate)
ZEL_CAMERA_STATE_WORD(Sampling_Rate)
ZEL_CAMERA_STATE_WORD(Audio_Input_Type)
ZEL_CAMERA_STATE_WORD(Audio_Off)
ZEL_CAMERA_STATE_WORD(Audio_Mute)
ZEL_CAMERA_STATE_WORD(Capture_Volume)
ZEL_CAMERA_STATE_WORD(Playback_Volume)
ZEL_CAMERA_STATE_WORD(Mux_Type)
ZEL_CAMERA_STATE_WORD(Audio_Codec)
ZEL_CAMERA_STATE_WORD(Video_Codec)
ZEL_CAMERA_STATE_WORD(Auto_Start_Done)
ZEL_CAMERA_STATE_WORD(Recording_Kind)
ZEL_CAMERA_STATE_WORD(Event_Kind)
ZEL_CAMERA_STATE_WORD(Preview_On)
ZEL_CAMERA_STATE_WORD(SD_Status)
ZEL_CAMERA_STATE_WORD(Display_Device)
ZEL_CAMERA_STATE_WORD(Display_Mode)
ZEL_CAMERA_STATE_WORD(Format_State)
ZEL_CAMERA_STATE_WORD(GPS_Status_Word)
ZEL_CAMERA_STATE_WORD(Camera_Count)
ZEL_CAMERA_STATE_WORD(GPS_Attach)
ZEL_CAMERA_STATE_WORD(Silent)
#undef ZEL_CAMERA_STATE_WORD

// Per camera (0 and 1; another index reads 0 and is not written).
#define ZEL_CAMERA_STATE_CAMERA_WORD(Name)         \
  int32_t ZEL_Camera_State_Get_##Name(int camera); \
  void ZEL_Camera_State_Set_##Name(int camera, int32_t value);
ZEL_CAMERA_STATE_CAMERA_WORD(Frame_Rate)
ZEL_CAMERA_STATE_CAMERA_WORD(Bitrate)
ZEL_CAMERA_STATE_CAMERA_WORD(Width)
ZEL_CAMERA_STATE_CAMERA_WORD(Height)
ZEL_CAMERA_STATE_CAMERA_WORD(Iframe_Interval)
ZEL_CAMERA_STATE_CAMERA_WORD(Spare)
#undef ZEL_CAMERA_STATE_CAMERA_WORD
// The second frame-rate setter: the same store.
void ZEL_Camera_State_Set_Framerate(int camera, int32_t value);
int32_t ZEL_Camera_State_Get_Spare2(int camera);

// Motion flag of channel 0 or 1; another channel reads 0 and is ignored.
int32_t ZEL_Camera_State_Get_Motion(int channel);
void ZEL_Camera_State_Set_Motion(int channel, int32_t on);
// Camera on/off by camera number 0..3; another number reads 0, is ignored.
int32_t ZEL_Camera_State_Get_Camera_On(int camera);
void ZEL_Camera_State_Set_Camera_On(int camera, int32_t on);

int32_t ZEL_Camera_State_Get_GPS_Flag();
int32_t ZEL_Camera_State_Get_Firmware_Pending();
void ZEL_Camera_State_Set_Firmware_Pending(int32_t value);
void ZEL_Camera_State_Clear_Data_Requests();
// Stores the GPS status word from a pointer (null is ignored).
void ZEL_Camera_State_Set_GPS_Status(const int32_t* status);

void ZEL_Camera_State_Get_GPS_Record(GpsRecord* out);
void ZEL_Camera_State_Get_GSensor_Sample(GSensorSample* out);
void ZEL_Camera_State_Get_RTC_Date(int32_t* year, int32_t* month, int32_t* day);
void ZEL_Camera_State_Get_RTC_Time(int32_t* hour, int32_t* minute, int32_t* second);
void ZEL_Camera_State_Set_RTC_Date(int32_t year, int32_t month, int32_t day);
void ZEL_Camera_State_Set_RTC_Time(int32_t hour, int32_t minute, int32_t second);

// Timer callback: the format confirmation window closes.
void ZEL_UI_Camera_Format_Ask_Timer_Callback();
