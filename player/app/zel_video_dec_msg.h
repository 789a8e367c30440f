// The player's two message lists and its message vocabulary.
//
// The main thread (play state, playback graph) and the UI thread (console,
// controller link, playlist) never call each other: requests go to the
// request list (id 1), which the main thread drains; done messages and
// notices go to the reply list (id 2), which the UI thread drains.
//
// Every poster allocates its payload zero-filled with sizeof of its record,
// fills the "in" fields, builds the message (sender id of the program, 3)
// and appends it. It returns the push result: the new count, or -1 when the
// list refused it (message and payload are freed then, and no done message
// comes).
//
// A request with a reply callback does not own its payload: after the
// handler has filled the "out" fields the callback posts the same payload
// back to the reply list as a done message (class 2, class 3 for the A-B
// request) that owns it. Requests without a callback, and notices, own
// their payload and free it with the message.
#pragma once

#include <stdint.h>

#include "platform/zel_message.h"
#include "platform/zel_sem.h"

constexpr int32_t ZEL_VIDEO_DEC_REQUEST_LIST_ID = 1;
constexpr int32_t ZEL_VIDEO_DEC_REPLY_LIST_ID = 2;

enum ZEL_Video_Dec_Msg_Type : int32_t {
  ZEL_VIDEO_DEC_MSG_OPEN = 1,
  ZEL_VIDEO_DEC_MSG_CLOSE = 2,
  ZEL_VIDEO_DEC_MSG_PLAY = 3,
  ZEL_VIDEO_DEC_MSG_PAUSE = 5,
  ZEL_VIDEO_DEC_MSG_RESUME = 6,
  ZEL_VIDEO_DEC_MSG_STOP = 7,
  ZEL_VIDEO_DEC_MSG_PLAY_ALT1 = 10,  // answered like a play; nothing posts it
  ZEL_VIDEO_DEC_MSG_PLAY_ALT2 = 11,
  ZEL_VIDEO_DEC_MSG_EOF = 12,
  ZEL_VIDEO_DEC_MSG_SEEK = 15,
  ZEL_VIDEO_DEC_MSG_SCAN = 16,
  ZEL_VIDEO_DEC_MSG_VOLUME = 17,
  ZEL_VIDEO_DEC_MSG_CONTENT_INFO = 19,
  ZEL_VIDEO_DEC_MSG_CURRENT_TIME = 25,
  ZEL_VIDEO_DEC_MSG_AB_REPEAT = 35,
  ZEL_VIDEO_DEC_MSG_CAPTURE = 38,
  ZEL_VIDEO_DEC_MSG_ROTATE = 39,
  ZEL_VIDEO_DEC_MSG_ZOOM = 40,
  ZEL_VIDEO_DEC_MSG_EXIT = 64,
  ZEL_VIDEO_DEC_MSG_ERROR = 65,
  ZEL_VIDEO_DEC_MSG_DECODING_INFO = 66,
  ZEL_VIDEO_DEC_MSG_MEASURE = 69,
  ZEL_VIDEO_DEC_MSG_SCREEN_MODE = 70,
  ZEL_VIDEO_DEC_MSG_DESTINATION = 73,
  ZEL_VIDEO_DEC_MSG_STOP_NOTICE = 79,
  ZEL_VIDEO_DEC_MSG_STREAM_INFO = 101,
  ZEL_VIDEO_DEC_MSG_STREAM_LIST = 102,
  ZEL_VIDEO_DEC_MSG_SELECT_STREAM = 103,
  ZEL_VIDEO_DEC_MSG_CHANGE_STREAM = 104,
  ZEL_VIDEO_DEC_MSG_NEXT_STREAM = 105,
  ZEL_VIDEO_DEC_MSG_EXTOUT = 107,
  ZEL_VIDEO_DEC_MSG_DECODE_TIME = 116,
  ZEL_VIDEO_DEC_MSG_PTS = 117,
};

constexpr int ZEL_VIDEO_DEC_PATH_MAX = 512;

// Payloads. They stay inside the process; fields are "in" (set by the
// poster) or "out" (set by the main thread's handler).

// Types 3 (play) and 12 (end of file).
struct ZEL_Video_Dec_Play_Info {
  int32_t kind;                            // 2 in the end-of-file request
  char path[ZEL_VIDEO_DEC_PATH_MAX];       // in: the file to play
  int32_t start_time;                      // in: ms ("-t")
  int32_t an_flag;                         // in: 1 with "-a", else 0
  int32_t playlist_index;                  // in: 1-based, at least 1
  int32_t result;                          // out: 1 success, else a result code
  char file_name[ZEL_VIDEO_DEC_PATH_MAX];  // in: entry name or empty; out: name played
  int32_t total_time;                      // out: ms
  int32_t current_time;                    // out: ms
  int32_t track_count;                     // in: playlist entries (>= 1); out: index played
  int32_t state_after;                     // out: play state
  int32_t seekable;                        // out
  int32_t scannable;                       // out
  int32_t audio_result;                    // out: 0 or a warning code
  int32_t width;                           // out: pixels
  int32_t height;                          // out
  int32_t d_value;                         // in: "-d"
  zel_sem_t* stop_sem;                     // in: copied, nothing waits on it
};

