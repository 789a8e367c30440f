// The camera thread's application state and command dispatcher: one handler
// per camera request, each checking the state (and the SD card where the
// request records), calling the camera client and writing its result code
// into the request's payload, which the reply callback carries back to the UI.
//
// Only the camera thread runs the handlers. The dispatcher's entry points and
// the ready semaphores are declared in zel_recorder_seams.h.
#pragma once

#include <stdint.h>

#include "recorder/app/zel_recorder_seams.h"

struct ZEL_Camera_App_State {
  int32_t state;  // 0 closed, 1 opened (Loaded), 2 running (Executing)
  int32_t preview_on;
  int32_t display_mode;
  int32_t output_type;
  int32_t display_channel;
  int32_t reserved;
  int32_t motion_to_event;  // turns into an impact event waiting for their file closes
  int32_t closes_counted;
  int32_t audio_channels, bits_per_sample, audio_bitrate, audio_reserved, sample_rate, audio_input_type;
  int32_t video_codec;
  int32_t mux_selector;
  int32_t display_channel_at_start;
  // Event-close reports that were already queued when the last stop ended:
  // they belong to the events that stop ended, not to one begun after it.
  int32_t closes_of_stopped_events;
};

// Plain accessors of the state (camera thread).
ZEL_Camera_App_State ZEL_Camera_App_Get_All();
void ZEL_Camera_App_Set_State(int32_t state);
int32_t ZEL_Camera_App_Get_Display_Mode();
int32_t ZEL_Camera_App_Get_Preview_On();

// The copies of the last G-sensor sample and GPS record sent to the cameras.
struct GSensorSample;
struct GpsRecord;
void ZEL_Camera_App_Get_GSensor_Copy(GSensorSample* out);
void ZEL_Camera_App_Get_GPS_Copy(GpsRecord* out);

// The pause after an off request (500 ms; tests shorten it).
void ZEL_Camera_Command_Set_Off_Pause_Ms(int32_t ms);
