// The player's UI thread: builds the playlist at start, plays the file named
// on the command line, tells the controller "player ready", then each cycle
// takes one controller command and runs every reply the main thread sent
// back. It keeps its own copy of what the user sees (the UI state record)
// and decides from it whether a command may go to the main thread at all.
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform/zel_message.h"

// The UI state record: written by the UI thread (the external-output mode
// also by the external-output monitor); the timer callback reads the play
// state. Fields read by other threads are atomic words.
struct ZEL_UI_Video_Dec_State_Record {
  char track_name[1024];
  char content_path[2048];
  std::atomic<int32_t> play_state;  // the UI's copy of the main thread's play state
  int32_t total_time;               // ms
  int32_t volume;                   // 0..100
  int32_t mute;                     // 0 off, 1 on
  int32_t current_time;             // ms
  int32_t current_index;            // 1-based; 0 with an empty playlist
  int32_t total_count;              // playlist entries
  int32_t play_mode;                // 0 no repeat, 1 one track, 2 total repeat, 3 random, 4
  int32_t timer_id;                 // slot of the current-time poll, -1 without one
  int32_t ab_state;                 // 1 working, 0 cleared, 2 after a failed request
  int32_t ab_a_time, ab_b_time;     // ms
  int32_t width, height;            // pixels
  int32_t stop_time;                // ms
  int32_t seekable, scannable;
  int32_t time_counter;
  std::atomic<int32_t> extout_mode;
  // Plays asked for and not answered yet: a stop meanwhile is the main
  // thread's to carry out once the play has started.
  std::atomic<int32_t> plays_pending;
};

extern ZEL_UI_Video_Dec_State_Record ZEL_UI_Video_Dec_State;

inline int32_t ZEL_UI_Video_Dec_Get_Play_State() {
  return ZEL_UI_Video_Dec_State.play_state.load(std::memory_order_acquire);
}

// Starts the UI thread (normal policy, priority 0) with the program's
// argument vector, or null to start without a file. 1, or the creation error.
int ZEL_Video_Dec_UI_Create(char** argv);
int ZEL_UI_Video_Dec_Init();
void ZEL_UI_Video_Dec_Deinit();
// One pass over the reply list: 0 (after a 10 ms sleep) when it was empty,
// else the count it held, having run the oldest message.
int ZEL_UI_Video_Dec_Reply_Pump();
void ZEL_UI_Video_Dec_Reply_Dispatch(ZEL_Message* message);
void ZEL_UI_Video_Dec_Drain_Queue();
// Whether the UI loop runs; the exit reply ends it.
int ZEL_UI_Video_Dec_Is_Running();
void ZEL_UI_Video_Dec_Stop_Running();

// ---- UI requests --------------------------------------------------------------------

void ZEL_UI_Video_Dec_Play(const char* path, int32_t index, int32_t an_flag, int32_t start_time, int32_t d_value);
void ZEL_UI_Video_Dec_Prev(const char* path, int32_t index, int32_t start_time);
void ZEL_UI_Video_Dec_Next(const char* path, int32_t index, int32_t start_time);
int32_t ZEL_UI_Video_Dec_Stop();
void ZEL_UI_Video_Dec_Pause();
void ZEL_UI_Video_Dec_Resume();
void ZEL_UI_Video_Dec_Seek(int32_t time_ms, int32_t an_flag);
void ZEL_UI_Video_Dec_Scan(float speed, int32_t kind);
void ZEL_UI_Video_Dec_Set_Volume(int32_t level);
void ZEL_UI_Video_Dec_Set_Mute(int32_t mute);
void ZEL_UI_Video_Dec_AB_Repeat(int32_t mode);
void ZEL_UI_Video_Dec_Get_Content_Info(const char* path, int32_t index);
void ZEL_UI_Video_Dec_Exit();
// Also called by the external-output monitor thread.
void ZEL_UI_Video_Dec_Set_ExtOut_Mode(int32_t mode, int32_t width, int32_t height);
void ZEL_UI_Video_Dec_Set_VDTime(int32_t value);
// Also the timer callback of the 300 ms poll.
void ZEL_UI_Video_Dec_Get_Current_Time();
void ZEL_UI_Video_Dec_Set_Play_Mode(int32_t mode);
void ZEL_UI_Video_Dec_Add_Playlist(const char* path);
void ZEL_UI_Video_Dec_Change_Playlist(const char* path);
void ZEL_UI_Video_Dec_Del_Playlist(const char* path);
// 1 folder, 2 another existing file, 0x10000002 / 0x10000001 when missing.
uint32_t ZEL_UI_Video_Dec_Check_Path(const char* path);
int32_t ZEL_UI_Video_Dec_Find_Path(const char* path);