// Type 19, cleared before it is filled.
struct ZEL_Video_Dec_Content_Info {
  int32_t zero;
  int32_t playlist_index;             // in: 0 without one
  char path[ZEL_VIDEO_DEC_PATH_MAX];  // in
  int32_t result;                     // out: 0 success
  int32_t total_time;                 // out: ms
  int32_t bit_rate;                   // out: average
  int32_t channels;                   // out
  int32_t seekable;                   // out
  int32_t width;                      // out
  int32_t height;                     // out
};

// Type 1, cleared before it is filled.
struct ZEL_Video_Dec_Open_Info {
  int32_t unused;
  char path[ZEL_VIDEO_DEC_PATH_MAX];  // in: empty for the "open" command
  int32_t option1;                    // in: 0
  int32_t option2;                    // in: 0
  int32_t result;                     // out
  int32_t audio_check;                // out
  zel_sem_t* stop_sem;
  int32_t total_time;  // out
  int32_t bit_rate;    // out
  int32_t channels;    // out
  int32_t seekable;    // out
  int32_t width;       // out
  int32_t height;      // out
};

// Type 2.
struct ZEL_Video_Dec_Close_Info {
  int32_t unused[2];
  zel_sem_t* stop_sem;
};

// Types 5 (pause) and 6 (resume).
struct ZEL_Video_Dec_Pause_Info {
  int32_t result;       // out: 1
  int32_t state_after;  // out: 4 (pause) or 3 (resume)
  zel_sem_t* stop_sem;
};

// Type 7.
struct ZEL_Video_Dec_Stop_Info {
  int32_t result;       // out: 1 stopped, 0 nothing to stop
  int32_t state_after;  // out: 2
  int32_t stop_time;    // out: ms
  zel_sem_t* stop_sem;  // raised by the reply callback
};

// Type 15.
struct ZEL_Video_Dec_Seek_Info {
  int32_t kind;  // in: 2 (the handler acts on 2 only)
  int32_t zero;
  int32_t time;     // in: target ms; out: position reached
  int32_t an_flag;  // in
  int32_t result;   // out
  int32_t unused;
  int32_t state_after;  // out
  zel_sem_t* stop_sem;
};

// Type 16.
struct ZEL_Video_Dec_Scan_Info {
  int32_t kind;         // in: 1
  int32_t time;         // out: position ms
  int32_t result;       // out
  float speed;          // in: 1.0 normal play, negative backwards
  int32_t state_after;  // out
  zel_sem_t* stop_sem;
};

// Type 17.
struct ZEL_Video_Dec_Volume_Info {
  int32_t level;   // in: 0..100
  int32_t result;  // out: 1
  int32_t unused;
};

// Type 25.
struct ZEL_Video_Dec_Time_Info {
  int32_t result;  // out: 1 while playing, paused or scanning
  int32_t time;    // out: position ms
  int32_t unused;
};

// Type 35 (request and loop notice).
struct ZEL_Video_Dec_AB_Info {
  int32_t mode;      // in: 0 set A, 1 set B, 2 clear
  int32_t a_time;    // out: ms
  int32_t b_time;    // out: ms
  int32_t result;    // out
  int32_t ab_state;  // out: 1 working, 0 cleared
};

// Type 38.
struct ZEL_Video_Dec_Capture_Info {
  int32_t count;   // in: frames
  int32_t result;  // out: 1 started, 0 refused
};

// Types 40 (zoom) and 73 (destination).
struct ZEL_Video_Dec_Rect {
  int32_t x, y, width, height;
};

// Type 64.
struct ZEL_Video_Dec_Exit_Info {
  int32_t exit_flag;  // out: 1
};

// Type 65.
struct ZEL_Video_Dec_Error_Info {
  int32_t code;
};

// Type 101. The path travels as a copy: the console's option buffer it
// comes from is rewritten by the next command while the main thread reads.
struct ZEL_Video_Dec_Stream_Info {
  int32_t unused;
  char path[ZEL_VIDEO_DEC_PATH_MAX];
};

// Types 103 and 104.
struct ZEL_Video_Dec_Stream_Ids {
  int32_t unused;
  int32_t video, audio, subtitle, pgs;
};

// Type 105.
struct ZEL_Video_Dec_Next_Stream_Info {
  int32_t stream_type;  // 0 video, 1 audio, 2 graphic, 3 subtitle
};

