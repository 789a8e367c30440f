// The mux sink: the end of each camera channel's recording chain, four
// instances "OMX.zel.mux_sink_0" to "OMX.zel.mux_sink_3".
//
// Port 0 takes the video encoder's pictures (an EncodedFrameInfo per
// buffer, the codec header first), port 1 the audio encoder's frames. Both go
// with their metadata into the pre-event queue hEventQueue; the sink's
// recording thread turns the queue into recordings: continuous files of the
// normal length that roll on key frames, one continuous file, or event
// recordings that start the pre-event seconds before the event and end the
// post-event seconds after it. Each recording file is a store record (every
// frame, GPS record and G-sensor sample) and a short MP4 head file at its
// path (see zel_mp4_mux_glue.h); channel 0 leads a dual recording, channel 1
// follows it into the same store record.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "omx/omx_base_sink.h"
#include "platform/zel_rtc.h"
#include "recorder/components/zel_file_clock.h"
#include "recorder/components/zel_mp4_mux_glue.h"
#include "recorder/components/zel_mux_queue.h"

constexpr const char* MUX_SINK_NAME_0 = "OMX.zel.mux_sink_0";
constexpr const char* MUX_SINK_NAME_1 = "OMX.zel.mux_sink_1";
constexpr const char* MUX_SINK_NAME_2 = "OMX.zel.mux_sink_2";
constexpr const char* MUX_SINK_NAME_3 = "OMX.zel.mux_sink_3";
constexpr const char* MUX_SINK_ROLE = "OMX.zel.mux.sink";

constexpr OMX_U32 MUX_SINK_VIDEO_BUFFER_SIZE = 512000;
constexpr OMX_U32 MUX_SINK_AUDIO_BUFFER_SIZE = 0x40000;
constexpr int MUX_SINK_AUDIO_HOLD = 50;
constexpr size_t MUX_SINK_PATH_SIZE = 1024;
// Characters of the path that GetConfig 0x7f00004c / 0x7f00004d copies (no
// terminator; the caller's buffer is zeroed and 512 bytes long).
constexpr size_t MUX_SINK_NAME_COPY_MAX = 511;

// Recording types.
enum : OMX_U32 {
  MUX_REC_CONTINUOUS = 2,
  MUX_REC_IMPACT = 3,
  MUX_REC_USER = 4,
  MUX_REC_MOTION = 5,
  MUX_REC_STOP_HOLD = 8,
  MUX_REC_MOTION_IMPACT = 9,
  MUX_REC_MOTION_OTHER = 10,
};
// Modes of the recording thread.
enum : OMX_U32 {
  MUX_MODE_NONE = 0,
  MUX_MODE_CONTINUOUS = 1,
  MUX_MODE_ONE_FILE = 2,
  MUX_MODE_USER_EVENT = 3,
  MUX_MODE_MOTION_EVENT = 4,
  MUX_MODE_IMPACT_EVENT = 5,
};

// What the thread needs of an event stopped before its first picture was
// written; requests that come before the thread's next pass change the
// sink's own fields.
struct MuxOwedEvent {
  OMX_U32 open_type;   // recording type of its start
  OMX_U32 close_type;  // of its stop
  int64_t time;        // s: event time
  int64_t end;         // s: event time + post-event seconds
  uint32_t last_seq;   // the last item queued before the stop
};

struct omx_cdkmux_component_PrivateType : omx_base_sink_PrivateType {
  // Identity.
  OMX_U32 channel;
  OMX_U32 rec_channels;
  // Media settings (written in Loaded/Idle or under state_mutex).
  OMX_U32 container;  // 1 ".mp4", 0 ".ts"
  OMX_U32 video_codec;
  OMX_U32 audio_codec;
  OMX_U32 sample_rate;
  OMX_U32 bits;
  OMX_U32 audio_channels;
  OMX_U32 audio_bit_rate;
  OMX_U32 saved_audio_codec;
  OMX_U32 audio_mute;
  OMX_U32 video_bit_rate;
  OMX_U32 frame_rate;
  OMX_U32 width;
  OMX_U32 height;
  // The codec header; under cb_mutex (the buffer thread writes it).
  uint8_t* codec_header;
  uint32_t codec_header_length;
  uint32_t codec_header_capacity;
  // Timing settings.
  OMX_U32 normal_length;
  OMX_U32 event_length;
  OMX_U32 pre_event;
  OMX_U32 post_event;
  int64_t event_extension;
  OMX_U32 stored_5a;
  OMX_U32 stored_5d;
  OMX_U32 tag;
  char file_prefix[MUX_SINK_PATH_SIZE];
  // Control. The buffer thread reads input_enable and input_pause through
  // omx_load; the rest is under state_mutex.
  OMX_U32 run;
  OMX_U32 active;
  OMX_U32 report_close;
  OMX_U32 input_enable;
  OMX_U32 input_pause;
  OMX_U32 data_seen;
  OMX_U32 motion;
  OMX_U32 hold;
  // Recording state (the recording thread's, under state_mutex).
  OMX_U32 mode;
  OMX_U32 last_mode;
  OMX_U32 pending_mode;
  OMX_U32 rec_type;
  OMX_U32 file_open;
  OMX_U32 file_index;
  int64_t base_time;   // s
  int64_t event_time;  // s
  int64_t event_end;   // s: event time + post-event seconds
  OMX_U32 resume_after_event;
  OMX_U32 length_limit;
  OMX_U32 close_success;
  int64_t event_start_seq;  // 0: none
  OMX_U32 roll_pending;
  uint64_t roll_time;
  RtcTime roll_capture;
  uint32_t store_full_seen;
  uint32_t last_written_seq;  // of the open file  // the store-full generation this channel has answered
  uint64_t cur_time;          // ms
  uint64_t first_time;
  uint64_t time_base;
  // The open file's video and audio packet times, kept from going backwards
  // when the system clock is set back.
  ZelFileClock video_clock;
  ZelFileClock audio_clock;
  uint32_t elapsed;  // s
  RtcTime name_time;
  int64_t wall_start;  // us
  // Audio that came before the file's first key frame.
  MuxQueueItem audio_hold[MUX_SINK_AUDIO_HOLD];
  int audio_hold_count;
  OMX_U32 audio_started;
  // Queue and threads.
  MuxDoubleQueue* hEventQueue;
  MuxQueueOps queue_ops;
  uint32_t sequence;
  pthread_t thread;
  int thread_started;
  tsem_t* exit_sem;
  pthread_mutex_t cb_mutex;
  pthread_mutex_t state_mutex;
  int mutexes_ready;
  ZEL_MP4_Mux_Context* mux;
  char path[MUX_SINK_PATH_SIZE];
  char time_string[MUX_SINK_PATH_SIZE];
  char folder[MUX_SINK_PATH_SIZE];
  char type_prefix[4];
  // SD check.
  int sd_failures;
  int sd_good;
  // Pair state seen by this channel (channel 1): the channel-0 records
  // begun (first key frame stored) and closes it has followed.
  uint32_t paired_begun_gen;
  uint32_t paired_close_gen;
  // An event stopped before its first picture was written (under
  // state_mutex): the thread writes its file at its next pass.
  OMX_U32 owed;
  MuxOwedEvent owed_event;
};

