// What the device's keys can do, one plain function each. They run on the
// UI thread, read the UI's view of the recorder and go through the UI's
// requests, so a key is checked and refused exactly as the same command
// from the console or the controller would be. Each returns the request's
// result: 0 posted (or nothing to post), else the refusal's code.
//
// The keypad's codes are not bound to these actions here: which key does
// what is the product's choice, made where the key reader is polled.
#pragma once

#include <stdint.h>

// Format the SD card: the first press asks, a second within the
// confirmation window formats.
int32_t ZEL_Camera_Key_Action_Format();
// Motion detection of one channel (0, 1) on when it is off, off when on.
int32_t ZEL_Camera_Key_Action_Motion_Toggle(int32_t channel);
// Running cameras are switched off; otherwise the automatic start
// (automatic recording with the preview on).
int32_t ZEL_Camera_Key_Action_Auto_Start_Or_Off();
// The next display mode: one channel, two channels, vertical, horizontal.
int32_t ZEL_Camera_Key_Action_Display_Mode_Cycle();
// Starts automatic recording when nothing records; otherwise stops the
// recording and switches motion detection off where it is on.
int32_t ZEL_Camera_Key_Action_Record_Or_Stop();
// Prints the recording files that are open; the number of them.
int32_t ZEL_Camera_Key_Action_Report_Open_Files();
// A JPEG snapshot from both cameras.
int32_t ZEL_Camera_Key_Action_Capture_JPEG();
// The next volume level of 70, 90, 100, 0 (which 0 playback, with its
// prompt; 1 capture), set on the codec at once.
int32_t ZEL_Camera_Key_Action_Volume_Cycle(int32_t which);
// The next motion sensitivity level (low, middle, high).
int32_t ZEL_Camera_Key_Action_Motion_Sensitivity_Cycle();
// The next G-sensor impact threshold of 1.2 g, 4.0 g, 0.1 g.
int32_t ZEL_Camera_Key_Action_GSensor_Threshold_Cycle();
// The preview on when it is off, off when on.
int32_t ZEL_Camera_Key_Action_Preview_Toggle();
// An event recording started by a key.
int32_t ZEL_Camera_Key_Action_Event();
