// The player program's frame: start-up of the services, the main thread's
// loop over the request list, and the orderly shut-down.
//
// The main thread alone changes the play state and the player module record
// (the UI thread and the timer thread only read the play state, a single
// word); requests reach it only through the request list, so they run one
// at a time in arrival order.
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform/zel_message.h"
#include "platform/zel_sem.h"

// Play state of the application (the graph client has states of its own).
enum ZEL_Video_Dec_Play_State : int32_t {
  ZEL_VIDEO_DEC_STATE_EXITED = 0,
  ZEL_VIDEO_DEC_STATE_OPENED = 1,
  ZEL_VIDEO_DEC_STATE_STOPPED = 2,
  ZEL_VIDEO_DEC_STATE_PLAYING = 3,
  ZEL_VIDEO_DEC_STATE_PAUSED = 4,
  ZEL_VIDEO_DEC_STATE_SCANNING = 5,
};

// Playing, paused or scanning: a track is under way and a stop ends it.
constexpr bool ZEL_Video_Dec_Is_Active_State(int32_t state) {
  return state == ZEL_VIDEO_DEC_STATE_PLAYING || state == ZEL_VIDEO_DEC_STATE_PAUSED ||
         state == ZEL_VIDEO_DEC_STATE_SCANNING;
}

// The controller names files of the board by their device paths; a path
// that is absent or does not begin with "/" names no file it may reach.
bool ZEL_Video_Dec_Path_Exists(const char* path);

constexpr int ZEL_VIDEO_DEC_FILE_NAME_MAX = 1024;
constexpr int ZEL_VIDEO_DEC_FILE_PATH_MAX = 2048;

// The player module record: cleared at start-up and at shut-down.
struct ZEL_Video_Dec_Player_State_Record {
  int32_t file_count;                           // files in the current playlist
  std::atomic<int32_t> play_state;              // ZEL_Video_Dec_Play_State; read by other threads
  char file_name[ZEL_VIDEO_DEC_FILE_NAME_MAX];  // last path component of the current file
  char file_path[ZEL_VIDEO_DEC_FILE_PATH_MAX];  // full path of the current file
  int32_t file_index;                           // 1-based index in the playlist
  zel_sem_t* exit_sem;                          // raised once by the UI thread as it ends
  int32_t ab_mode;                              // 0 off, 1 looping
  int32_t ab_a_time;                            // ms
  int32_t ab_b_time;                            // ms
  int32_t spdif_mode;                           // as last requested
};

// The one record of the program.
extern ZEL_Video_Dec_Player_State_Record ZEL_Video_Dec_Player_State;

inline int32_t ZEL_Video_Dec_Get_Play_State() {
  return ZEL_Video_Dec_Player_State.play_state.load(std::memory_order_acquire);
}
inline void ZEL_Video_Dec_Set_Play_State(int32_t state) {
  ZEL_Video_Dec_Player_State.play_state.store(state, std::memory_order_release);
}

// Start-up of the services: timer thread, mixer defaults, the two message
// lists and the message layer (sender id 3), the player module, and the
// external-output monitor. 0.
int ZEL_Video_Dec_Init();
// Clears the framebuffer and the module record, creates the exit semaphore
// and the graph client context; play state 2.
int ZEL_Video_Dec_Player_Init();
void ZEL_Video_Dec_Player_Deinit();
void ZEL_Video_Dec_Wait_UI_Exit();
void ZEL_Video_Dec_Signal_UI_Exit();
// One step of the main loop: 1 to go on, 0 after the exit request.
int ZEL_Video_Dec_Main_Loop_Step();
// Runs one request and frees it; 1, or 0 for the exit request.
int ZEL_Video_Dec_Message_Dispatch(ZEL_Message* message);
// Frees every message left in the request list without running it; a
// blocking stop among them has its waiter released.
void ZEL_Video_Dec_Drain_Queue();
void ZEL_Video_Dec_Deinit();

// The whole program: start-up, main loop, shut-down; the exit status.
int ZEL_Video_Dec_Main(int argc, char** argv);