// Type 107.
struct ZEL_Video_Dec_ExtOut_Info {
  int32_t result;  // out: 0
  int32_t mode;    // 0 none, 1 HDMI, 2 TV
  int32_t width;
  int32_t height;
};

// Types 116 and 117.
struct ZEL_Video_Dec_Value_Info {
  int32_t value;
};

// ---- Lists and the message layer ----------------------------------------------

// Sets up both list objects (ids 1 and 2); the last mutex initialisation's result.
int ZEL_Video_Dec_Msg_List_Init();
// Destroys both list mutexes (the lists must be empty and unused).
void ZEL_Video_Dec_Msg_List_Destroy();
// Sender id 0, takes the two lists, creates the stop-wait semaphore (count 0).
int ZEL_Video_Dec_Msg_Init();
// Clears the list references and the sender id; destroys the semaphore.
void ZEL_Video_Dec_Msg_Deinit();

ZEL_Message_Queue* ZEL_Video_Dec_Get_Request_List();
ZEL_Message_Queue* ZEL_Video_Dec_Get_Reply_List();
zel_sem_t* ZEL_Video_Dec_Get_Stop_Sem();

// ---- Posters of requests (to the request list) ----------------------------------

int32_t ZEL_Video_Dec_Post_Open(const char* path);
int32_t ZEL_Video_Dec_Post_Close();
// index below 1 means 1; track_count 0 means 1; name may be null; a null
// path posts nothing (-1).
int32_t ZEL_Video_Dec_Post_Play(const char* path, int32_t index, int32_t an_flag, int32_t start_time, int32_t d_value,
                                const char* name, int32_t track_count);
int32_t ZEL_Video_Dec_Post_Pause();
int32_t ZEL_Video_Dec_Post_Resume();
// Posts the stop and waits until its reply callback has queued the done
// message. Returns at once (-1) when the list refused the request.
int32_t ZEL_Video_Dec_Post_Stop_Wait();
// True while a blocking stop waits to be answered: the waits of a play's
// start end early for it, so that the stop comes at once.
bool ZEL_Video_Dec_Stop_Waiting();
// The end-of-file request of the graph callbacks.
int32_t ZEL_Video_Dec_Post_EOF();
// A negative time posts nothing (-1).
int32_t ZEL_Video_Dec_Post_Seek(int32_t time_ms, int32_t an_flag);
int32_t ZEL_Video_Dec_Post_Scan(float speed, int32_t kind);
int32_t ZEL_Video_Dec_Post_Volume(int32_t level);
int32_t ZEL_Video_Dec_Post_Content_Info(const char* path, int32_t index);
int32_t ZEL_Video_Dec_Post_Current_Time();
int32_t ZEL_Video_Dec_Post_AB_Repeat(int32_t mode);
int32_t ZEL_Video_Dec_Post_Capture(int32_t count);
int32_t ZEL_Video_Dec_Post_Rotate();
int32_t ZEL_Video_Dec_Post_Zoom(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t ZEL_Video_Dec_Post_Exit();
int32_t ZEL_Video_Dec_Post_Decoding_Info();
int32_t ZEL_Video_Dec_Post_Measure();
int32_t ZEL_Video_Dec_Post_Screen_Mode();
int32_t ZEL_Video_Dec_Post_Destination(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t ZEL_Video_Dec_Post_Stream_Info(const char* path);
int32_t ZEL_Video_Dec_Post_Stream_List();
int32_t ZEL_Video_Dec_Post_Select_Stream(int32_t video, int32_t audio, int32_t subtitle, int32_t pgs);
int32_t ZEL_Video_Dec_Post_Change_Stream(int32_t video, int32_t audio, int32_t subtitle, int32_t pgs);
int32_t ZEL_Video_Dec_Post_Next_Stream(int32_t stream_type);
int32_t ZEL_Video_Dec_Post_ExtOut(int32_t mode, int32_t width, int32_t height);
int32_t ZEL_Video_Dec_Post_VDTime(int32_t value);
int32_t ZEL_Video_Dec_Post_PTS(int32_t value);

// ---- Posters of notices and done messages (to the reply list) -------------------

// The A-B loop notice of the main thread (class 3, type 35).
int32_t ZEL_Video_Dec_Post_AB_Loop(int32_t a_time, int32_t b_time, int32_t ab_state);
// The capture-finished message of the graph callbacks (class 2, type 38, no payload).
int32_t ZEL_Video_Dec_Post_Capture_Done();
// An error notice of the graph callbacks (class 3, type 65).
int32_t ZEL_Video_Dec_Post_Error(int32_t code);
// The stop notice (class 3, type 79): the UI shows the track as stopped.
int32_t ZEL_Video_Dec_Post_Stop_Notice();
