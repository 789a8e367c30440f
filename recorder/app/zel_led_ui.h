// The recorder's small user-facing outputs: the status LEDs (a pattern per
// camera state, an event blink and a blink thread for the second LED), the
// key device and the audio-prompt thread that takes the UI's prompt
// requests on queue 6.
#pragma once

#include <pthread.h>
#include <stdint.h>

constexpr const char* kZelKeyDevice = "/dev/input/event2";
constexpr int kZelKeyLongPressMs = 2000;
constexpr const char* kZelPromptDirectory = "/nand1/aui_wav/";

// LED index 0 colour 1 is "zel-status-led0", colour 2 "zel-status-led1".
void ZEL_Camera_LED_Open();
void ZEL_Camera_LED_Run();
// The mux sink's event blink: 1 while an event is recorded, 0 back.
void ZEL_Camera_LED_Event(int on);
void ZEL_Camera_LED_Close();
// The second LED's blink thread. Create starts it (0, or the creation
// error; 0 and nothing more while it runs); Stop ends it and waits for it.
int ZEL_Camera_LED_Thread_Create();
void ZEL_Camera_LED_Thread_Stop();
// Changes the second LED's blink periods (microseconds; tests shorten them).
void ZEL_Camera_LED_Set_Periods(uint32_t steady_us, uint32_t fast_us, uint32_t slow_us);
// Makes the next ZEL_Camera_LED_Open only clear this flag.
void ZEL_Camera_LED_Skip_Next_Open();

// The key device: the descriptor, -1 when it cannot be opened, 0 when it is
// already open.
int ZEL_Camera_Key_Open();
void ZEL_Camera_Key_Close();
// Reads the key device once (1 ms poll): 0 nothing finished, 1 a short
// press, 2 a long press (held at least the long-press time) of *code.
// Presses start the long-press timer; the release of the key that is down
// ends its press (a release without its press, and auto-repeats, are none).
int ZEL_Camera_Key_Read(int* code);
// The long-press time (tests shorten it).
void ZEL_Camera_Key_Set_Long_Press_Ms(int ms);

// 1 while a prompt is being played (read by the reboot sequence).
int32_t ZEL_Audio_UI_Get_Playing();
// 1 when the prompt file is a regular file / the prompt folder is a folder.
int ZEL_Audio_UI_Check_File(const char* path);
int ZEL_Audio_UI_Check_Directory();
