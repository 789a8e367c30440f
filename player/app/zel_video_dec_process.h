// What the main thread runs: one handler per request type, and the
// lifecycle of the playback graph client and the external-output monitor.
//
// The main loop (zel_video_dec_player.cpp) pops a request, hands its payload
// to the handler of its type (null for the types without one; a payload
// smaller than its record is not handed over and the handler is skipped),
// then calls the request's reply callback. A handler writes its "out"
// fields into the payload and returns its result (also stored in the
// payload's result field where it has one).
#pragma once

#include <stdint.h>

#include "player/app/zel_video_dec_msg.h"

// ---- Graph client and external-output monitor lifecycle -------------------------

// Creates the graph client context (a failure is reported by the client and
// leaves the context absent).
void zel_video_omx_zeldec_initialize();
void zel_video_omx_zeldec_deinit();
// Starts the external-output monitor thread (round-robin, priority 5); 0 or
// the creation error.
int ZEL_Video_Dec_ExtOut_Monitor_Create();
// Clears its run flag and joins it; nothing when it is not running.
void ZEL_Video_Dec_ExtOut_Monitor_Stop();

// ---- Request handlers (main thread) -----------------------------------------------

int ZEL_Video_Dec_Open_Process(ZEL_Video_Dec_Open_Info* info);
int ZEL_Video_Dec_Close_Process(ZEL_Video_Dec_Close_Info* info);
int ZEL_Video_Dec_Play_Process(ZEL_Video_Dec_Play_Info* info);
int ZEL_Video_Dec_Pause_Process(ZEL_Video_Dec_Pause_Info* info);
int ZEL_Video_Dec_Resume_Process(ZEL_Video_Dec_Pause_Info* info);
int ZEL_Video_Dec_Stop_Process(ZEL_Video_Dec_Stop_Info* info);
int ZEL_Video_Dec_EOF_Process(ZEL_Video_Dec_Play_Info* info);
int ZEL_Video_Dec_Seek_Process(ZEL_Video_Dec_Seek_Info* info);
int ZEL_Video_Dec_Scan_Process(ZEL_Video_Dec_Scan_Info* info);
int ZEL_Video_Dec_Volume_Process(ZEL_Video_Dec_Volume_Info* info);
int ZEL_Video_Dec_ContentInfo_Process(ZEL_Video_Dec_Content_Info* info);
int ZEL_Video_Dec_Current_Time_Process(ZEL_Video_Dec_Time_Info* info);
int ZEL_Video_Dec_AB_Repeat_Process(ZEL_Video_Dec_AB_Info* info);
int ZEL_Video_Dec_Capture_Process(ZEL_Video_Dec_Capture_Info* info);
int ZEL_Video_Dec_Rotate_Process();
int ZEL_Video_Dec_Zoom_Process(ZEL_Video_Dec_Rect* rect);
// Sets the exit flag, stops a playing, paused or scanning track (play state
// 0 then); 0, which ends the main loop.
int ZEL_Video_Dec_Exit_Process(ZEL_Video_Dec_Exit_Info* info);
int ZEL_Video_Dec_Decoding_Info_Process();
int ZEL_Video_Dec_Measure_Process();
int ZEL_Video_Dec_Screen_Mode_Process();
int ZEL_Video_Dec_Destination_Process(ZEL_Video_Dec_Rect* rect);
int ZEL_Video_Dec_Stream_Info_Process(ZEL_Video_Dec_Stream_Info* info);
int ZEL_Video_Dec_Stream_List_Process();
int ZEL_Video_Dec_Select_Stream_Process(ZEL_Video_Dec_Stream_Ids* ids);
int ZEL_Video_Dec_Change_Stream_Process(ZEL_Video_Dec_Stream_Ids* ids);
int ZEL_Video_Dec_Next_Stream_Process(ZEL_Video_Dec_Next_Stream_Info* info);
int ZEL_Video_Dec_ExtOut_Process(ZEL_Video_Dec_ExtOut_Info* info);
int ZEL_Video_Dec_Decode_Time_Process(ZEL_Video_Dec_Value_Info* info);
int ZEL_Video_Dec_PTS_Process(ZEL_Video_Dec_Value_Info* info);