OMX_ERRORTYPE omx_cdkmux_component_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name);
OMX_ERRORTYPE omx_cdkmux_component_Destructor(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_cdkmux_component_MessageHandler(OMX_COMPONENTTYPE* handle, omx_component_message* message);
OMX_ERRORTYPE omx_cdkmux_component_Init(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_cdkmux_component_Deinit(OMX_COMPONENTTYPE* handle);
OMX_ERRORTYPE omx_cdkmux_component_SetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkmux_component_GetParameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkmux_component_SetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE omx_cdkmux_component_GetConfig(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);
void omx_cdkmux_component_BufferMgmtCallback(OMX_COMPONENTTYPE* handle, OMX_BUFFERHEADERTYPE* buffer);
void* omx_cdkmux_EventThread(void* handle);
// Mux sinks constructed and not yet destroyed.
int omx_cdkmux_instance_count();
// Bytes of the pre-event queue for the sink's settings.
uint32_t omx_cdkmux_queue_size(const omx_cdkmux_component_PrivateType* sink);

// ---- Recording files (zel_recording_file.cpp) ---------------------------------------

// 0 returns the open mask (bit n: channel n has a file open, or one that a
// stop has made due: an event stopped before its first picture was written,
// whose file the thread writes and closes at its next pass); another value
// clears it and returns 0.
int muxer_get_flag(int argument);
// Marks the sink's channel in the open mask as owing an event file, or no
// longer owing it.
void omx_cdkmux_set_owed(const omx_cdkmux_component_PrivateType* sink, bool owed);
// 0, or -2 when the SD check fails (or another failure leaves no file).
int Muxer_Open_Func(omx_cdkmux_component_PrivateType* sink);
int Muxer_Close_Func(omx_cdkmux_component_PrivateType* sink);
int omx_cdkmux_write_packet(omx_cdkmux_component_PrivateType* sink, const uint8_t* data, uint32_t length, int media,
                            int kind, uint32_t time);
int omx_cdkmux_write_video(omx_cdkmux_component_PrivateType* sink, int kind, const MuxQueueItem* item);
int omx_cdkmux_write_audio(omx_cdkmux_component_PrivateType* sink, const MuxQueueItem* item);
int omx_cdkmux_check_sdcard(omx_cdkmux_component_PrivateType* sink);
// Time string of a dual recording into out (at least 16 bytes); a null sink
// resets the pair. -1 for channels other than 0 and 1.
int get_paired_time_string(omx_cdkmux_component_PrivateType* sink, char* out, size_t size);
// Makes path (a buffer of size bytes) name a file that does not exist yet.
void set_filename_attach(char* path, size_t size);
// Deletes MP4 head files in the recording folders whose store record is
// gone; a zone the store cannot read keeps its files.
int omx_cdkmux_delete_stale_heads();
// Gives the memory the heap holds free back to the system (a record's
// close); safe from every channel at once.
void omx_cdkmux_trim_heap();
// The store zone that records of a recording type go to.
int omx_cdkmux_store_zone(int rec_type);
// The store-full generation: raised each time the store ended a record at
// the size of its zone.
uint32_t omx_cdkmux_store_full_generation();

// ---- Seams to modules built elsewhere ------------------------------------------------

// The status LED's event blink (1 on, 0 back). Until installed: nothing.
void omx_cdkmux_set_led_event(void (*led)(int on));
// How long channel 1 waits for channel 0 at an open or a close (5000 ms).
void omx_cdkmux_set_pair_wait_ms(uint32_t ms);
